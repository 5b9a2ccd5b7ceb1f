/*
 * Works out the types of the parameter markers in a prepared statement and stores them in its IPD,
 * for SQLDescribeParam and descriptor reads. PlanParamDescription tokenizes the statement text
 * and, without the server, pairs markers with column expressions, or notes which arguments of a
 * procedure call hold markers. Populate checks the statement's state, makes that plan and runs
 * either a select of those columns or sp_sproc_columns on the connection's internal statement,
 * whose lock is held until the result is closed. DescribeParamRecord starts this only while no IPD
 * record has a type, and may then refine date and time types from the catalog. Planning functions
 * return 0 or a message number and post nothing.
 */
#include "driver/stmt/parameter_description.h"

#include <unicode/ucnv.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "driver/stmt/row_fetch.h"
#include "driver/stmt/result_columns.h"
#include "driver/stmt/server_prepare.h"
#include "driver/stmt/statement_entries.h"
#include "driver/stmt/statement_execution.h"
#include "driver/tds/rpc_writer.h"
#include "driver/core/diagnostics.h"
#include "driver/core/handles.h"
#include "driver/core/heap.h"
#include "driver/stmt/column_data.h"
#include "driver/stmt/datetime_retyping.h"
#include "driver/stmt/describe_only.h"
#include "driver/stmt/descriptors.h"
#include "driver/sqltext/escape_translation.h"
#include "driver/stmt/procedure_calls.h"
#include "driver/sqltext/statement_rewrites.h"
#include "driver/sqltext/wide_scanner.h"
#include "driver/core/codepage_convert.h"
#include "driver/tds/column_info.h"
#include "driver/core/growable_buffers.h"
#include "driver/core/text_copier.h"
#include "driver/stmt/statement.h"
#include "driver/stmt/token_loop.h"
#include "driver/messages/message_numbers.h"

namespace {

// One scanned token. start and length count UTF-16 units in the statement text, so TextOf can cut
// the source between two tokens and IsComparisonAt can tell whether two characters touch.
struct Tok {
  WideTokenKind kind;
  int32_t start;
  int32_t length;
  const SQLWCHAR* text;
};

bool Word(const Tok& t, const char* w) {
  WyWideToken x{t.kind, t.start, t.text, t.length};
  return WyWideScanner::IsKeyword(x, w);
}
bool Ch(const Tok& t, char c) { return t.kind == kWideChar && t.text[0] == SQLWCHAR(c); }
bool IsNameTok(const Tok& t) { return t.kind == kWideWord || t.kind == kWideQuoted; }
bool IsMarker(const Tok& t) { return Ch(t, '?'); }

std::vector<Tok> Tokenize(const SQLWCHAR* text, int32_t length) {
  std::vector<Tok> out;
  WyWideScanner s(text, length);
  s.SetIdentifierQuotes('[', ']');
  WyWideToken t;
  while (s.Next(&t)) out.push_back(Tok{t.kind, t.start, t.length, t.text});
  return out;
}

std::u16string NameOfTok(const Tok& t) {
  return WyWideScanner::NameOf(WyWideToken{t.kind, t.start, t.text, t.length});
}

// Index of the parenthesis that closes the one at open; n when unbalanced.
size_t Closing(const std::vector<Tok>& toks, size_t open) {
  int depth = 0;
  for (size_t k = open; k < toks.size(); ++k) {
    if (Ch(toks[k], '(')) ++depth;
    if (Ch(toks[k], ')') && --depth == 0) return k;
  }
  return toks.size();
}

// Whether token k ends a table list, select list or search condition. GROUP and ORDER count only
// with BY after them, so a lone word of that spelling does not cut a clause short.
bool IsClauseWord(const std::vector<Tok>& toks, size_t k) {
  const Tok& t = toks[k];
  if (Ch(t, ';')) return true;
  for (const char* w : {"where", "union", "for", "having", "compute", "option"})
    if (Word(t, w)) return true;
  return (Word(t, "group") || Word(t, "order")) && k + 1 < toks.size() && Word(toks[k + 1], "by");
}

// Source text of tokens [b, e), with parentheses left unbalanced at its ends
// taken off.
std::u16string TextOf(const SQLWCHAR* text, const std::vector<Tok>& toks, size_t b, size_t e) {
  // Each pass recounts the range and drops one unmatched parenthesis from an end. For the tokens (
  // a the depth is 1, the leading one goes and the text is a; for (a + b) the depth is 0 and
  // nothing goes. An unmatched parenthesis that is not at the end concerned stops the loop and
  // stays in the text.
  while (b < e) {
    int depth = 0;
    for (size_t k = b; k < e; ++k) {
      if (Ch(toks[k], '(')) ++depth;
      if (Ch(toks[k], ')')) --depth;
    }
    if (depth > 0 && Ch(toks[b], '(')) {
      ++b;
    } else if (depth < 0 && Ch(toks[e - 1], ')')) {
      --e;
    } else {
      break;
    }
  }
  if (b >= e) return u"";
  // Copied from the source, not rebuilt from tokens, so spacing and quoting between the two ends
  // stay as written.
  const int32_t from = toks[b].start, to = toks[e - 1].start + toks[e - 1].length;
  return std::u16string(reinterpret_cast<const char16_t*>(text + from), size_t(to - from));
}

// State of one walk over a statement. A marker's index in markers is also its index in the plan's
// columns, like and valueIndex. left equals the number of false entries in found and lets
// Conditions and UpdateColumns stop once it is 0. The token vector and the plan are borrowed and
// must outlive the walk.
struct Walk {
  const SQLWCHAR* text;
  const std::vector<Tok>& toks;
  ParamColumnPlan* plan;
  std::vector<size_t> markers;  // token index of each marker after the table
  std::vector<bool> found;
  size_t left = 0;              // markers without a column yet

