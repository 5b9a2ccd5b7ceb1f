// Grammars: compiling the line notation (accepted and refused lines, FIRST
// lists, left recursion), the parse-state networks (duplicates, choosing
// the n-th alternative, matching), and parsing with backtracking into
// reduction trees.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <utility>
#include <vector>

#include "tests/util/packed_table.h"
#include "util/text/wy_parser.h"

namespace {

// INSERT and DELETE are not in kKeywords, so with the default table these words are plain names
// with number 2. Production numbers start at 1000, above the numbers used here.
enum : short { SELECT = 100, FROM = 101, WHERE = 102, INSERT = 103, DELETE = 104 };
const PackedTable kKeywords{{"SELECT", SELECT}, {"FROM", FROM}, {"WHERE", WHERE}};

// Builds the packed form of a grammar: for each line its text, a zero byte and a two-byte number,
// then one more zero byte to close the table. Numbers follow the position, the first line being
// 1000 and the second 1001, and the expected dumps rely on that. Reordering the lines of a grammar
// therefore changes its dumps. An empty list gives the closing zero byte alone.
std::string packLines(const std::vector<const char*>& lines) {
  std::string bytes;
  short number = 1000;
  for (const char* line : lines) {
    bytes.append(line);
    bytes.push_back('\0');
    // The number is copied as raw bytes in the machine's own order and may land on an odd offset.
    bytes.append(reinterpret_cast<const char*>(&number), 2);
    ++number;
  }
  bytes.push_back('\0');
  return bytes;
}

// The pointer is good only while the string lives and is not changed.
const uchar* u8(const std::string& s) { return reinterpret_cast<const uchar*>(s.data()); }

// "1000(100:SELECT 2:a)" for a production node with two terminal children.
std::string dump(WyReduction* r) {
  // Recurses once per tree level, so it suits only shallow trees; DeepNesting counts the
  // reductions instead of dumping its tree.
  if (r == nullptr) return "-";
  std::string out = std::to_string(r->reductNumber());
  if (r->terminal()) return out + ":" + (r->getString() ? r->getString() : "");
  WyReduction* c = nullptr;
  r->getChild(&c);
  out += "(";
  for (bool first = true; c; c->getNextSibling(&c), first = false) out += (first ? "" : " ") + dump(c);
  return out + ")";
}

struct Failure {
  short token;
  std::string text;
  short production;
  std::string name;
  bool operator==(const Failure&) const = default;
};

// A parser that owns its packed grammar and notes the callbacks made during a parse. ReductProc
// records the production number and leaves the building of the node to the base class, so the
// resulting trees are the ordinary ones.
class Recorder : public WyParser {
 public:
  Recorder(const std::vector<const char*>& lines, const PackedTable& keywords = kKeywords)
      : grammar_(packLines(lines)) {
    // init is called here and not through a base constructor because grammar_ is a member of the
    // derived class and does not exist until the base part has been built.
    init(u8(grammar_), keywords.data());
  }
  WyReduction* ReductProc(short production, WyReduction* children) override {
    reductions.push_back(production);
    return WyParser::ReductProc(production, children);
  }
  int FailProc(short token, const char* text, short production, const char* name,
               const WyStateTransition*) override {
    // Text and name may be null and are stored as empty strings, so a whole Failure can be
    // compared with ==.
    failures.push_back({token, text ? text : "", production, name ? name : ""});
    return 0;
  }
  // The tree's dump, or "fail".
  std::string run(const char* text) {
    // Clearing first makes the two lists describe the latest text only, which lets one Recorder
    // run several texts.
    reductions.clear();
    failures.clear();
    WyReduction* tree = nullptr;
    if (parse(text, &tree, wyCPLocale) != 0) return "fail";
    std::string out = dump(tree);
    // A successful parse hands the tree to the caller. Only its dump is kept.
    delete tree;
    return out;
  }
  std::vector<short> reductions;
  std::vector<Failure> failures;

