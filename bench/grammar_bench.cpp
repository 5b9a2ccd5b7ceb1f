// The grammar-driven parser over SQL SELECT statements: a grammar written
// in the library's line notation parses generated statements (select
// lists with functions, arithmetic and aliases, joins by lists of tables,
// WHERE conditions with parentheses and quoted literals, GROUP BY and
// ORDER BY) into reduction trees. Optional arguments: the number of
// statements (default 10,000) and the longest select list of the scaling
// run (default 4,000). Rates are per second of the process's CPU time.
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "util/text/wy_parser.h"

namespace {

double cpuNow() { return static_cast<double>(std::clock()) / CLOCKS_PER_SEC; }

// A backslash marks a character that the statement itself must contain, so "[\\;]" is an optional
// semicolon, while bare brackets, braces and bars belong to the notation. Alternatives that begin
// alike stand with the longer one first: "\\< \\>" comes before "\\<", and a function call comes
// before a plain column. Keep that order when adding a form. A rule's place in the array also sets
// its number, since packed counts up from 1000 for goal.
const char* const kGrammar[] = {
    "goal ::= select-stmt [\\;]",
    "select-stmt ::= SELECT [DISTINCT] select-list FROM table-list [WHERE condition] [GROUP BY column-list] "
    "[ORDER BY order-list]",
    "select-list ::= \\* | select-item {\\, select-item}*",
    "select-item ::= expression [AS alphanum]",
    "expression ::= term {operator term}*",
    "operator ::= \\+ | \\- | \\* | \\/",
    "term ::= alphanum \\( [expression-list] \\) | column | number | quoted | \\( expression \\)",
    "quoted ::= literal-quote-char literal-contents literal-quote-char",
    "expression-list ::= expression {\\, expression}*",
    "column ::= alphanum \\. alphanum | alphanum",
    "column-list ::= column {\\, column}*",
    "table-list ::= table-ref {\\, table-ref}*",
    "table-ref ::= alphanum [\\. alphanum] [alphanum]",
    "condition ::= predicate {logic predicate}*",
    "logic ::= AND | OR",
    "predicate ::= NOT predicate | expression comparison expression | \\( condition \\)",
    "comparison ::= \\= | \\< \\> | \\< \\= | \\> \\= | \\< | \\>",
    "order-list ::= order-item {\\, order-item}*",
    "order-item ::= expression [ASC | DESC]",
};

// These are the capitalized words of the rules above. They are numbered from 100 (SELECT) to 112
// (DESC), well apart from the rules' 1000 to 1018.
const char* const kKeywords[] = {"SELECT", "DISTINCT", "FROM", "WHERE", "GROUP", "BY", "ORDER",
                                 "AS",     "AND",      "OR",   "NOT",   "ASC",   "DESC"};

// Builds one byte string in which each text is followed by a NUL and its two-byte number in the
// machine's byte order. SELECT with number 100 becomes the six letters, a NUL and the two bytes of
// the short 100.
std::string packed(const char* const* texts, size_t n, short firstNumber) {
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    short number = static_cast<short>(firstNumber + i);
    out.append(texts[i]);
    out.push_back('\0');
    out.append(reinterpret_cast<const char*>(&number), 2);
  }
  // The callers pass on only data(), without a length, so the list has to mark its own end: an
  // empty text where the next entry would start.
  out.push_back('\0');
  return out;
}

// The seed is taken by reference, so each nested call moves the same sequence on and the caller's
// later choices change with it. Equal starting seeds repeat the same draws within one build.
std::string expressionText(unsigned& seed, int depth = 0) {
  seed = seed * 1103515245u + 12345u;
  unsigned r = (seed >> 16) % 9;
  // From depth 2 on, only the four leaf forms remain, which ends the recursion: a draw of 7 gives
  // a parenthesized product at depth 0 or 1, but 7 % 4 = 3, a quoted text, at depth 2.
  switch (depth > 1 ? r % 4 : r) {
    case 0: return "c" + std::to_string(seed % 50);
    case 1: return "t" + std::to_string(seed % 3) + ".col" + std::to_string(seed % 20);
    case 2: return std::to_string(seed % 1000);
    case 3: return "'text " + std::to_string(seed % 77) + "'";
    case 4: return "upper(" + expressionText(seed, depth + 1) + ")";
    case 5: return "coalesce(" + expressionText(seed, depth + 1) + ", " + expressionText(seed, depth + 1) + ")";
    case 6: return expressionText(seed, depth + 1) + " + " + expressionText(seed, depth + 1);
    case 7: return "(" + expressionText(seed, depth + 1) + " * 2)";
    default: return "now()";
  }
}