  int MarkerNumber(size_t tokenIndex) const {
    for (size_t m = 0; m < markers.size(); ++m)
      if (markers[m] == tokenIndex) return int(m);
    return -1;
  }
  // The first column given to a marker stays: a second call for the same token changes nothing, so
  // left drops once per marker and cannot wrap below 0.
  void Assign(size_t tokenIndex, const std::u16string& column, bool like) {
    const int m = MarkerNumber(tokenIndex);
    if (m < 0 || found[size_t(m)]) return;
    plan->columns[size_t(m)] = column;
    plan->like[size_t(m)] = like;
    found[size_t(m)] = true;
    --left;
  }
};

// Recognises =, <, >, <=, >=, <>, !=, !<, !> and the old outer join forms *= and =*. Each
// character is a token of its own, so two of them form one operator only when their starts are
// adjacent; e is the exclusive limit of the look-ahead. width is the number of tokens taken and is
// set to 1 even when the answer is false.
bool IsComparisonAt(const std::vector<Tok>& toks, size_t k, size_t e, size_t* width) {
  auto adjacent = [&](size_t a, char c) {
    return a + 1 < e && Ch(toks[a + 1], c) && toks[a + 1].start == toks[a].start + 1;
  };
  const Tok& t = toks[k];
  *width = 1;
  if (Ch(t, '=')) {
    if (adjacent(k, '*')) *width = 2;
    return true;
  }
  if (Ch(t, '<')) {
    if (adjacent(k, '=') || adjacent(k, '>')) *width = 2;
    return true;
  }
  if (Ch(t, '>')) {
    if (adjacent(k, '=')) *width = 2;
    return true;
  }
  if (Ch(t, '!') && (adjacent(k, '=') || adjacent(k, '<') || adjacent(k, '>'))) {
    *width = 2;
    return true;
  }
  if (Ch(t, '*') && adjacent(k, '=')) {
    *width = 2;
    return true;
  }
  return false;
}

// One predicate: the tokens of P (indexes into toks).
int Predicate(Walk& w, const std::vector<size_t>& p) {
  // Finds the operator and gives each marker the text of the opposite side: in a = ? the marker
  // gets a, in ? = a it gets a too, and in a between ? and ? both get a. p holds consecutive token
  // indexes, because Conditions leaves tokens out only while the predicate is still empty; the
  // neighbour tests in IsComparisonAt rely on that.
  const auto& toks = w.toks;
  bool hasMarker = false;
  for (size_t k : p) hasMarker = hasMarker || IsMarker(toks[k]);
  if (p.empty()) return 0;
  if (Word(toks[p[0]], "exists")) return kMsgParamNotDescribable;
  // The operator: first one outside parentheses.
  int depth = 0;
  size_t op = p.size(), width = 1;
  bool like = false, isComparison = false;
  for (size_t q = 0; q < p.size(); ++q) {
    const Tok& t = toks[p[q]];
    if (Ch(t, '(')) ++depth;
    if (Ch(t, ')')) --depth;
    if (depth != 0) continue;
    size_t wdt = 1;
    // q > 0 keeps the first token from being taken as an operator, which would leave the left side
    // empty. The first hit ends the search, so in a = b + ? the operator is the = and the marker
    // gets a.
    if (q > 0 && IsComparisonAt(toks, p[q], p.back() + 1, &wdt)) {
      op = q;
      width = wdt;
      isComparison = true;
      break;
    }
    if (Word(t, "not") || Word(t, "is") || Word(t, "in") || Word(t, "between") || Word(t, "like")) {
      op = q;
      width = 1;
      // NOT LIKE, NOT IN and NOT BETWEEN count as one operator of two tokens. opTok below is then
      // the second word, so the checks for IN and LIKE treat both forms alike.
      if (Word(t, "not") && q + 1 < p.size() &&
          (Word(toks[p[q + 1]], "like") || Word(toks[p[q + 1]], "in") ||
           Word(toks[p[q + 1]], "between")))
        width = 2;
      like = Word(toks[p[q + width - 1]], "like");
      break;
    }
  }
  if (op == p.size()) return hasMarker ? kMsgParamNotDescribable : 0;
  const size_t rightStart = op + width;
  const Tok& opTok = toks[p[op + width - 1]];
  // Only IS NULL and IS NOT NULL pass; anything else after IS, a marker included, is refused.
  if (Word(opTok, "is")) {
    const bool ok = (rightStart < p.size() && Word(toks[p[rightStart]], "null")) ||
                    (rightStart + 1 < p.size() && Word(toks[p[rightStart]], "not") &&
                     Word(toks[p[rightStart + 1]], "null"));
    if (!ok) return kMsgParamNotDescribable;
  }
  if (rightStart < p.size()) {
    const Tok& r = toks[p[rightStart]];
    const bool subSelect =
        Ch(r, '(') && rightStart + 1 < p.size() && Word(toks[p[rightStart + 1]], "select");
    // These refusals come before the marker test, so a comparison with a subquery makes the
    // statement undescribable even when the predicate holds no marker. Conditions stops once the
    // last marker is placed, so such a predicate further on is not looked at.
    if (isComparison && (subSelect || Word(r, "any") || Word(r, "all") || Word(r, "some")))
      return kMsgParamNotDescribable;
    if (Word(opTok, "in") && (!Ch(r, '(') || subSelect)) return kMsgParamNotDescribable;
  }
  if (!hasMarker) return 0;
  // p[op] is the exclusive end of the left side. Either side may be a whole expression such as a +
  // b: DescribeByColumns puts the text into a select list, where an expression has a type as well.
  const std::u16string leftText = TextOf(w.text, toks, p[0], p[op]);
  const std::u16string rightText =
      rightStart < p.size() ? TextOf(w.text, toks, p[rightStart], p.back() + 1) : u"";
  for (size_t q = 0; q < p.size(); ++q) {
    if (!IsMarker(toks[p[q]])) continue;
    w.Assign(p[q], q < op ? rightText : leftText, like);
  }
  return 0;
}

// True when the parenthesis at open holds predicates (a comparison or a
// logical operator at its own level) rather than an expression.
bool IsPredicateGroup(const std::vector<Tok>& toks, size_t open) {
  // (a = ? or b = ?) is a group because = stands at its own level; (a + b) is not, and stays part
  // of the predicate around it. Operators in deeper parentheses are not counted. Without a closing
  // parenthesis the search runs to the last token.
  const size_t close = Closing(toks, open);
  int depth = 0;
  for (size_t k = open + 1; k < close; ++k) {
    if (Ch(toks[k], '(')) ++depth;
    if (Ch(toks[k], ')')) --depth;
    if (depth != 0) continue;
    size_t width = 0;
    if (IsComparisonAt(toks, k, close, &width)) return true;
    for (const char* w : {"and", "or", "not", "is", "in", "between", "like", "exists"})
      if (Word(toks[k], w)) return true;
  }
  return false;
}

// The search conditions (WHERE, HAVING) from token b on.
int Conditions(Walk& w, size_t b) {
  // Splits each WHERE and HAVING condition into predicates at AND and OR and passes them to
  // Predicate. The outer loop goes on from the word that ended a condition, so a HAVING after
  // GROUP BY and the WHERE of a second SELECT in a UNION are found as well. The first nonzero
  // message stops the walk.
  const auto& toks = w.toks;
  size_t k = b;
  while (k < toks.size() && w.left > 0) {
    // The next WHERE or HAVING outside parentheses.
    int depth = 0;
    while (k < toks.size()) {
      if (Ch(toks[k], '(')) ++depth;
      if (Ch(toks[k], ')')) --depth;
      if (depth == 0 && (Word(toks[k], "where") || Word(toks[k], "having"))) break;
      ++k;
    }
    if (k >= toks.size()) break;
    ++k;
    // Predicates up to the end of the condition. A parenthesis that opens a
    // predicate groups predicates; one inside an expression does not.
    std::vector<char> stack;
    // Number of e entries on the stack. While it is above 0, AND, OR and clause words belong to an
    // expression or subquery and do not end the predicate.
    int exprDepth = 0;
    bool between = false;
    std::vector<size_t> cur;
    auto flush = [&]() {
      const int rc = Predicate(w, cur);
      cur.clear();
      between = false;
      return rc;
    };
    for (; k < toks.size(); ++k) {
      const Tok& t = toks[k];
      if (stack.empty() && exprDepth == 0 && IsClauseWord(toks, k) && !Word(t, "where")) break;
      if (Ch(t, '(')) {
        // A group can open only while cur is empty, since a parenthesis after the first token
        // belongs to an expression. Its parentheses are not put into cur, so Predicate does not
        // see them.
        if (cur.empty() && IsPredicateGroup(toks, k)) {
          stack.push_back('g');
        } else {
          stack.push_back('e');
          ++exprDepth;
          cur.push_back(k);
        }
        continue;
      }
      if (Ch(t, ')')) {
        if (!stack.empty() && stack.back() == 'g') {
          stack.pop_back();
          // The end of a group ends the predicate inside it. In (a = ? or b = ?) and c = 1 the
          // second predicate is handed over here, and the AND that follows flushes an empty one,
          // which Predicate accepts with 0.
          if (const int rc = flush(); rc != 0) return rc;
          if (w.left == 0) return 0;
        } else {
          if (!stack.empty()) stack.pop_back();
          if (exprDepth > 0) --exprDepth;
          cur.push_back(k);
        }
        continue;
      }
      if (exprDepth == 0 && Word(t, "between")) between = true;
      if (exprDepth == 0 && (Word(t, "and") || Word(t, "or"))) {
        // In a between ? and ? and b = ? the first AND joins the two bounds and stays in the
        // predicate. It clears between, so the second AND ends the predicate and b = ? becomes the
        // next one.
        if (Word(t, "and") && between) {
          between = false;
          cur.push_back(k);
          continue;
        }
        if (const int rc = flush(); rc != 0) return rc;
        if (w.left == 0) return 0;
        continue;
      }
      // A leading NOT does not change what a marker is compared with, so not a = ? is handled as a
      // = ?.
      if (cur.empty() && Word(t, "not")) continue;
      cur.push_back(k);
    }
    if (const int rc = flush(); rc != 0) return rc;
  }
  return 0;
}

// The select list of INSERT ... SELECT starting at token select: its
// markers take the INSERT's columns (list, or all columns by position when
// empty). 999 when the list holds no marker (the SELECT is described as a
// statement of its own), 0 when every marker was placed, else a message.
int InsertSelectList(Walk& w, size_t select, const std::vector<std::u16string>& list) {
  // Trace: in insert into t (a, b) select ?, c from u the marker is item 0 and gets column a. With
  // no column list the plan asks for all columns, and valueIndex keeps the position to be looked
  // up among the columns the server returns.
  const auto& toks = w.toks;
  ParamColumnPlan* plan = w.plan;
  struct Item {
    size_t marker;
    int index;
  };
  std::vector<Item> items;
  size_t k = select + 1;
  // Stepped over before itemStart is set; otherwise a marker right after DISTINCT or ALL would not
  // count as a whole item.
  if (k < toks.size() && (Word(toks[k], "distinct") || Word(toks[k], "all"))) ++k;
  int depth = 0, index = 0;
  size_t itemStart = k;
  bool nested = false;
  for (; k < toks.size(); ++k) {
    const Tok& t = toks[k];
    if (Ch(t, '(')) ++depth;
    if (Ch(t, ')')) --depth;
    if (depth == 0 && (IsClauseWord(toks, k) || Word(toks[k], "from") || Word(toks[k], "union") || Ch(t, ';')))
      break;
    if (depth == 0 && Ch(t, ',')) {
      ++index;
      itemStart = k + 1;
      continue;
    }
    if (!IsMarker(t)) continue;
    // A marker inside an expression has no column of its own.
    const bool whole = k == itemStart && depth == 0 &&
                       (k + 1 >= toks.size() || Ch(toks[k + 1], ',') || Word(toks[k + 1], "from") ||
                        IsClauseWord(toks, k + 1) || Ch(toks[k + 1], ';'));
    // One such marker refuses the statement, unlike in VALUES, where a marker inside an expression
    // still takes the column of its item. A marker followed by an alias counts as nested too.
    if (!whole) nested = true;
    items.push_back({k, index});
  }
  if (items.empty()) return 999;
  // The counts differ when the SELECT has further markers, say in its WHERE. Those belong to the
  // SELECT's tables and the list to the INSERT's, while a plan holds a single table text.
  if (nested || items.size() != w.markers.size()) return kMsgParamNotDescribable;
  plan->allColumns = list.empty();
  for (const Item& item : items) {
    const int m = w.MarkerNumber(item.marker);
    if (m < 0) return kMsgParamNotDescribable;
    if (plan->allColumns) {
      plan->valueIndex[size_t(m)] = item.index;
      w.Assign(item.marker, u"*", false);
    } else if (size_t(item.index) >= list.size()) {
      return kMsgInsertValueBeyondList;
    } else {
      w.Assign(item.marker, list[size_t(item.index)], false);
    }
  }
  return 0;
}

// Reads the optional column list, then pairs markers with columns by position in VALUES or in the
// select list. Returns 0, a message, or 999 when the plan was replaced by that of the SELECT.
int InsertColumns(Walk& w, size_t p, const SQLWCHAR* text, int32_t length) {
  const auto& toks = w.toks;
  ParamColumnPlan* plan = w.plan;
  std::vector<std::u16string> list;
  if (p < toks.size() && Ch(toks[p], '(')) {
    const size_t close = Closing(toks, p);
    if (close == toks.size()) return kMsgParamNotDescribable;
    size_t b = p + 1;
    int depth = 0;
    for (size_t k = p + 1; k <= close; ++k) {
      if (Ch(toks[k], '(')) ++depth;
      if (Ch(toks[k], ')') && k != close) --depth;
      if ((depth == 0 && Ch(toks[k], ',')) || k == close) {
        // The closing parenthesis ends the last column as a comma does. Empty entries are left
        // out, so () gives an empty list and is treated as no list.
        if (k > b) list.push_back(TextOf(text, toks, b, k));
        b = k + 1;
      }
    }
    p = close + 1;
  }
  for (; p < toks.size(); ++p) {
    if (Word(toks[p], "select")) {
      // INSERT ... SELECT: a marker that is a whole item of the select list
      // feeds the INSERT's column at its position; markers past the list
      // belong to the SELECT's own tables.
      if (const int rc = InsertSelectList(w, p, list); rc != 999) return rc;
      // The SELECT is planned from its own text as if it stood alone. On success its plan, kind
      // and table text included, takes the place of the INSERT's; on failure the message goes up
      // and the inner plan is dropped.
      const int32_t from = toks[p].start;
      ParamColumnPlan inner;
      const int rc = PlanParamDescription(text + from, length - from, &inner);
      if (rc == 0) *plan = std::move(inner);
      return rc == 0 ? 999 : rc;
    }
    if (Word(toks[p], "values")) break;
  }
  if (p >= toks.size()) return kMsgParamNotDescribable;
  ++p;
  if (p >= toks.size() || !Ch(toks[p], '(')) return kMsgParamNotDescribable;
  plan->allColumns = list.empty();
  // Each parenthesised row of VALUES: the items are matched to the columns by
  // position.
  while (p < toks.size() && Ch(toks[p], '(')) {
    const size_t close = Closing(toks, p);
    // item counts commas at the row's own level and starts again at 0 for each row. With the list
    // (a, b, c), values (?, f(1, 2), ?) gives a and c, because the comma inside f is at depth 1.
    int item = 0, depth = 0;
    for (size_t k = p + 1; k < close; ++k) {
      if (Ch(toks[k], '(')) ++depth;
      if (Ch(toks[k], ')')) --depth;
      if (depth == 0 && Ch(toks[k], ',')) ++item;
      if (!IsMarker(toks[k])) continue;
      const int m = w.MarkerNumber(k);
      if (m < 0) continue;
      if (plan->allColumns) {
        plan->valueIndex[size_t(m)] = item;
        w.Assign(k, u"*", false);
      } else if (size_t(item) >= list.size()) {
        return kMsgInsertValueBeyondList;
      } else {
        w.Assign(k, list[size_t(item)], false);
      }
    }
    if (close >= toks.size()) break;
    p = close + 1;
    if (p < toks.size() && Ch(toks[p], ',')) ++p;
  }
  return 0;
}

// A marker on the right of an assignment takes the column on the left, also from inside an
// expression: set a = ?, b = b + ? gives a and b. What follows the assignments goes to Conditions,
// which is also where the walk goes directly when WHERE or FROM comes before any SET.
int UpdateColumns(Walk& w, size_t p) {
  const auto& toks = w.toks;
  while (p < toks.size() && !Word(toks[p], "set")) {
    if (Word(toks[p], "where") || Word(toks[p], "from")) return Conditions(w, p);
    ++p;
  }
  if (p >= toks.size()) return Conditions(w, p);
  ++p;
  while (p < toks.size() && w.left > 0) {
    // column "=" expression
    size_t eq = p;
    while (eq < toks.size() && !Ch(toks[eq], '=')) {
      if (Ch(toks[eq], ',') || Word(toks[eq], "where") || Word(toks[eq], "from"))
        return kMsgParamNotDescribable;
      ++eq;
    }
    if (eq >= toks.size() || eq == p) return kMsgParamNotDescribable;
    // Trace: in a += ? the + starts one unit before the =, so columnEnd moves back by one and the
    // column is a. In a = ? a single token precedes the =, and the p + 1 test keeps it.
    size_t columnEnd = eq;
    // a compound assignment (+=, -=, ...) keeps its operator out of the column
    if (columnEnd > p + 1 && toks[columnEnd - 1].kind == kWideChar &&
        toks[columnEnd - 1].start + 1 == toks[eq].start)
      --columnEnd;
    const std::u16string column = TextOf(w.text, toks, p, columnEnd);
    int depth = 0;
    size_t k = eq + 1;
    for (; k < toks.size(); ++k) {
      const Tok& t = toks[k];
      if (Ch(t, '(')) ++depth;
      if (Ch(t, ')')) --depth;
      if (depth == 0 && (Ch(t, ',') || Ch(t, ';') || Word(t, "from") || Word(t, "where"))) break;
      // A subquery may read other tables, so a marker in it cannot simply take the assigned
      // column. The statement is refused even when that subquery holds no marker.
      if (depth > 0 && Word(t, "select")) return kMsgParamNotDescribable;
      if (IsMarker(t)) w.Assign(k, column, false);
    }
    if (k >= toks.size()) return 0;
    if (!Ch(toks[k], ',')) return Conditions(w, k);
    p = k + 1;
  }
  return 0;
}

}  // namespace

