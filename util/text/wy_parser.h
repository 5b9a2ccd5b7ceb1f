// The grammar-driven parser. It compiles a grammar (text lines in the
// notation of wy_grammar.h) once into parse-state networks and then parses
// any number of texts against it, top-down with an explicit stack of
// production calls. Where the grammar is ambiguous it records a backtrack
// position and tries the alternatives in order; while any position is
// outstanding the parse is speculative and builds no tree. Once the
// production instance of the last position completes, the parser rewinds
// to it and parses that stretch again with the alternative that worked,
// building the tree of WyReduction nodes. A derived parser shapes the
// tree through ReductProc and hears of failures through FailProc.
#pragma once

#include "util/base/wy_object.h"
#include "util/base/wy_types.h"
#include "util/text/wy_grammar.h"
#include "util/text/wy_lexer.h"
#include "util/text/wy_reduction.h"

// One production call that has not completed.
class WyParseStackNode : public WyObject {
 public:
  WyParseStackNode() = default;
  WyParseStackNode(WyParseState* returnState, short production, WyReduction* partial)
      : returnState_(returnState), production_(production), partial_(partial) {}
  // Releases the partial reduction and every entry below.
  ~WyParseStackNode() override;
  WyParseStackNode(const WyParseStackNode&) = delete;
  WyParseStackNode& operator=(const WyParseStackNode&) = delete;

  int getNextNode(WyParseStackNode** out) const;
  int getParseState(WyParseState** out) const;
  int getPartialReduction(WyReduction** out) const;
  short getReduction() const { return production_; }
  int setNextNode(WyParseStackNode* n) { next_ = n; return 0; }
  int setPartialReduction(WyReduction* r) { partial_ = r; return 0; }
  // Walking down from this entry: the entry whose next is target; null when
  // this entry is target or target is not below. Target null: the bottom.
  WyParseStackNode* getNodeBefore(const WyParseStackNode* target);
  // The last child of the partial reduction, kept so that appending to a
  // wide production does not walk its children each time.
  WyReduction* getPartialLast() const { return partialLast_; }
  void setPartialLast(WyReduction* r) { partialLast_ = r; }

 private:
  WyParseState* returnState_ = nullptr;
  short production_ = 0;
  WyReduction* partial_ = nullptr;
  WyParseStackNode* next_ = nullptr;
  WyReduction* partialLast_ = nullptr;
};

// One recorded choice point; the list runs from the newest to the oldest.
class WyBacktrackPosition : public WyObject {
 public:
  WyBacktrackPosition() = default;
  // Takes the token, literal scanner and literal token; copies the text.
  WyBacktrackPosition(WyToken* token, short tokenIndex, WyScanner* literalScanner, WyToken* literalToken,
                      WyParseStackNode* node, WyParseState* state, WyReduction* reduction, short tokenType,
                      const char* tokenName);
  // Releases what it owns and the whole older part of the list.
  ~WyBacktrackPosition() override;
  WyBacktrackPosition(const WyBacktrackPosition&) = delete;
  WyBacktrackPosition& operator=(const WyBacktrackPosition&) = delete;

  WyToken* getToken() const { return token_; }
  short getTokenIndex() const { return tokenIndex_; }
  WyScanner* getLiteralScanner() const { return literalScanner_; }
  WyToken* getLiteralToken() const { return literalToken_; }
  WyParseStackNode* getParseStackNode() const { return node_; }
  WyParseState* getParseState() const { return state_; }
  WyReduction* getReduction() const { return reduction_; }
  short getTokenType() const { return tokenType_; }
  const char* getTokenName() const { return tokenName_; }
  short getAlternative() const { return alternative_; }
  int getNextPosition(WyBacktrackPosition** out) const { *out = next_; return 0; }
  int setAlternative(short a) { alternative_ = a; return 0; }
  int setNextPosition(WyBacktrackPosition* p) { next_ = p; return 0; }

 private:
  WyToken* token_ = nullptr;
  short tokenIndex_ = 0;
  WyScanner* literalScanner_ = nullptr;
  WyToken* literalToken_ = nullptr;
  WyParseStackNode* node_ = nullptr;
  WyParseState* state_ = nullptr;
  WyReduction* reduction_ = nullptr;
  short tokenType_ = 0;
  char* tokenName_ = nullptr;
  short alternative_ = 0;
  WyBacktrackPosition* next_ = nullptr;
};

class WyParser : public WyObject {
 public:
  WyParser() = default;
  WyParser(const uchar* grammarText, const uchar* keywordTable) { init(grammarText, keywordTable); }
  WyParser(const uchar* grammarText, const uchar* keywordTable, wyCPType type) {
    init(grammarText, keywordTable, type);
  }
  WyParser(const resourceElement* lines, ushort lineCount, const resourceElement* keywords, ushort keywordCount) {
    init(lines, lineCount, keywords, keywordCount);
  }
  WyParser(const resourceElement* lines, ushort lineCount, const resourceElement* keywords, ushort keywordCount,
           wyCPType type) {
    init(lines, lineCount, keywords, keywordCount, type);
  }
  ~WyParser() override;
  WyParser(const WyParser&) = delete;
  WyParser& operator=(const WyParser&) = delete;

  // Replace grammar and keyword list; 0 when the grammar compiled.
  int init(const uchar* grammarText, const uchar* keywordTable) { return init(grammarText, keywordTable, wyCPLocale); }
  int init(const uchar* grammarText, const uchar* keywordTable, wyCPType type);
  int init(const resourceElement* lines, ushort lineCount, const resourceElement* keywords, ushort keywordCount) {
    return init(lines, lineCount, keywords, keywordCount, wyCPLocale);
  }
  int init(const resourceElement* lines, ushort lineCount, const resourceElement* keywords, ushort keywordCount,
           wyCPType type);

  int isCompiled() const { return compiled_; }
  WyGrammar* getGrammar() const { return grammar_; }
  void setLiteralQuoteChars(ushort first, ushort second, ushort third);
  int setValidFirstChars(const char* s) { return wyReplaceText(&validFirst_, s); }
  int setValidMiddleChars(const char* s) { return wyReplaceText(&validMiddle_, s); }
  int setValidChars(const char* s) { return wyReplaceText(&validChars_, s); }
  int changeGoal(const char* name);

  // Parses a NUL-terminated text. 0 and the root in *tree (the caller owns
  // the tree), or 1 with *tree unchanged (null when not compiled).
  int parse(const char* text, WyReduction** tree, wyCPType type);

  // Called once for each completed production instance outside
  // speculation; takes the children (linked as siblings, or null) and
  // returns the node standing for the instance, or null for none.
  virtual WyReduction* ReductProc(short production, WyReduction* children);
  // Called for the production calls on the stack, outermost first, when no
  // transition fits; expected lists what would have been accepted. A
  // nonzero result stops the walk.
  virtual int FailProc(short tokenNumber, const char* tokenText, short production, const char* productionName,
                       const WyStateTransition* expected);
  int parseFailed(short tokenNumber, const char* tokenText, WyParseStackNode* top, WyBacktrackPosition* position,
                  const WyStateTransition* expected);

 private:
  int adopt(WyKeywordList* keywords, WyGrammar* grammar);

  int compiled_ = 0;
  WyGrammar* grammar_ = nullptr;
  WyKeywordList* keywords_ = nullptr;
  int quoteOption_ = 0;
  ushort quoteChars_[3] = {0, 0, 0};
  char* validFirst_ = nullptr;
  char* validMiddle_ = nullptr;
  char* validChars_ = nullptr;
};
