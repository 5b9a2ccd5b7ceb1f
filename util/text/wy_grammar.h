// Grammars written as text lines, one production per line:
//   name ::= alternative | alternative ...
// compiled into named, numbered productions with their element trees,
// FIRST lists and parse-state networks. Grammar lines are read with the
// same lexer and keyword list that later read the input, so terminals are
// written in the input's own tokens.
#pragma once

#include "util/base/wy_object.h"
#include "util/base/wy_types.h"
#include "util/text/wy_parse_state.h"

class WyKeywordList;
class WyLexer;

// One entry of a caller's table: a text and its number.
struct resourceElement {
  const char* text;
  short number;
};

// Packs an array into the table form (text, NUL, 2-byte number in machine
// order; an empty text ends it). The result is a ramAllocC block, null on
// failure or when the packed form would reach 65,536 bytes.
uchar* wyPackResourceElements(const resourceElement* elements, ushort count);

enum BracketType : int { wyBracketNone = 0, wyBracketSquare = 1, wyBracketBrace = 2 };
enum ClosureType : int { wyClosureNone = 0, wyClosureStar = 1, wyClosurePlus = 2 };

class WyProduction;

class WyTokenNode : public WyObject {
 public:
  WyTokenNode() = default;
  WyTokenNode(short number, const char* text);
  ~WyTokenNode() override;
  WyTokenNode(const WyTokenNode&) = delete;
  WyTokenNode& operator=(const WyTokenNode&) = delete;

  // Adds an entry right after this head unless one of that number exists.
  int addToList(short number, const char* text);
  int addToList(const WyTokenNode* list);
  int nextNode(WyTokenNode** out) const;
  short getTokenType() const { return number_; }
  const char* getTokenStringPtr() const { return text_; }
  // A copy of a whole list (its head copied, the rest added); null on failure.
  static WyTokenNode* copyOf(const WyTokenNode* list);

 private:
  short number_ = 0;
  char* text_ = nullptr;
  WyTokenNode* next_ = nullptr;
};

class WyBNFElement : public WyObject {
 public:
  WyBNFElement() = default;
  // Releases the text, the next alternative, the next in sequence and the
  // contents.
  ~WyBNFElement() override;
  WyBNFElement(const WyBNFElement&) = delete;
  WyBNFElement& operator=(const WyBNFElement&) = delete;

  BracketType getBracket() const { return bracket_; }
  ClosureType getClosure() const { return closure_; }
  short getTokenType() const { return tokenType_; }
  int getLiteral() const { return literal_; }
  const char* getTokenStringPtr() const { return text_; }
  int getTokenString(char* buffer) const;
  int getPrevAlternation(WyBNFElement** out) const;
  int getNextAlternation(WyBNFElement** out) const;
  int getPrevSequential(WyBNFElement** out) const;
  int getNextSequential(WyBNFElement** out) const;
  int getContains(WyBNFElement** out) const;
  int getContainedBy(WyBNFElement** out) const;
  int getNonTerminal(WyProduction** out) const;

  void setBracket(BracketType b) { bracket_ = b; }
  void setClosure(ClosureType c) { closure_ = c; }
  void setTokenType(short n) { tokenType_ = n; }
  void setLiteral(int flag) { literal_ = flag; }
  int setTokenString(const char* text);  // copies; 1 when it cannot
  void setPrevAlternation(WyBNFElement* e) { prevAlt_ = e; }
  void setNextAlternation(WyBNFElement* e) { nextAlt_ = e; }
  void setPrevSequential(WyBNFElement* e) { prevSeq_ = e; }
  void setNextSequential(WyBNFElement* e) { nextSeq_ = e; }
  void setContains(WyBNFElement* e) { contains_ = e; }
  void setContainedBy(WyBNFElement* e) { containedBy_ = e; }
  void setNonTerminal(WyProduction* p) { nonTerminal_ = p; }
  void addToSequentialEnd(WyBNFElement* e);
  void addToAlternationEnd(WyBNFElement* e);