// Finds the verb, then the table or procedure name, then a column for each marker. Returns 0 with
// the plan filled, else a message number. A statement without a marker after its table also gives
// 0, with columns empty; DescribeByColumns then answers kMsgParamUnknown. InsertColumns calls this
// again for the SELECT of an INSERT.
int PlanParamDescription(const SQLWCHAR* text, int32_t length, ParamColumnPlan* plan) {
  *plan = ParamColumnPlan{};
  const std::vector<Tok> toks = Tokenize(text, length);
  size_t i = 0;
  while (i < toks.size() && Ch(toks[i], '(')) ++i;
  if (i >= toks.size()) return kMsgParamUnknown;
  const Tok& first = toks[i];
  // Setting bit 0x20 lowers an ASCII letter, so the kind is u, s, i or d for either case of the
  // verb.
  if (Word(first, "update") || Word(first, "select") || Word(first, "insert") || Word(first, "delete"))
    plan->kind = char(first.text[0] | 0x20);
  else if (Word(first, "exec") || Word(first, "execute"))
    plan->kind = 'e';
  else
    return kMsgParamUnknown;
  ++i;
  // A marker in the select list is compared with no column, so it ends the attempt. FROM counts
  // only at depth 0, which passes over a subquery in the list.
  if (plan->kind == 's') {
    int depth = 0;
    for (; i < toks.size(); ++i) {
      if (Ch(toks[i], '(')) ++depth;
      if (Ch(toks[i], ')')) --depth;
      if (IsMarker(toks[i])) return kMsgParamNotDescribable;
      if (depth == 0 && Word(toks[i], "from")) break;
    }
    if (i >= toks.size()) return kMsgParamNotDescribable;
  }
  if ((plan->kind == 'i' && i < toks.size() && Word(toks[i], "into")) ||
      (plan->kind != 'i' && plan->kind != 'e' && plan->kind != 'u' && i < toks.size() &&
       Word(toks[i], "from")))
    ++i;
  if (plan->kind == 's')
    while (i < toks.size() && Ch(toks[i], '(')) ++i;
  // The first marker takes the procedure's return value. It is noted in returnValue alone and has
  // no entry in argumentHasMarker.
  if (plan->kind == 'e' && i + 1 < toks.size() && IsMarker(toks[i]) && Ch(toks[i + 1], '=')) {
    plan->returnValue = true;
    i += 2;
  }
  if (i >= toks.size() || !IsNameTok(toks[i])) return kMsgParamNotDescribable;

  // The table (or procedure) name: names joined by dots.
  const size_t nameStart = i;
  std::vector<std::u16string> parts{NameOfTok(toks[i])};
  ++i;
  // Trace for db..name: after the first dot comes another dot, so an empty part is added without
  // moving on; the next turn takes the second dot and the name. The parts are db, empty, name.
  while (i < toks.size() && Ch(toks[i], '.')) {
    ++i;
    if (i < toks.size() && IsNameTok(toks[i])) {
      parts.push_back(NameOfTok(toks[i]));
      ++i;
    } else {
      parts.push_back(u"");  // an absent part (db..name)
    }
  }
  if (plan->kind == 'e') {
    if (parts.size() > 4) return kMsgParamNotDescribable;
    // A group number (";1") belongs to the procedure name.
    if (i + 1 < toks.size() && Ch(toks[i], ';') && toks[i + 1].kind == kWideNumber) {
      parts.back() += u";";
      parts.back() += TextOf(text, toks, i + 1, i + 2);
      i += 2;
    }
    plan->procedureParts = parts;
    // For p ?, 5, ? the flags become true, false, true. any separates a call without arguments,
    // which gets no flag, from one whose single argument has no marker, which gets false.
    int depth = 0;
    bool marker = false, any = false;
    for (; i < toks.size(); ++i) {
      const Tok& t = toks[i];
      if (Ch(t, '(')) ++depth;
      if (Ch(t, ')')) --depth;
      if (depth == 0 && Ch(t, ';')) break;
      if (depth == 0 && Ch(t, ',')) {
        plan->argumentHasMarker.push_back(marker);
        marker = false;
        continue;
      }
      any = true;
      marker = marker || IsMarker(t);
    }
    if (any) plan->argumentHasMarker.push_back(marker);
    return 0;
  }
  size_t tableEnd = i;
  if (plan->kind == 's') {
    // A SELECT's tables are its whole FROM clause.
    int depth = 0;
    // The scan starts over at the first table name, so joined and further tables up to WHERE,
    // GROUP BY or a semicolon are in tableText. The describing query needs them, since a column
    // may come from any of them.
    for (tableEnd = nameStart; tableEnd < toks.size(); ++tableEnd) {
      if (Ch(toks[tableEnd], '(')) ++depth;
      if (Ch(toks[tableEnd], ')')) --depth;
      if (depth == 0 && IsClauseWord(toks, tableEnd)) break;
    }
  }
  plan->tableText = TextOf(text, toks, nameStart, tableEnd);

  // The order in which markers are collected here is the order of the plan's vectors and later of
  // the IPD records.
  Walk w{text, toks, plan, {}, {}, 0};
  for (size_t k = tableEnd; k < toks.size(); ++k)
    if (IsMarker(toks[k])) w.markers.push_back(k);
  if (w.markers.empty()) return 0;
  const size_t n = w.markers.size();
  plan->columns.assign(n, u"");
  plan->like.assign(n, false);
  plan->valueIndex.assign(n, -1);
  w.found.assign(n, false);
  w.left = n;
  int rc = 0;
  if (plan->kind == 'i') {
    rc = InsertColumns(w, tableEnd, text, length);
    // The plan now holds the SELECT's columns, already trimmed and checked by the inner call.
    // w.left still counts this walk's markers, so the test below would refuse a good plan.
    if (rc == 999) return 0;
  } else if (plan->kind == 'u') {
    rc = UpdateColumns(w, tableEnd);
  } else {
    rc = Conditions(w, tableEnd);
  }
  if (rc != 0) return rc;
  // A marker in a place the walkers do not read, such as ORDER BY, is still open here and makes
  // the whole statement undescribable.
  if (w.left > 0) return kMsgParamNotDescribable;
  for (std::u16string& c : plan->columns) {
    size_t b = 0, e = c.size();
    while (b < e && (c[b] == u' ' || c[b] == u'\t')) ++b;
    while (e > b && (c[e - 1] == u' ' || c[e - 1] == u'\t')) --e;
    c = c.substr(b, e - b);
    if (c.size() > 128) return kMsgRightTruncated;
  }
  return 0;
}