 private:
  std::string grammar_;
};

// ------------------------------------------------------------ compiling

TEST(GrammarCompile, AcceptedAndRefusedGrammars) {
  // The refused lines include unbalanced or mixed brackets, an empty alternative, a wrong ::=
  // sign, a production named like the built-in number, an undefined name and a grammar without
  // goal. Recursion is allowed once a token has been consumed, as in \( goal \). It is refused
  // where goal can be reached again with nothing read: in a ::= [\+] b the optional part may be
  // skipped, so b, and through it goal, can come first.
  struct Case {
    std::vector<const char*> lines;
    bool compiles;
  } cases[] = {
      {{"goal ::= a | b", "a ::= \\( number \\)", "b ::= alphanum"}, true},
      {{"goal ::= SELECT alphanum"}, true},
      {{"goal ::= Select alphanum"}, false},  // keywords match in exact case while compiling
      {{"goal ::= ~select list-item", "list-item ::= alphanum"}, true},
      {{"goal ::= {x}*", "x ::= alphanum"}, true},
      {{"goal ::= {x} *", "x ::= alphanum"}, true},
      {{"goal ::= {x} \\*", "x ::= alphanum"}, true},
      {{"goal ::= [alphanum | number] \\; {\\, alphanum}+"}, true},
      {{"goal ::= \\( goal \\) | alphanum"}, true},
      {{"goal ::= alphanum ]"}, false},
      {{"goal ::= [alphanum"}, false},
      {{"goal ::= {alphanum ]"}, false},
      {{"goal ::= alphanum |"}, false},
      {{"goal ::= "}, false},
      {{"goal := alphanum"}, false},
      {{"Goal ::= alphanum"}, false},
      {{"number ::= alphanum"}, false},
      {{"goal ::= x1"}, false},
      {{"goal ::= missing"}, false},
      {{"start ::= alphanum"}, false},
      {{}, false},
      // Left recursion, direct and through other productions.
      {{"goal ::= goal \\, alphanum | alphanum"}, false},
      {{"goal ::= a \\;", "a ::= [\\+] b", "b ::= goal alphanum"}, false},
      {{"goal ::= {a}* \\;", "a ::= goal"}, false},
  };
  for (const Case& c : cases) {
    Recorder p(c.lines);
    std::string shown;
    for (const char* l : c.lines) shown += std::string(l) + " / ";
    EXPECT_EQ(p.isCompiled() == 1, c.compiles) << shown;
  }
}

// Collects a production's FIRST list as a set, so the order of the list does not matter. An
// unknown name or a missing list gives an empty set, which shows as a mismatch in the caller.
std::set<std::pair<short, std::string>> firstOf(WyGrammar* g, const char* name) {
  std::set<std::pair<short, std::string>> out;
  WyProduction* p = nullptr;
  WyTokenNode* n = nullptr;
  if (g->getNonTerminalProduction(name, &p) != 0 || p->getFirstList(&n) != 0) return out;
  for (; n; n->nextNode(&n)) out.insert({n->getTokenType(), n->getTokenStringPtr() ? n->getTokenStringPtr() : ""});
  return out;
}

TEST(GrammarCompile, FirstLists) {
  // A reference takes over the FIRST entries of the production it names, so goal gets those of a
  // and b. In opt both leading groups may be skipped, so WHERE can also come first and three
  // keywords are expected.
  Recorder p({"goal ::= a | b", "a ::= \\( number \\)", "b ::= alphanum", "opt ::= [SELECT] {FROM}* WHERE",
              "cmd ::= ~insert x | ~delete y", "x ::= alphanum", "y ::= alphanum"});
  ASSERT_TRUE(p.isCompiled());
  using F = std::set<std::pair<short, std::string>>;
  EXPECT_EQ(firstOf(p.getGrammar(), "goal"), (F{{18, "("}, {2, ""}}));
  EXPECT_EQ(firstOf(p.getGrammar(), "opt"), (F{{SELECT, "SELECT"}, {FROM, "FROM"}, {WHERE, "WHERE"}}));
  // One entry per token number: the second literal word is not kept.
  EXPECT_EQ(firstOf(p.getGrammar(), "cmd"), (F{{2, "insert"}}));
}

TEST(GrammarCompile, ElementsOfALine) {
  // Two stars stand at the end: the one that touches the brace is the group's closure, and the
  // escaped one after the space is a token of its own, number 17.
  Recorder p({"goal ::= ~select list-item {list-item}* \\*", "list-item ::= alphanum"});
  ASSERT_TRUE(p.isCompiled());
  WyProduction* goal = nullptr;
  ASSERT_EQ(p.getGrammar()->getParseTable(&goal), 0);
  WyBNFElement* e = nullptr;
  ASSERT_EQ(goal->getCompiledProduction(&e), 0);
  EXPECT_EQ(e->getLiteral(), 1);
  EXPECT_STREQ(e->getTokenStringPtr(), "select");
  // The same variable is both the element asked and the place for the answer, which is how the
  // walk moves along the line.
  ASSERT_EQ(e->getNextSequential(&e), 0);
  WyProduction* ref = nullptr;
  ASSERT_EQ(e->getNonTerminal(&ref), 0);
  const char* name = nullptr;
  ref->getName(&name);
  EXPECT_STREQ(name, "list-item");
  ASSERT_EQ(e->getNextSequential(&e), 0);
  EXPECT_EQ(e->getBracket(), wyBracketBrace);
  EXPECT_EQ(e->getClosure(), wyClosureStar);
  ASSERT_EQ(e->getNextSequential(&e), 0);
  EXPECT_EQ(e->getTokenType(), 17);
}

// ------------------------------------------------------- state networks

TEST(ParseStates, DuplicatesAndAlternatives) {
  // The first two alternatives both start with SELECT, so one token cannot choose between them.
  // Their transitions are marked as duplicates, and the last argument of nextState picks among the
  // matches: 0 gives the first, 1 the second, and 2 returns 1 because there is no third.
  Recorder p({"goal ::= SELECT alphanum | SELECT number | [WHERE] FROM"});
  ASSERT_TRUE(p.isCompiled());
  WyProduction* goal = nullptr;
  WyParseState* top = nullptr;
  p.getGrammar()->getParseTable(&goal);
  goal->getParseTop(&top);
  WyStateTransition* list = top->getTransitionList();
  ASSERT_NE(list, nullptr);
  WyStateTransition* second = nullptr;
  ASSERT_EQ(list->getNextTransition(&second), 0);
  EXPECT_EQ(list->getTokenType(), SELECT);
  EXPECT_EQ(second->getTokenType(), SELECT);
  EXPECT_TRUE(list->getDuplicate() && second->getDuplicate());

  WyStateTransition* t = nullptr;
  EXPECT_EQ(top->nextState(SELECT, "select", &t, 0), 0);
  EXPECT_EQ(t, list);
  EXPECT_EQ(top->nextState(SELECT, "select", &t, 1), 0);
  EXPECT_EQ(t, second);
  EXPECT_EQ(top->nextState(SELECT, "select", &t, 2), 1);
  // The third alternative begins with a part that may be skipped: the top
  // state offers both its first token and the one after the skip.
  EXPECT_EQ(top->nextState(WHERE, "where", &t, 0), 0);
  EXPECT_EQ(top->nextState(FROM, "from", &t, 0), 0);
  // FROM starts only one alternative, so it is not marked, although it is reached by skipping the
  // optional WHERE.
  EXPECT_FALSE(t->getDuplicate());

  // The state of that alternative: one listed transition, then its default.
  WyParseState* alt = nullptr;
  ASSERT_EQ(top->nextState(WHERE, "where", &t, 0), 0);
  ASSERT_EQ(t->getNextParseState(&alt), 0);
  EXPECT_EQ(alt->nextState(WHERE, "where", &t, 0), 0);
  EXPECT_EQ(t->getAction(), wyActionMove);
  // The default counts as one more choice after the listed match. For WHERE, 0 is the move, 1 the
  // default that skips the group, and 2 finds nothing.
  EXPECT_EQ(alt->nextState(WHERE, "where", &t, 1), 0);
  EXPECT_EQ(t, alt->getOthersState());
  EXPECT_EQ(alt->nextState(WHERE, "where", &t, 2), 1);
}

// The new transition belongs to the caller, who either deletes it or hands it to a WyParseState
// and then no longer deletes it.
WyStateTransition* transition(short number, const char* text) {
  WyStateTransition* t = new WyStateTransition;
  t->setTokenType(number);
  t->setTokenString(text);
  return t;
}

TEST(ParseStates, DefaultOnlyState) {
  WyParseState s;
  s.setOthersState(transition(0, nullptr));
  // With no listed transitions the default answers whatever the alternative number is, 5 as well
  // as 0. A state that has a listed match offers its default at one number only.
  for (short alt : {0, 1, 5}) {
    WyStateTransition* t = nullptr;
    EXPECT_EQ(s.nextState(2, "x", &t, alt), 0);
    EXPECT_EQ(t, s.getOthersState());
  }
  WyParseState empty;
  WyStateTransition* t = nullptr;
  EXPECT_EQ(empty.nextState(2, "x", &t, 0), 1);
}

TEST(ParseStates, MatchingAndDuplicateMarking) {
  // Number 41 accepts any token here, even a quote. Number 2 without a text accepts any word; with
  // a text it compares without regard to case, and a token without text does not match. For number
  // 5 the text plays no part: "0" accepts "42". The quote numbers 9, 32 and 33 accept token 40
  // when the quote character is the same.
  struct Match {
    short transition;
    const char* transitionText;
    short token;
    const char* tokenText;
    bool matches;
  } matches[] = {
      {41, nullptr, 2, "x", true},     {41, nullptr, 40, "'", true},   {2, nullptr, 2, "any", true},
      {2, "word", 2, "WORD", true},    {2, "word", 2, "other", false}, {2, "word", 2, nullptr, false},
      {33, "'", 40, "'", true},        {32, "\"", 40, "'", false},     {9, "`", 40, "`", true},
      {40, nullptr, 40, "\"", true},   {5, "0", 5, "42", true},        {SELECT, "SELECT", FROM, "FROM", false},
  };
  for (const Match& m : matches) {
    WyStateTransition* t = transition(m.transition, m.transitionText);
    EXPECT_EQ(t->match(m.token, m.tokenText) == 0, m.matches) << m.transition << " / " << m.token;
    delete t;
  }
  // The order of adding matters. The results agree with matching the second transition's token
  // against the first: 41 followed by 5 is a duplicate pair, but 5 followed by 41 is not, because
  // 5 does not accept everything that 41 does.
  struct Pair {
    short first;
    const char* firstText;
    short second;
    const char* secondText;
    bool duplicate;
  } pairs[] = {
      {41, nullptr, 5, nullptr, true},  {5, nullptr, 41, nullptr, false}, {2, nullptr, 2, "x", true},
      {2, "x", 2, nullptr, false},      {2, "x", 2, "X", true},           {SELECT, nullptr, FROM, nullptr, false},
  };
  for (const Pair& p : pairs) {
    WyParseState s;
    WyStateTransition* a = transition(p.first, p.firstText);
    WyStateTransition* b = transition(p.second, p.secondText);
    s.addTransition(a);
    s.addTransition(b);
    EXPECT_EQ(a->getDuplicate() == 1 && b->getDuplicate() == 1, p.duplicate) << p.first << " then " << p.second;
  }
}

// --------------------------------------------------------------- parsing

TEST(GrammarParse, AmbiguityResolvedAfterRetry) {
  // Both alternatives begin with SELECT alphanum, so the choice is made before the deciding token
  // is seen. For "select a where b" the parser takes one, fails at where, goes back to the choice
  // and takes two. Only the reductions of the successful path are reported.
  Recorder p({"goal ::= one | two", "one ::= SELECT alphanum FROM alphanum", "two ::= SELECT alphanum WHERE alphanum"});
  ASSERT_TRUE(p.isCompiled());
  EXPECT_EQ(p.run("SELECT a FROM b"), "1000(1001(100:SELECT 2:a 101:FROM 2:b))");
  EXPECT_EQ(p.reductions, (std::vector<short>{1001, 1000}));
  // Only the second alternative fits: the first attempt leaves no trace.
  EXPECT_EQ(p.run("select a where b"), "1000(1002(100:select 2:a 102:where 2:b))");
  EXPECT_EQ(p.reductions, (std::vector<short>{1002, 1000}));
  EXPECT_TRUE(p.failures.empty());
}

TEST(GrammarParse, NestedAndRepeatedAmbiguityBuildsEachInstanceOnce) {
  // Whether an item is num or word shows only at its third token. For b=c num is tried first and
  // fails at c, then word fits, and this must not disturb the finished a=1 before it. The group
  // itself adds no node: the three items are direct children of 1000.
  Recorder p({"goal ::= \\( {item}+ \\)", "item ::= num | word", "num ::= alphanum \\= number",
              "word ::= alphanum \\= alphanum"});
  ASSERT_TRUE(p.isCompiled());
  EXPECT_EQ(p.run("(a=1 b=c d=2)"),
            "1000(18:( 1001(1002(2:a 23:= 5:1)) 1001(1003(2:b 23:= 2:c)) 1001(1002(2:d 23:= 5:2)) 19:))");
  EXPECT_EQ(p.reductions, (std::vector<short>{1002, 1001, 1003, 1001, 1002, 1001, 1000}));
}

// Two choices made inside one instance, under an older choice of the
// caller: both are settled when the instance completes, and the caller's
// retry then starts from its own choice.
TEST(GrammarParse, SeveralChoicesInOneInstanceAreSettled) {
  // For "( SELECT x FROM y ) :" inner has to take the second choice in both of its groups. Then
  // the colon rules out one, and goal goes back to its own choice and reads inner again under two.
  // Production 1003 must still be reported once.
  Recorder p({"goal ::= one | two", "one ::= \\( inner \\) \\;", "two ::= \\( inner \\) \\:",
              "inner ::= [SELECT number | SELECT alphanum] [FROM number | FROM alphanum]"});
  ASSERT_TRUE(p.isCompiled());
  EXPECT_EQ(p.run("( SELECT x FROM y ) :"),
            "1000(1002(18:( 1003(100:SELECT 2:x 101:FROM 2:y) 19:) 30::))");
  EXPECT_EQ(p.reductions, (std::vector<short>{1003, 1002, 1000}));
  EXPECT_EQ(p.run("( SELECT 1 FROM y ) ;"), "1000(1001(18:( 1003(100:SELECT 5:1 101:FROM 2:y) 19:) 31:;))");
}

TEST(GrammarParse, FailuresAndTheGoal) {
  // A finished goal with text left over is a failure, reported at the first token that is too
  // many: here c, in production goal.
  Recorder p({"goal ::= SELECT alphanum [FROM alphanum]", "other ::= WHERE number"});
  ASSERT_TRUE(p.isCompiled());
  // Trailing input: the goal may only end at the end of the text.
  EXPECT_EQ(p.run("SELECT a FROM b c"), "fail");
  EXPECT_EQ(p.failures, (std::vector<Failure>{{2, "c", 1000, "goal"}}));
  EXPECT_TRUE(p.reductions.empty());
  EXPECT_EQ(p.run(""), "fail");
  EXPECT_EQ(p.run("SELECT"), "fail");
  EXPECT_EQ(p.run("SELECT a"), "1000(100:SELECT 2:a)");
  // A text the lexer cannot read fails without a report.
  EXPECT_EQ(p.run("SELECT \x01"), "fail");
  EXPECT_TRUE(p.failures.empty());

  EXPECT_EQ(p.changeGoal("other"), 0);
  EXPECT_EQ(p.run("WHERE 5"), "1001(102:WHERE 5:5)");
  // An unknown name is refused and the former goal stays in force, as the next line shows.
  EXPECT_EQ(p.changeGoal("nothing"), 1);
  EXPECT_EQ(p.run("WHERE 5"), "1001(102:WHERE 5:5)");

  // The tree argument stays as it was on failure.
  WyReduction sentinel;
  // A real address is used instead of null, so an untouched argument can be told from one that was
  // set to null.
  WyReduction* tree = &sentinel;
  EXPECT_EQ(p.parse("WHERE", &tree, wyCPLocale), 1);
  EXPECT_EQ(tree, &sentinel);
}

TEST(GrammarParse, RetriesExhaustedReportAtTheOldestChoice) {
  // one fails at the end of the text and two fails at FROM. The single report names neither place
  // but the SELECT where goal made its choice.
  Recorder p({"goal ::= one | two", "one ::= SELECT alphanum FROM alphanum", "two ::= SELECT alphanum WHERE alphanum"});
  EXPECT_EQ(p.run("SELECT a FROM"), "fail");
  ASSERT_EQ(p.failures.size(), 1u);
  EXPECT_EQ(p.failures[0].token, SELECT);
  EXPECT_EQ(p.failures[0].name, "goal");
}

TEST(GrammarParse, NotCompiledGivesNoTree) {
  // The grammar is left-recursive and so does not compile. Unlike a failed parse, which leaves the
  // tree argument alone, a parse without a compiled grammar sets it to null.
  Recorder p({"goal ::= goal alphanum"});
  EXPECT_FALSE(p.isCompiled());
  WyReduction sentinel;
  WyReduction* tree = &sentinel;
  EXPECT_EQ(p.parse("a", &tree, wyCPLocale), 1);
  EXPECT_EQ(tree, nullptr);
  WyParser empty;
  tree = &sentinel;
  EXPECT_EQ(empty.parse("a", &tree, wyCPLocale), 1);
  EXPECT_EQ(tree, nullptr);
}

TEST(GrammarParse, Literals) {
  // literal-contents takes everything between the quotes as one node, number 41, even when it is
  // empty. The second alternative reads the words one by one and wants exactly two, so "x" fails.
  Recorder p({"goal ::= \\' literal-contents \\' | literal-quote-char alphanum alphanum literal-quote-char"});
  ASSERT_TRUE(p.isCompiled());
  EXPECT_EQ(p.run("'abc d'"), "1000(40:' 41:abc d 40:')");
  EXPECT_EQ(p.run("''"), "1000(40:' 41: 40:')");
  EXPECT_EQ(p.run("\"x y\""), "1000(40:\" 2:x 2:y 40:\")");
  EXPECT_EQ(p.run("\"x\""), "fail");
}

TEST(GrammarParse, LiteralWordsShareOneFirstEntry) {
  // The FIRST list keeps one entry per token number. Both ~insert and ~delete have number 2, so
  // only insert gets in, and goal does not enter cmd on delete. As keywords the two words have
  // numbers of their own, 103 and 104, and both lead into cmd.
  std::vector<const char*> lines = {"goal ::= cmd", "cmd ::= ~insert x | ~delete y", "x ::= alphanum",
                                    "y ::= alphanum"};
  Recorder words(lines);
  EXPECT_EQ(words.run("INSERT a"), "1000(1001(2:INSERT 1002(2:a)))");
  EXPECT_EQ(words.run("delete a"), "fail");
  Recorder keywords({"goal ::= cmd", "cmd ::= INSERT x | DELETE y", "x ::= alphanum", "y ::= alphanum"},
                    PackedTable{{"INSERT", INSERT}, {"DELETE", DELETE}});
  EXPECT_EQ(keywords.run("delete a"), "1000(1001(104:delete 1003(2:a)))");
}

// A repeated group whose body may match nothing offers moves that consume
// nothing; the parse must still end, either way.
TEST(GrammarParse, LoopsThatConsumeNothingEnd) {
  // The optional word inside a repeated group lets one round match nothing, so the loop could be
  // entered again at the same token without end. The nested groups of other give two such loops.
  Recorder p({"goal ::= {[SELECT]}* FROM", "other ::= {{[WHERE]}*}* SELECT"});
  ASSERT_TRUE(p.isCompiled());
  EXPECT_EQ(p.run("SELECT SELECT FROM"), "1000(100:SELECT 100:SELECT 101:FROM)");
  EXPECT_EQ(p.run("SELECT WHERE"), "fail");
  ASSERT_EQ(p.changeGoal("other"), 0);
  EXPECT_EQ(p.run("WHERE WHERE SELECT"), "1001(102:WHERE 102:WHERE 100:SELECT)");
  EXPECT_EQ(p.run("WHERE FROM"), "fail");
}

// Parsing and releasing take no recursion per level of the text's nesting.
TEST(GrammarParse, DeepNesting) {
  Recorder p({"goal ::= \\( goal \\) | alphanum"});
  // The text has 400001 characters. Each bracket pair is one goal and the x is the innermost,
  // hence depth + 1 reductions. One call frame per level could use up the stack here, in the parse
  // or in the delete.
  const int depth = 200000;
  std::string text = std::string(depth, '(') + "x" + std::string(depth, ')');
  WyReduction* tree = nullptr;
  ASSERT_EQ(p.parse(text.c_str(), &tree, wyCPLocale), 0);
  EXPECT_EQ(p.reductions.size(), static_cast<size_t>(depth) + 1);
  delete tree;
}

// Token soup through an ambiguous grammar with literals: every parse ends,
// and under the sanitizers no backtracking path touches released memory.
// A completed instance keeps the first alternative that completed it, so
// the call comes before the plain name.
TEST(GrammarParse, RandomTextThroughAnAmbiguousGrammar) {
  // The ambiguity lies in the shared beginnings: a word may start a call, a dotted name or a plain
  // item, and both forms of stmt start with SELECT.
  Recorder p({"goal ::= stmt [\\;]", "stmt ::= SELECT list FROM list [WHERE cond] | SELECT \\*",
              "list ::= item {\\, item}*", "item ::= call | alphanum \\. alphanum | alphanum | number | quoted",
              "call ::= alphanum \\( [list] \\)", "quoted ::= literal-quote-char literal-contents literal-quote-char",
              "cond ::= pred {WHERE pred}*", "pred ::= item \\= item | item \\< \\> item | \\( cond \\)"});
  ASSERT_TRUE(p.isCompiled());
  const char* vocabulary[] = {"SELECT", "FROM", "WHERE", "a", "b", "1", "(", ")", ",", "'x y'", "''",
                              "=",      "<>",   "*",     ";", ".", "\"", "'"};
  // The seed is fixed and unsigned arithmetic wraps in a defined way, so each run goes through the
  // same 3000 texts.
  unsigned seed = 12345;
  int parsed = 0;
  for (int i = 0; i < 3000; ++i) {
    // Half of the texts start with SELECT, since stmt cannot begin with anything else and other
    // starts fail at once. The number of words is 1 to 14.
    std::string text = i % 2 ? "SELECT " : "";
    int n = 1 + static_cast<int>((seed >> 8) % 14);
    for (int k = 0; k < n; ++k) {
      seed = seed * 1103515245u + 12345u;
      text += vocabulary[(seed >> 16) % (sizeof(vocabulary) / sizeof(vocabulary[0]))];
      // About one word in three gets no space after it, so neighbours can run together: a and b
      // become the name ab.
      text += (seed >> 10) % 3 ? " " : "";
    }
    if (p.run(text.c_str()) != "fail") ++parsed;
  }
  // A fixed text that passes through all eight productions, 1000 to 1007. The second WHERE belongs
  // to cond, which repeats, and so it stands inside 1006.
  EXPECT_EQ(p.run("SELECT a.b, f(1, 'x'), 2 FROM t WHERE (a = 1) WHERE b <> c;"),
            "1000(1001(100:SELECT 1002(1003(2:a 37:. 2:b) 35:, 1003(1004(2:f 18:( 1002(1003(5:1) 35:, "
            "1003(1005(40:' 41:x 40:'))) 19:))) 35:, 1003(5:2)) 101:FROM 1002(1003(2:t)) 102:WHERE "
            "1006(1007(18:( 1006(1007(1003(2:a) 23:= 1003(5:1))) 19:)) 102:WHERE 1007(1003(2:b) 34:< 36:> "
            "1003(2:c)))) 31:;)");
  // The fixed text above is not counted, so at least one of the random texts must have parsed.
  // Otherwise the loop would have tried nothing but failures.
  EXPECT_GT(parsed, 0);
}

TEST(GrammarParse, ResourceElementArrays) {
  // The same grammar and keyword data as arrays of text and number with their lengths, so here the
  // production number is written out and does not follow from the position.
  const resourceElement lines[] = {{"goal ::= SELECT {alphanum}+", 1000}};
  const resourceElement keywords[] = {{"SELECT", SELECT}};
  WyParser p(lines, 1, keywords, 1);
  ASSERT_TRUE(p.isCompiled());
  WyReduction* tree = nullptr;
  ASSERT_EQ(p.parse("select a b c", &tree, wyCPLocale), 0);
  EXPECT_EQ(dump(tree), "1000(100:select 2:a 2:b 2:c)");
  delete tree;
  // A table whose packed form would not fit in 64 KiB is refused.
  std::string big(70000, 'x');
  const resourceElement huge[] = {{big.c_str(), 1}};
  // A refused init does not leave the earlier grammar in use: the parser that has just parsed a
  // text is no longer compiled.
  EXPECT_EQ(p.init(lines, 1, huge, 1), 1);
  EXPECT_FALSE(p.isCompiled());
}

}  // namespace