 private:
  BracketType bracket_ = wyBracketNone;
  ClosureType closure_ = wyClosureNone;
  short tokenType_ = 0;
  int literal_ = 0;
  char* text_ = nullptr;
  WyBNFElement* prevAlt_ = nullptr;
  WyBNFElement* nextAlt_ = nullptr;
  WyBNFElement* prevSeq_ = nullptr;
  WyBNFElement* nextSeq_ = nullptr;
  WyBNFElement* contains_ = nullptr;
  WyBNFElement* containedBy_ = nullptr;
  WyProduction* nonTerminal_ = nullptr;
};

class WyProduction : public WyObject {
 public:
  WyProduction();  // with an empty top state
  ~WyProduction() override;  // releases its elements, states and the rest of the list
  WyProduction(const WyProduction&) = delete;
  WyProduction& operator=(const WyProduction&) = delete;

  int getName(const char** out) const { *out = name_; return 0; }
  short getNumber() const { return number_; }
  int setName(const char* text);
  void setNumber(short n) { number_ = n; }
  int getCompiledProduction(WyBNFElement** out) const;
  int getFirstList(WyTokenNode** out) const;
  int getNextProduction(WyProduction** out) const;
  int getParseTop(WyParseState** out) const;
  void setCompiledProduction(WyBNFElement* e) { compiled_ = e; }
  void setFirstList(WyTokenNode* list) { first_ = list; }
  void setNextProduction(WyProduction* p) { next_ = p; }
  void addToEnd(WyProduction* p);
  int firstListIsNull() const { return first_ == nullptr; }
  // FIRST list from the compiled production; 1 on failure, also when the
  // production can begin with itself (left recursion).
  int calculateFirst();
  int addFirstOfElement(WyBNFElement* e);
  int createParseStates();
  // From this production to the end of the list: the name of the first
  // production numbered n, or null.
  const char* numberToName(short n) const;

 private:
  int addFirstEntry(short number, const char* text);

  char* name_ = nullptr;
  short number_ = 0;
  WyBNFElement* compiled_ = nullptr;
  WyTokenNode* first_ = nullptr;
  WyProduction* next_ = nullptr;
  WyParseState* top_ = nullptr;
  int computingFirst_ = 0;  // set while the FIRST list is being worked out
};

class WyGrammar : public WyObject {
 public:
  WyGrammar() = default;
  WyGrammar(const uchar* text, WyKeywordList* keywords) : WyGrammar(text, keywords, wyCPLocale) {}
  WyGrammar(const uchar* text, WyKeywordList* keywords, wyCPType type);
  WyGrammar(const resourceElement* lines, ushort count, WyKeywordList* keywords)
      : WyGrammar(lines, count, keywords, wyCPLocale) {}
  WyGrammar(const resourceElement* lines, ushort count, WyKeywordList* keywords, wyCPType type);
  ~WyGrammar() override;
  WyGrammar(const WyGrammar&) = delete;
  WyGrammar& operator=(const WyGrammar&) = delete;

  int compile(const uchar* text);
  int isCompiled() const { return compiled_; }
  int getParseTable(WyProduction** out) const;
  int changeGoal(const char* name);
  int findGoal(WyProduction** out) const;
  int getNonTerminalProduction(const char* name, WyProduction** out) const;
  int freeGrammar() { return 0; }
  WyProduction* getProductions() const { return productions_; }

 private:
  int compGoal(const uchar* text);
  int compReduct(WyLexer& lexer, WyProduction** out);
  int compReductName(WyLexer& lexer, char** name, short* number);
  int compValidateToken(WyLexer& lexer, short expected);
  int compReductElement(WyLexer& lexer, WyBNFElement** out);
  int compBraceContents(WyLexer& lexer, WyBNFElement** out);
  int compReductTerm(WyLexer& lexer, WyBNFElement** out);
  int resolve(WyBNFElement* e);
  int resolveNonTerminals();
  int createParseTree();
  bool isLowercaseName(const char* word) const;

  int compiled_ = 0;
  wyCPType cpType_ = wyCPLocale;
  WyProduction* productions_ = nullptr;
  WyProduction* goal_ = nullptr;
  char* goalName_ = nullptr;
  WyKeywordList* keywords_ = nullptr;
};