namespace {

constexpr int kFunctionDescribeParam = 38;
// Set in the IPD's state flags only when a call with kFunctionGetDescRec caused the description.
constexpr uint16_t kIpdAutoPopulated = 0x2;

// What a description leaves for the date/time refinement.
struct Described {
  // table stays empty for a procedure call and when the table text is not one plain name;
  // QueryDateTimeParamType then leaves the records alone.
  std::u16string qualifier, owner, table;
  std::vector<std::u16string> columns;  // per marker
};

// Only A to Z are folded, so other letters in parameter names must match exactly.
char16_t LowerAscii(char16_t c) { return c >= u'A' && c <= u'Z' ? char16_t(c + 32) : c; }

bool StatementPrepared(const StatementHandle* stmt) { return (stmt->flags & kStmtPrepared) != 0; }

// 0 when the connection's wire is free for a description; else the message.
int BusyMessage(StatementHandle* stmt) {
  // A reply still open on this statement is a sequence error. Another active statement means a
  // busy connection, unless it is the internal statement, on which the descriptions themselves
  // run.
  if (ReplyOutstanding(stmt)) return kMsgFunctionSequence;
  const StatementHandle* active = stmt->connection->io.activeStatement;
  if (active != nullptr && active != stmt) return active == stmt->connection->internalStatement ? 0 : kMsgConnectionBusy;
  return 0;
}

int QueryTimeoutOf(const StatementHandle* stmt) {
  const int64_t t = GetStatementAttributeValue(stmt, SQL_ATTR_QUERY_TIMEOUT);
  return t > 0 && t < 65536 ? int(t) : 0;
}

// The statement text the markers were counted in, translated again so that
// escapes read as the server will see them. Empty on failure (posted).
int StatementText(StatementHandle* stmt, std::u16string* out) {
  // restoreText is preferred when there is one. used counts bytes, so half of it is the length in
  // UTF-16 units; trailing zero units are cut off before the text is scanned.
  const ByteBuffer* source = stmt->restoreText != nullptr ? stmt->restoreText : stmt->text;
  if (source == nullptr || source->used <= 0) {
    PostDiagMessage(stmt, kMsgFunctionSequence);
    return -1;
  }
  ConnectionHandle* conn = stmt->connection;
  const auto* text = reinterpret_cast<const SQLWCHAR*>(source->data);
  int32_t length = source->used / 2;
  while (length > 0 && text[length - 1] == 0) --length;
  ByteBuffer* buffer = nullptr;
  if (NewByteBuffer(stmt, &buffer, length * 4 + 96, 100) != 0) return -1;
  // Insertions come first and the escape translation works on their result. Both get the address
  // of the buffer pointer and so can replace the buffer; the free below takes whichever one is
  // current, after success and failure alike.
  int rc = DoInsertions(stmt, conn, &buffer, text, length);
  if (rc != -1) {
    rc = TranslateEscapes(nullptr, conn, &buffer, stmt);
  }
  if (rc != -1)
    out->assign(reinterpret_cast<const char16_t*>(buffer->data), size_t(buffer->used / 2));
  FreeByteBuffer(stmt, &buffer);
  return rc == -1 ? -1 : 0;
}

// Runs text on the internal statement (its result stays open for reading).
int RunInternal(StatementHandle* internal, std::u16string text) {
  // Callers hold the internal statement's main lock and close its result with FreeStatement, also
  // after a failure. text is taken by value because a writable pointer is passed on.
  ConnectionHandle* conn = internal->connection;
  const TransactionStateKept transaction(conn);
  const int rc = ExecuteStatementText(internal, reinterpret_cast<SQLWCHAR*>(text.data()), SQLINTEGER(text.size()));
  transaction.Restore();
  return SQL_SUCCEEDED(rc) ? 0 : -1;
}

void AppendLiteral(std::u16string& q, const std::u16string& value, bool national = true) {
  q += national ? u"N'" : u"'";
  // Doubling a quote keeps it inside the literal: it's becomes N'it''s'.
  for (char16_t c : value) {
    if (c == u'\'') q += u'\'';
    q += c;
  }
  q += u'\'';
}

// The name a column expression stands for: its last dotted part, unquoted;
// empty when the expression is not a plain (possibly qualified) name.
std::u16string PlainColumnName(const std::u16string& expression) {
  // Names and dots must alternate: dbo.t.[a b] gives a b, while a + 1, a b and a trailing dot give
  // an empty string. The caller then skips the catalog query, since an expression has no row
  // there.
  WyWideScanner s(reinterpret_cast<const SQLWCHAR*>(expression.data()), int32_t(expression.size()));
  s.SetIdentifierQuotes('[', ']');
  WyWideToken t;
  std::u16string last;
  bool wantName = true;
  while (s.Next(&t)) {
    if (wantName && (t.kind == kWideWord || t.kind == kWideQuoted)) {
      last = WyWideScanner::NameOf(t);
      wantName = false;
    } else if (!wantName && WyWideScanner::IsChar(t, '.')) {
      wantName = true;
    } else {
      return u"";
    }
  }
  return wantName ? u"" : last;
}

// Splits a table name into its last three dotted parts; false when the text
// is not a plain name. One table with an alias ("t x", "t AS x") is that
// table: its columns are the only ones the markers can stand for.
bool SplitTableName(const std::u16string& text, Described* d) {
  WyWideScanner s(reinterpret_cast<const SQLWCHAR*>(text.data()), int32_t(text.size()));
  s.SetIdentifierQuotes('[', ']');
  WyWideToken t;
  std::vector<std::u16string> parts{u""};
  // One alias at most is allowed. In t AS x, AS brings the count to 1 and x to 3; in t x, x brings
  // it to 2. From 2 on a further token fails the test. A comma or parenthesis fails at any count,
  // which rejects joins and table lists.
  int aliasWords = 0;  // words after the name: "AS" and the alias
  while (s.Next(&t)) {
    if (aliasWords > 0 || (!parts.back().empty() && (t.kind == kWideWord || t.kind == kWideQuoted))) {
      const bool as = aliasWords == 0 && t.kind == kWideWord && t.length == 2 &&
                      (t.text[0] | 0x20) == 'a' && (t.text[1] | 0x20) == 's';
      if ((t.kind != kWideWord && t.kind != kWideQuoted) || aliasWords >= (as ? 1 : 2)) return false;
      aliasWords += as ? 1 : 2;
      continue;
    }
    if (t.kind == kWideWord || t.kind == kWideQuoted) {
      parts.back() = WyWideScanner::NameOf(t);
    } else if (WyWideScanner::IsChar(t, '.')) {
      parts.emplace_back();
    } else {
      return false;
    }
  }
  // Taken from the end, since the leading parts are the optional ones. A fourth part, the server,
  // is not kept.
  const size_t n = parts.size();
  d->table = parts[n - 1];
  d->owner = n >= 2 ? parts[n - 2] : u"";
  d->qualifier = n >= 3 ? parts[n - 3] : u"";
  return !d->table.empty();
}

int Post(void* diagHandle, int message) {
  PostDiagMessage(diagHandle, message);
  return -1;
}

// Column-based description: the columns the markers stand for, described by
// the server without running anything.
int DescribeByColumns(StatementHandle* stmt, const ParamColumnPlan& plan, Described* described) {
  // For update t set a = ? where b = ? the query is select a,b from t, so result column j + 1
  // describes marker j. For an INSERT without a column list it is select * and valueIndex picks
  // the column. The column records are then copied into the IPD under the marker numbers.
  ConnectionHandle* conn = stmt->connection;
  StatementHandle* internal = conn->internalStatement;
  const size_t n = plan.columns.size();
  if (n == 0) return Post(stmt, kMsgParamUnknown);
  std::u16string query = u"select ";
  if (plan.allColumns) {
    query += u"*";
  } else {
    for (size_t j = 0; j < n; ++j) {
      if (j > 0) query += u',';
      query += plan.columns[j];
    }
  }
  query += u" from ";
  query += plan.tableText;
  SQLWCHAR* describeText = nullptr;
  int32_t describeLength = 0;
  if (ExtractFromClause(stmt, stmt, reinterpret_cast<const SQLWCHAR*>(query.data()),
                        int32_t(query.size()), &describeText, &describeLength) != 0)
    return -1;
  if (describeText == nullptr) return Post(stmt, kMsgParamNotDescribable);
  std::u16string text(reinterpret_cast<const char16_t*>(describeText), size_t(describeLength));
  HandleFree(stmt, describeText);

  // The lock covers the run, the reading of the IRD and the close, because the whole connection
  // shares this statement. Its diagnostics are moved to the caller's statement, the one the
  // application knows.
  SectionLock internalLock(&internal->mainLock);
  int result = 0;
  if (RunInternal(internal, text) != 0) {
    MoveDiagRecords(stmt, internal);
    FreeStatement(internal, SQL_CLOSE);
    SetFormatOnly(conn, stmt, 0);
    return -1;
  }
  // Without a result set the count is 0, so the first marker fails the range test below.
  const int columns = internal->resultState == kResultSet ? DescRecordCount(&internal->ird) : 0;
  const bool longLike = ConnUnicodeProtocol(conn) && ConnServerMajor(conn) > 6;
  // The column each marker stands for, by name, for the date/time
  // refinement; an INSERT without a column list takes the name the
  // server gave the column at the marker's position.
  std::vector<std::u16string> names = plan.columns;
  for (size_t j = 0; j < n && result == 0; ++j) {
    // valueIndex counts from 0 and columns from 1: the second VALUES item has index 1 and reads
    // column 2. A value beyond the table's last column is caught by the test that follows.
    const int column = plan.allColumns ? plan.valueIndex[j] + 1 : int(j + 1);
    const auto* c = static_cast<const ColumnInfo*>(DescRecordAt(&internal->ird, column));
    if (c == nullptr || column > columns) {
      result = Post(stmt, kMsgParamNotDescribable);
      break;
    }
    if (plan.allColumns && j < names.size()) {
      // The brackets, with ] doubled, let PlainColumnName read the name back as it was: a]b
      // becomes [a]]b].
      std::u16string quoted = u"[";
      for (size_t k = 0; k < kColumnNameUnits && c->name[k] != 0; ++k) {
        if (c->name[k] == u']') quoted += u']';
        quoted += c->name[k];
      }
      names[j] = quoted + u"]";
    }
    ParamDescRecord r = FreshParamRecord();
    r.head.length = c->head.length;
    r.head.octetLength = c->head.octetLength;
    r.head.type = c->head.type;
    r.head.scale = c->head.scale;
    r.head.intervalCode = c->head.intervalCode;
    r.nullable = (c->columnFlags & kColNullabilityUnknown) ? SQL_NULLABLE_UNKNOWN
                 : (c->columnFlags & kColNullable)        ? SQL_NULLABLE
                                                          : SQL_NO_NULLS;
    if (plan.like[j] && (r.head.type == -10 || r.head.type == -1)) {
      // Compared with LIKE: a pattern, not a whole long value.
      r.head.type = r.head.type == -10 ? -9 : 12;
      r.head.length = r.head.octetLength = longLike ? 8000 : 255;
    }
    if (StoreDescRecord(&stmt->ipd, stmt, int(j + 1), &r, int(n)) != 0) result = -1;
  }
  // Closed before the lock is let go, so the next user of the internal statement does not find
  // this result open.
  FreeStatement(internal, SQL_CLOSE);
  internalLock.Release();
  if (result == 0) {
    // The return value is not needed: a text that is not one plain name leaves table empty, and
    // that alone switches the refinement off.
    SplitTableName(plan.tableText, described);
    described->columns = std::move(names);
  }
  return result;
}

// Whether a name part survives the trip to the server's code page: 0, or
// the message to post (a character the code page lacks would otherwise
// reach the server as another one and name another procedure).
int ServerCodePageMessage(ConnectionHandle* conn, const std::u16string& part) {
  UConverter* cnv = conn->serverConverter != nullptr ? conn->serverConverter : conn->clientConverter;
  bool ok = true;
  if (part.empty()) return 0;
  if (cnv == nullptr) {
    for (char16_t c : part) ok = ok && c <= 0xFF;
  } else {
    const int64_t units = int64_t(part.size());
    char* narrow = nullptr;
    int64_t produced = 0;
    // Converts to the code page and back and demands the same units in the same number. A
    // character replaced on the way thus shows up even when both conversions report success. Both
    // buffers are freed below in every case; after a failure they may still be null, which free
    // accepts.
    ok = WideToMultiByte(nullptr, nullptr, cnv, part.data(), units * 2, &narrow, units * 4 + 4,
                         &produced, 1, 1) != 0;
    SQLWCHAR* back = nullptr;
    int64_t count = 0;
    ok = ok && MultiByteToWide(nullptr, cnv, narrow, produced, &back, kLengthNts, &count, 1, 1) != 0 &&
         count == units && std::memcmp(back, part.data(), size_t(units) * 2) == 0;
    std::free(back);
    std::free(narrow);
  }
  if (ok) return 0;
  return conn->reportConversionErrors == 1 || conn->reportConversionErrors == 2
             ? kMsgConvCodePageUnmappable
             : kMsgConvCodePage;
}

// Procedure call: the catalog's description of the procedure's parameters.
int DescribeByProcedure(StatementHandle* stmt, const ParamColumnPlan& plan) {
  ConnectionHandle* conn = stmt->connection;
  StatementHandle* internal = conn->internalStatement;
  const std::vector<std::u16string>& parts = plan.procedureParts;
  // The catalog procedure of the procedure's own database (and server).
  // Each name part goes in brackets, ']' doubled: the parts come from the
  // application and must stay the names they were.
  auto bracketed = [](const std::u16string& part) {
    std::u16string out = u"[";
    for (char16_t c : part) {
      if (c == u']') out += u']';
      out += c;
    }
    return out + u"]";
  };
  // db.owner.p gives [db]..sp_sproc_columns and srv.db.owner.p gives [srv].[db]..sp_sproc_columns.
  // One or two parts, or an empty first part, give the bare name, which runs in the current
  // database.
  std::u16string procedure;
  if (parts.size() >= 3 && !parts[0].empty()) {
    procedure = parts.size() == 4 ? bracketed(parts[0]) + u"." + bracketed(parts[1]) : bracketed(parts[0]);
    procedure += u"..";
  }
  procedure += u"sp_sproc_columns";
  // Procedure name, owner, qualifier: the parts from the last one backwards.
  std::vector<const std::u16string*> arguments;
  for (size_t k = 0; k < 3 && k < parts.size(); ++k) {
    // For db..p the arguments are p, null and db: an absent part is sent as NULL. The pointers
    // refer to plan.procedureParts, so the plan must outlive them.
    const std::u16string& p = parts[parts.size() - 1 - k];
    arguments.push_back(p.empty() ? nullptr : &p);
  }
  const bool odbc3 = !ConnOdbc2(conn);
  const int timeout = QueryTimeoutOf(stmt);
  if (!ConnUnicodeProtocol(conn)) {
    for (const std::u16string& part : parts) {
      if (const int message = ServerCodePageMessage(conn, part); message != 0) {
        PostDiagMessage(stmt, message);
        return -1;
      }
    }
  }

  SectionLock internalLock(&internal->mainLock);
  const TransactionStateKept transaction(conn);
  int sent = -1;
  const bool unicode = ConnUnicodeProtocol(conn);
  if (unicode) {
    // Once a step fails, rc skips the remaining ones and sent stays -1. The request is freed on
    // both paths.
    ByteBuffer* request = nullptr;
    std::u16string name = procedure;
    int rc = WriteRpcName(internal, &request, 64, reinterpret_cast<const SQLWCHAR*>(name.c_str()), 0);
    for (const std::u16string* a : arguments) {
      if (rc != 0) break;
      rc = WriteRpcParam(internal, &request, nullptr, 0xE7, a ? a->data() : nullptr,
                         a ? int32_t(a->size() * 2) : -1, 510, 0, 0);
    }
    if (rc == 0 && odbc3) {
      static const SQLWCHAR kOdbcVer[] = {'@', 'O', 'D', 'B', 'C', 'V', 'e', 'r', 0};
      const uint8_t three = 3;
      rc = WriteRpcParam(internal, &request, kOdbcVer, 0x30, &three, 1, 1, 0, 0);
    }
    if (rc == 0) {
      StatementEntry entry(internal);
      sent = SendRpc(internal, request, 0, timeout);
    }
    FreeByteBuffer(internal, &request);
  } else {
    // Without the Unicode protocol: the same call as a batch, the names as literals.
    std::u16string text = u"EXEC " + procedure + u" ";
    for (size_t k = 0; k < arguments.size(); ++k) {
      if (k > 0) text += u", ";
      if (arguments[k] != nullptr) AppendLiteral(text, *arguments[k], unicode);
      else text += u"NULL";
    }
    if (odbc3) text += arguments.empty() ? u"@ODBCVer=3" : u", @ODBCVer=3";
    sent = RunInternal(internal, text);
  }
  transaction.Restore();
  int result = 0;
  int stored = 0;
  if (sent == -1 || internal->resultState != kResultSet) {
    if (sent == -1) MoveDiagRecords(stmt, internal);
    result = -1;
  } else {
    // Trace for ? = p ?, 5: the return value's row goes to record 1 and uses up no argument; the
    // first parameter finds the flag true and goes to record 2; the second finds false and is
    // passed over.
    size_t argument = 0;
    bool pendingReturn = plan.returnValue;
    int position = 1;
    bool first = true;
    for (;;) {
      const int rc = FetchRow(internal);
      if (rc == SQL_NO_DATA) break;
      if (!SQL_SUCCEEDED(rc)) {
        MoveDiagRecords(stmt, internal);
        result = -1;
        break;
      }
      SQLSMALLINT columnType = 0, sqlType = 0, scale = 0, nullable = 0;
      SQLINTEGER length = 0, octets = 0;
      SQLLEN ind = 0;
      std::u16string name;
      if (ReadInternalText(internal, 4, &name) != 0 ||
          !SQL_SUCCEEDED(ReadColumn(internal, 5, SQL_C_SSHORT, &columnType, 0, &ind))) {
        MoveDiagRecords(stmt, internal);
        result = -1;
        break;
      }
      if (first && !plan.returnValue) {
        first = false;
        continue;  // the procedure's return value, which no marker takes
      }
      first = false;
      // In ODBC's numbering 0, 1, 2 and 4 are parameters and 5 is the return value. Other rows are
      // skipped before argument moves on, so they do not shift the match.
      if (columnType > 2 && columnType != 4 && columnType != 5) continue;
      if (!pendingReturn) {
        // The call's next argument: a parameter without a marker is not described.
        const bool marker = argument < plan.argumentHasMarker.size() && plan.argumentHasMarker[argument];
        // Moves on for each parameter, with or without a marker. Parameters beyond the arguments
        // written in the call count as having no marker.
        ++argument;
        if (!marker) continue;
      }
      pendingReturn = false;
      ReadColumn(internal, 6, SQL_C_SSHORT, &sqlType, 0, &ind);
      ReadColumn(internal, 8, SQL_C_SLONG, &length, 0, &ind);
      if (ind == SQL_NULL_DATA) length = 0;
      ReadColumn(internal, 10, SQL_C_SSHORT, &scale, 0, &ind);
      if (ind == SQL_NULL_DATA) scale = 0;
      ReadColumn(internal, 12, SQL_C_SSHORT, &nullable, 0, &ind);
      ReadColumn(internal, 17, SQL_C_SLONG, &octets, 0, &ind);
      if (ind == SQL_NULL_DATA) octets = 0;
      ParamDescRecord r = FreshParamRecord();
      // Column types become parameter types: unknown (0) is taken as input (1) and a return value
      // (5) as output (4). 1, 2 and 4 mean the same in both.
      r.paramType = columnType == 0 ? 1 : columnType == 5 ? 4 : columnType;
      r.head.type = ToInternalType(sqlType);
      // Wide types are kept in bytes: 20 characters are stored as 40, and DescribeParamRecord
      // halves them again.
      r.head.length = IsWideSqlType(sqlType) ? length * 2 : length;
      r.head.octetLength = octets;
      r.head.scale = scale;
      r.nullable = nullable;
      if (ConnNewDateTimeTypes(conn)) {
        r.declaredType = r.head.type;
        r.declaredSize = r.head.length;
      }
      // The name field holds kParamNameUnits characters; a longer one is cut.
      const size_t units = std::min(name.size(), size_t(kParamNameUnits));
      for (size_t k = 0; k < units; ++k) r.name[k] = SQLWCHAR(name[k]);
      // units can equal kParamNameUnits, so the name array needs one more slot for this
      // terminator.
      r.name[units] = 0;
      // An unnamed record at the position takes the row; records the
      // application named take the row of the same name.
      ParamDescRecord* here = ParamRecordAt(&stmt->ipd, position);
      int target = 0;
      // position moves on only when a missing or unnamed record takes the row. For a named record
      // the search begins at position and leaves it in place, so later rows are compared with the
      // same records again.
      if (here == nullptr || here->name[0] == 0) {
        target = position++;
      } else {
        for (int k = position; k <= DescRecordCount(&stmt->ipd) && target == 0; ++k) {
          const ParamDescRecord* p = ParamRecordAt(&stmt->ipd, k);
          std::u16string pn;
          for (int u = 0; p->name[u] != 0; ++u) pn.push_back(char16_t(p->name[u]));
          bool same = pn.size() == name.size();
          for (size_t u = 0; same && u < pn.size(); ++u)
            same = LowerAscii(pn[u]) == LowerAscii(name[u]);
          if (same) target = k;
        }
        // No record has that name: the remaining rows are not read, and what was stored so far
        // counts.
        if (target == 0) break;
      }
      if (StoreDescRecord(&stmt->ipd, stmt, target, &r, 5) != 0) {
        result = -1;
        break;
      }
      ++stored;
    }
  }
  FreeStatement(internal, SQL_CLOSE);
  internalLock.Release();
  // sp_sproc_columns answers an unknown procedure with no rows instead of an error, so nothing
  // stored is the sign of it. A call whose rows matched no marker ends here too.
  if (result == 0 && stored == 0) return Post(stmt, kMsgParamUnknown);
  return result;
}

// Asks the catalog for the real type of the column a marker stands for.
void QueryDateTimeParamType(StatementHandle* stmt, ParamDescRecord* r, const Described& d, int j) {
  // j counts from 1, as IPD records do, while columns counts from 0. The record stays as it is
  // when the table or column is not a plain name, and also when the catalog gives no row.
  if (r == nullptr || d.table.empty() || size_t(j) > d.columns.size()) return;
  const std::u16string column = PlainColumnName(d.columns[size_t(j - 1)]);
  if (column.empty()) return;
  std::u16string q = u"SELECT DATA_TYPE, DATETIME_PRECISION FROM INFORMATION_SCHEMA.COLUMNS WHERE ";
  // A database or schema the statement did not name is not filtered on; the first row that comes
  // back is used.
  if (!d.qualifier.empty()) {
    q += u"TABLE_CATALOG=";
    AppendLiteral(q, d.qualifier);
    q += u" AND ";
  }
  if (!d.owner.empty()) {
    q += u"TABLE_SCHEMA=";
    AppendLiteral(q, d.owner);
    q += u" AND ";
  }
  q += u"TABLE_NAME=";
  AppendLiteral(q, d.table);
  q += u" AND COLUMN_NAME=";
  AppendLiteral(q, column);
  StatementHandle* internal = stmt->connection->internalStatement;
  SectionLock internalLock(&internal->mainLock);
  char type[64] = {};
  SQLSMALLINT precision = 0;
  bool row = false;
  if (RunInternal(internal, q) == 0 && SQL_SUCCEEDED(FetchRow(internal))) {
    SQLLEN ind = 0;
    row = SQL_SUCCEEDED(ReadColumn(internal, 1, SQL_C_CHAR, type, sizeof type, &ind)) &&
          ind != SQL_NULL_DATA &&
          SQL_SUCCEEDED(ReadColumn(internal, 2, SQL_C_SSHORT, &precision, 0, &ind));
    if (ind == SQL_NULL_DATA) precision = 0;
  }
  FreeStatement(internal, SQL_CLOSE);
  internalLock.Release();
  if (!row) return;
  // date, time and datetime2 get a new type and half the length, while datetimeoffset gets only
  // the precision as its scale. datetime and smalldatetime match no branch. DeriveRecordCode runs
  // last because the type may have changed.
  const std::string name = type;
  if (name == "date") {
    r->head.type = 9;
    r->head.length /= 2;
  } else if (name.rfind("time", 0) == 0 || name.rfind("datetime2", 0) == 0) {
    r->head.type = 11;
    r->head.length /= 2;
    r->head.scale = precision;
  } else if (name.rfind("datetimeoffset", 0) == 0) {
    r->head.scale = precision;
  }
  DeriveRecordCode(&r->head);
}

int Populate(StatementHandle* stmt, Described* described) {
  // The statement must be prepared, with no result set or cursor open, and the connection free,
  // before any work is done. Only a plan without a message goes on to a describing query.
  if (!StatementPrepared(stmt) || stmt->resultState == kResultSet || (stmt->flags & kStmtCursorOpen))
    return Post(stmt, kMsgFunctionSequence);
  if (const int busy = BusyMessage(stmt); busy != 0) return Post(stmt, busy);
  if (stmt->connection->internalStatement == nullptr) return Post(stmt, kMsgFunctionSequence);
  std::u16string text;
  if (StatementText(stmt, &text) != 0) return -1;
  ParamColumnPlan plan;
  const int message =
      PlanParamDescription(reinterpret_cast<const SQLWCHAR*>(text.data()), int32_t(text.size()), &plan);
  if (message != 0) return Post(stmt, message);
  if (stmt->ipd.records == nullptr && stmt->markerCount > 0 &&
      ResizeDescRecords(&stmt->ipd, stmt, 0) != 0)
    return -1;
  return plan.kind == 'e' ? DescribeByProcedure(stmt, plan) : DescribeByColumns(stmt, plan, described);
}

// A nonzero type means the IPD was already filled, by an earlier description or by the
// application. Asking for parameters 1, 2 and 3 in turn therefore costs one description, and types
// already set are not overwritten.
bool AnyTyped(DescriptorHandle* ipd) {
  for (int k = 1; k <= DescRecordCount(ipd); ++k) {
    const ParamDescRecord* r = ParamRecordAt(ipd, k);
    if (r != nullptr && r->head.type != 0) return true;
  }
  return false;
}

}  // namespace