std::string statement(unsigned seed) {
  std::string s = seed % 7 == 0 ? "SELECT DISTINCT " : "SELECT ";
  // The column count is fixed here, from the seed as passed in. The tests after the select list
  // see the seed as expressionText left it, unless the list was "*", which draws nothing.
  int columns = 1 + static_cast<int>(seed % 8);
  if (seed % 11 == 0) {
    s += "*";
  } else {
    for (int i = 0; i < columns; ++i) {
      if (i) s += ", ";
      s += expressionText(seed);
      if (seed % 3 == 0) s += " AS a" + std::to_string(i);
    }
  }
  s += " FROM dbo.orders o";
  if (seed % 2) s += ", customers c";
  if (seed % 5 != 0) {
    s += " WHERE " + expressionText(seed) + " = " + expressionText(seed);
    if (seed % 3 == 1) s += " AND (o.total >= 100 OR NOT c.name <> 'x')";
  }
  if (seed % 4 == 0) s += " GROUP BY o.id, c.region";
  if (seed % 6 == 0) s += " ORDER BY 1 DESC, c.name";
  if (seed % 2 == 0) s += ";";
  return s;
}

// Walks siblings in the loop and children by recursion. The loop ends when getNextSibling leaves r
// null, and an empty list counts 0.
size_t countNodes(WyReduction* r) {
  size_t n = 0;
  for (; r; r->getNextSibling(&r)) {
    WyReduction* c = nullptr;
    r->getChild(&c);
    n += 1 + countNodes(c);
  }
  return n;
}

// The CPU seconds one parse of s takes, or -1 when it fails.
double timedParse(WyParser& parser, const std::string& s) {
  // Starts as null so that the delete below is harmless if a failed parse stores no tree. The time
  // is taken before the delete, so freeing the tree is not counted.
  WyReduction* tree = nullptr;
  const double t0 = cpuNow();
  const int rc = parser.parse(s.c_str(), &tree, wyCPLocale);
  const double sec = cpuNow() - t0;
  delete tree;
  return rc == 0 ? sec : -1;
}

}  // namespace

int main(int argc, char** argv) {
  long count = argc > 1 ? std::atol(argv[1]) : 10000;
  long widest = argc > 2 ? std::atol(argv[2]) : 4000;
  std::string grammar = packed(kGrammar, sizeof(kGrammar) / sizeof(kGrammar[0]), 1000);
  std::string keywords = packed(kKeywords, sizeof(kKeywords) / sizeof(kKeywords[0]), 100);

  double t0 = cpuNow();
  WyParser parser(reinterpret_cast<const uchar*>(grammar.data()), reinterpret_cast<const uchar*>(keywords.data()));
  double compileSeconds = cpuNow() - t0;
  if (!parser.isCompiled()) {
    std::fprintf(stderr, "the SELECT grammar did not compile\n");
    return 1;
  }

  std::vector<std::string> texts;
  size_t bytes = 0;
  for (long i = 0; i < count; ++i) {
    // All texts are built before the clock starts. The unsigned product wraps, which is well
    // defined; i = 0 gives seed 7, hence SELECT DISTINCT (7 % 7 = 0) with 8 columns (1 + 7 % 8).
    texts.push_back(statement(static_cast<unsigned>(i) * 2654435761u + 7u));
    bytes += texts.back().size();
  }
  size_t nodes = 0;
  t0 = cpuNow();
  for (const std::string& text : texts) {
    WyReduction* tree = nullptr;
    if (parser.parse(text.c_str(), &tree, wyCPLocale) != 0) {
      std::fprintf(stderr, "parse failed: %s\n", text.c_str());
      return 1;
    }
    // Counting the nodes and deleting the tree fall inside the timed span, so the statement rate
    // covers parsing, one walk and the release.
    nodes += countNodes(tree);
    delete tree;
  }
  double seconds = cpuNow() - t0;
  std::printf("grammar compiled in %.3f ms\n", compileSeconds * 1000);
  std::printf("%ld statements, %.1f bytes each, %.1f tree nodes each: %.3f s, %.0f statements/s, %.1f MB/s\n",
              count, double(bytes) / double(count), double(nodes) / double(count), seconds,
              double(count) / seconds, double(bytes) / seconds / 1e6);

  // Cost against length: one statement with ever longer select lists.
  for (long width = widest / 16; width <= widest && width > 0; width *= 4) {
    // The default of 4,000 gives widths 250, 1,000 and 4,000. A limit below 16 starts at 0 and
    // skips the run. A steady time per column means the cost grows in line with the length.
    std::string s = "SELECT ";
    for (long i = 0; i < width; ++i) s += (i ? ", t.c" : "t.c") + std::to_string(i);
    s += " FROM t WHERE (a = 1)";
    const double sec = timedParse(parser, s);
    if (sec < 0) return 1;
    std::printf("select list of %ld columns: %.3f ms, %.2f us per column\n", width, sec * 1000, sec * 1e6 / width);
  }
  // Backtracking against nesting: each opening parenthesis of a condition
  // is first tried as an expression, then as a condition.
  for (int depth = 4; depth <= 64; depth *= 2) {
    // Depth 4 gives "((((a = 1))))". The expression attempt passes the open parentheses and fails
    // only at "=", so plain backtracking would scan 4 + 3 + 2 + 1 = 10 of them.
    std::string s = "SELECT a FROM t WHERE " + std::string(depth, '(') + "a = 1" + std::string(depth, ')');
    const double sec = timedParse(parser, s);
    if (sec < 0) return 1;
    std::printf("condition nested %d deep: %.3f ms\n", depth, sec * 1000);
  }
  return 0;
}
