// The transition network of one grammar production: states linked by
// transitions keyed by token number (and, for words, token text). A
// transition consumes a token, enters a production, ends the production,
// moves without consuming or accepts. Transitions with equal keys in one
// list are marked duplicate; that is where a parser backtracks.
#pragma once

#include "util/base/wy_object.h"

class WyBNFElement;
class WyParseState;

enum ActionType : int {
  wyActionPush = 0,     // enter a production; the token is not consumed
  wyActionPop = 1,      // end of production
  wyActionConsume = 2,  // consume the token
  wyActionMove = 3,     // move on without consuming
  wyActionAccept = 4,
};

class WyStateTransition : public WyObject {
 public:
  WyStateTransition() = default;
  ~WyStateTransition() override;  // releases the text and the rest of the list
  WyStateTransition(const WyStateTransition&) = delete;
  WyStateTransition& operator=(const WyStateTransition&) = delete;

  int setTokenType(short n) { tokenType_ = n; return 0; }
  int setTokenString(const char* text);  // copies; 1 when it cannot
  int setNextParseState(WyParseState* s) { next_ = s; return 0; }
  int setAction(ActionType a) { action_ = a; return 0; }
  int setPushState(WyParseState* s) { push_ = s; return 0; }
  int setProductionNumber(short n) { production_ = n; return 0; }
  int setDuplicate(int flag) { duplicate_ = flag; return 0; }
  int setNextTransition(WyStateTransition* t) { nextTransition_ = t; return 0; }
  int setPrevTransition(WyStateTransition* t) { prevTransition_ = t; return 0; }

  short getTokenType() const { return tokenType_; }
  const char* getTokenStringPtr() const { return text_; }
  ActionType getAction() const { return action_; }
  short getProductionNumber() const { return production_; }
  int getDuplicate() const { return duplicate_; }
  int getNextParseState(WyParseState** out) const;
  int getPushState(WyParseState** out) const;
  int getNextTransition(WyStateTransition** out) const;

  // Links t after the last transition of this list, marking both t and
  // every transition that matches t's key as duplicate.
  void addToListEnd(WyStateTransition* t);
  // 0 when a token of this number and text takes this transition, else 1.
  int match(short number, const char* text) const;
  // A copy of this list (number, text, next state, action, push state,
  // production number); 1 on failure with nothing left behind.
  int copyList(WyStateTransition** out) const;
  // Appends to *list (or starts it), for each transition of this list, a
  // move transition of the same key to `state`; 1 on failure.
  int copyListOthers(WyParseState* state, WyStateTransition** list) const;

 private:
  friend class WyParseState;
  short tokenType_ = 0;
  char* text_ = nullptr;
  WyParseState* next_ = nullptr;
  ActionType action_ = wyActionMove;
  WyParseState* push_ = nullptr;
  short production_ = 0;
  int duplicate_ = 0;
  WyStateTransition* prevTransition_ = nullptr;
  WyStateTransition* nextTransition_ = nullptr;
};

class WyParseState : public WyObject {
 public:
  WyParseState() = default;
  // Releases the transition list, the default transition and the rest of
  // the chain of states.
  ~WyParseState() override;
  WyParseState(const WyParseState&) = delete;
  WyParseState& operator=(const WyParseState&) = delete;

  // The alternative-th listed transition (from 0) that matches, then the
  // default transition; 1 when there is none.
  int nextState(short number, const char* text, WyStateTransition** out, short alternative) const;
  // Appends t to the list with duplicate marking (starts an empty list).
  void addTransition(WyStateTransition* t);
  WyStateTransition* getTransitionList() const { return list_; }
  WyStateTransition* getOthersState() const { return default_; }
  int getNextState(WyParseState** out) const;
  int getPrevState(WyParseState** out) const;
  int setNextState(WyParseState* s) { nextState_ = s; return 0; }
  int setPrevState(WyParseState* s) { prevState_ = s; return 0; }
  int setOthersState(WyStateTransition* t);  // replaces the default transition
  void addToListEnd(WyParseState* state);    // appends to the chain

  // Network builder: the alternatives from `first`, entered here and
  // continuing at follow (none: the end of the production); new states go
  // to the chain of chainHead. 0, or 1 on failure.
  int processTopLevel(WyBNFElement* first, WyParseState* follow, WyParseState* chainHead, int required, int repeat);
  int processAlternation(WyBNFElement* first, WyParseState* target, WyParseState* chainHead);
  int processSequentialElement(WyBNFElement* element, WyParseState* next, WyParseState* chainHead);

 private:
  WyStateTransition* list_ = nullptr;
  WyParseState* nextState_ = nullptr;
  WyParseState* prevState_ = nullptr;
  WyStateTransition* default_ = nullptr;
};