int PopulateParamDescriptor(StatementHandle* stmt) {
  if (stmt == nullptr) return -1;
  // Automatic description (descriptor reads, SQLBindParameter) has nothing
  // to describe before a prepare; that is no error for those callers.
  if (!StatementPrepared(stmt)) return 0;
  // Dropped on return: records filled through this path do not get the date and time refinement
  // that DescribeParamRecord adds.
  Described described;
  try {
    return Populate(stmt, &described);
  } catch (const std::bad_alloc&) {
    return Post(stmt, kMsgOutOfMemory);
  }
}

// Reads one IPD record out, describing the statement first when needed. parameter counts from 1,
// and SQL_NO_DATA means there is no such record. Each output pointer is tested before use, so any
// of them may be null.
int DescribeParamRecord(DescriptorHandle* ipd, void* diagHandle, int parameter, SQLWCHAR* name,
                        SQLSMALLINT bufferLength, SQLSMALLINT* nameLength, SQLSMALLINT* type,
                        SQLLEN* size, SQLSMALLINT* precision, SQLSMALLINT* scale,
                        SQLSMALLINT* nullable, int functionCode) {
  if (parameter < 1) {
    PostDiagMessage(diagHandle, kMsgBadDescriptorIndex);
    return SQL_ERROR;
  }
  StatementHandle* stmt = ipd->statement;
  // SQLDescribeParam describes on demand whatever the attribute says; other callers need
  // SQL_ATTR_ENABLE_AUTO_IPD on. Without a statement the record is read as it stands.
  if (stmt != nullptr &&
      (GetStatementAttributeValue(stmt, SQL_ATTR_ENABLE_AUTO_IPD) == 1 ||
       functionCode == kFunctionDescribeParam) &&
      stmt->markerCount > 0 && StatementPrepared(stmt) && !AnyTyped(ipd)) {
    if (const int busy = BusyMessage(stmt); busy != 0) {
      PostDiagMessage(diagHandle, busy);
      return SQL_ERROR;
    }
    Described described;
    int rc;
    try {
      rc = Populate(stmt, &described);
    } catch (const std::bad_alloc&) {
      rc = Post(stmt, kMsgOutOfMemory);
    }
    // Populate posts on the statement. When the caller's diagnostics belong to another handle,
    // they are moved there, also when rc is 0.
    if (diagHandle != stmt) MoveDiagRecords(diagHandle, stmt);
    if (rc != 0) return SQL_ERROR;
    if (functionCode == kFunctionGetDescRec) ipd->stateFlags |= kIpdAutoPopulated;
    // All records are refined now, not just the one asked for, because the next call finds typed
    // records and skips this block.
    if (ConnNewDateTimeTypes(stmt->connection))
      for (int k = 1; k <= DescRecordCount(ipd); ++k)
        QueryDateTimeParamType(stmt, ParamRecordAt(ipd, k), described, k);
  }
  ParamDescRecord* r = ParamRecordAt(ipd, parameter);
  if (r == nullptr) return SQL_NO_DATA;
  int result = SQL_SUCCESS;
  if (name != nullptr || nameLength != nullptr) {
    // SQLGetDescRecW gives the name's buffer length in characters, as for
    // a result column's name.
    int64_t bytes = 0;
    const int copied = CopyOutText(diagHandle, r->name, -3, name, bufferLength, &bytes, TextUnit::kUnits);
    if (copied == SQL_ERROR) return SQL_ERROR;
    if (copied == SQL_SUCCESS_WITH_INFO) result = SQL_SUCCESS_WITH_INFO;
    if (nameLength != nullptr) *nameLength = SQLSMALLINT(bytes / 2);
  }
  if (nullable != nullptr) *nullable = r->nullable;
  if (type != nullptr) *type = r->head.type;
  const ConnectionHandle* conn = ipd->connection;
  const bool odbc3 = !ConnOdbc2(conn);
  int64_t length = r->head.length;
  // ODBC 3 gives the precision of approximate numbers in bits: 24 for real (7), 53 for float and
  // double (6 and 8). An ODBC 2 application gets the stored length.
  if (odbc3 && r->head.type == 7) length = 24;
  else if (odbc3 && (r->head.type == 6 || r->head.type == 8)) length = 53;
  if (precision != nullptr) {
    if (IsDateTimeCode(r->head.type) || IsIntervalCode(r->head.type)) *precision = r->head.scale;
    else *precision = SQLSMALLINT(IsWideSqlType(r->head.type) && !(odbc3 && (r->head.type == 6 || r->head.type == 7))
                                      ? length / 2 : length);
  }
  if (size != nullptr) {
    int64_t s = length;
    // A wide value stored as 40 bytes is 20 characters to SQLDescribeParam; other callers get the
    // 40.
    if (IsWideSqlType(r->head.type) && functionCode == kFunctionDescribeParam) s /= 2;
    *size = SQLLEN(s);
  }
  if (scale != nullptr) *scale = r->head.scale;
  return result;
}

// Answers from the marker count kept on the statement, without asking the server. The handle is
// tested before the cast, and a null count is accepted.
int CountParameters(SQLHSTMT handle, SQLSMALLINT* count) {
  if (!IsStatementHandle(handle)) return SQL_INVALID_HANDLE;
  auto* stmt = static_cast<StatementHandle*>(handle);
  StatementEntry entry(stmt);
  if (count != nullptr) *count = SQLSMALLINT(stmt->markerCount);
  return SQL_SUCCESS;
}

// Checks the state and the parameter number, lets DescribeParamRecord do the work and turns its
// result into SQLDescribeParam's terms. Parameter 0 passes the upper limit tested here and is
// refused there.
int DescribeParameter(SQLHSTMT handle, SQLUSMALLINT parameter, SQLSMALLINT* type, SQLULEN* size,
                     SQLSMALLINT* decimalDigits, SQLSMALLINT* nullable) {
  if (!IsStatementHandle(handle)) return SQL_INVALID_HANDLE;
  auto* stmt = static_cast<StatementHandle*>(handle);
  StatementEntry entry(stmt);
  int result = SQL_SUCCESS;
  if (!StatementPrepared(stmt) && stmt->resultState == kResultNone && !(stmt->flags & kStmtCursorOpen)) {
    result = Post(stmt, kMsgFunctionSequence);
  } else if (parameter > stmt->markerCount) {
    result = Post(stmt, kMsgParamUnknown);
  } else {
    if (!(stmt->ipd.stateFlags & kDescConsistent)) {
      const int checked = ValidateDescriptorRecords(stmt, &stmt->ipd);
      if (checked != SQL_SUCCESS && checked != SQL_SUCCESS_WITH_INFO) {
        return checked;
      }
    }
    SQLSMALLINT t = 0;
    SQLLEN s = 0;
    result = DescribeParamRecord(&stmt->ipd, stmt, parameter, nullptr, 0, nullptr, &t, &s, nullptr,
                                 decimalDigits, nullable, kFunctionDescribeParam);
    if (result == SQL_NO_DATA) {
      // The number is within markerCount but has no record; the application gets an error instead
      // of SQL_NO_DATA.
      result = Post(stmt, kMsgBadDescriptorIndex);
    } else if (SQL_SUCCEEDED(result)) {
      // Adding 82 gives ODBC 3's codes: 9 becomes 91 (SQL_TYPE_DATE) and 11 becomes 93
      // (SQL_TYPE_TIMESTAMP).
      if (type != nullptr) *type = IsDateTimeCode(t) ? SQLSMALLINT(t + 82) : t;
      // SQLULEN is unsigned, so a negative size would turn into a huge one; it is reported as 0.
      if (size != nullptr) *size = SQLULEN(s < 0 ? 0 : s);
    }
  }
  return result == -1 ? SQL_ERROR : result;
}
