/*
 * Builds the state networks of grammar productions and answers which transition a token takes.
 * processTopLevel, processAlternation and processSequentialElement call one another to turn
 * alternatives, sequences and single elements into states, with brackets leading back to
 * processTopLevel. A null follow or target stands for the end of the production and becomes a pop.
 * New states hang on one chain that owns them, while the links inside transitions are plain
 * pointers. A walk calls nextState, and addToListEnd marks the keys for which it may have to try
 * more than one transition.
 */
#include "util/text/wy_parse_state.h"

#include "util/base/ram_alloc.h"
#include "util/base/str_compare.h"
#include "util/text/wy_grammar.h"
#include "util/text/wy_lexer.h"
#include "util/text/wy_reduction.h"

namespace {

WyStateTransition* newTransition(short number, const char* text, WyParseState* next, ActionType action) {
  WyStateTransition* t = new WyStateTransition;
  if (t == nullptr) return nullptr;
  if (text && t->setTokenString(text) != 0) {
    delete t;
    return nullptr;
  }
  t->setTokenType(number);
  t->setNextParseState(next);
  t->setAction(action);
  return t;
}

// A new state at the end of the chain, optionally with a default transition
// that ends the production.
WyParseState* newState(WyParseState* chain, bool endsProduction) {
  WyParseState* s = new WyParseState;
  if (s == nullptr) return nullptr;
  chain->addToListEnd(s);
  if (endsProduction) {
    WyStateTransition* t = newTransition(0, nullptr, nullptr, wyActionPop);
    if (t == nullptr) return nullptr;  // the chain owns s
    s->setOthersState(t);
  }
  return s;
}

// A default transition to follow, or one ending the production.
WyStateTransition* leaveTo(WyParseState* follow) {
  return newTransition(0, nullptr, follow, follow ? wyActionMove : wyActionPop);
}

}  // namespace

// -------------------------------------------------------- WyStateTransition

WyStateTransition::~WyStateTransition() {
  // next_ and push_ are not released here; the states they point to belong to their chain.
  ramFreeC(text_);
  // The rest of the list, without recursing once per transition.
  wyDeleteChain(nextTransition_, &WyStateTransition::nextTransition_);
}

int WyStateTransition::setTokenString(const char* text) { return wyReplaceText(&text_, text); }

int WyStateTransition::getNextParseState(WyParseState** out) const {
  *out = next_;
  return next_ ? 0 : 1;
}

int WyStateTransition::getPushState(WyParseState** out) const {
  *out = push_;
  return push_ ? 0 : 1;
}

int WyStateTransition::getNextTransition(WyStateTransition** out) const {
  *out = nextTransition_;
  return nextTransition_ ? 0 : 1;
}

// Call it on the head, since equal keys are looked for from this link on. Each link is asked
// whether it would take t's key as a token, so a transition for any word and a later one for a
// certain word are both marked.
void WyStateTransition::addToListEnd(WyStateTransition* t) {
  WyStateTransition* last = this;
  for (WyStateTransition* u = this; u; u = u->nextTransition_) {
    if (u->match(t->tokenType_, t->text_) == 0) {
      u->duplicate_ = 1;
      t->duplicate_ = 1;
    }
    last = u;
  }
  last->nextTransition_ = t;
  t->prevTransition_ = last;
}

// The text counts only for quotes and for words whose transition has a text, which are compared
// without regard to case. A word transition without text takes any word.
int WyStateTransition::match(short number, const char* text) const {
  // Takes whatever token comes; the parser checks that a literal is open.
  if (tokenType_ == kWyLexLiteralContents) return 0;
  if (number == kWyLexQuote) {
    // Any literal quote for a transition that asks for one; else the
    // quote character must be the one written in the grammar.
    if (tokenType_ == kWyLexQuote) return 0;
    // The lexer delivers a quote of any kind as kWyLexQuote, while a quote character written in
    // the grammar carries its punctuation number, here 9, 32 or 33.
    char q = text ? text[0] : 0;
    bool ok = (tokenType_ == 9 && q == '`') || (tokenType_ == 32 && q == '"') || (tokenType_ == 33 && q == '\'');
    return ok ? 0 : 1;
  }
  if (number != tokenType_) return 1;
  if (number == kWyLexWord && text_) {
    if (text == nullptr) return 1;
    return strEqualCi(reinterpret_cast<const uchar*>(text_), reinterpret_cast<const uchar*>(text)) ? 0 : 1;
  }
  return 0;
}

// Duplicate flags are not copied but set anew by addToListEnd as the copy grows.
int WyStateTransition::copyList(WyStateTransition** out) const {
  WyStateTransition* head = nullptr;
  for (const WyStateTransition* u = this; u; u = u->nextTransition_) {
    WyStateTransition* t = newTransition(u->tokenType_, u->text_, u->next_, u->action_);
    if (t == nullptr) {
      delete head;
      return 1;
    }
    t->push_ = u->push_;
    t->production_ = u->production_;
    if (head)
      head->addToListEnd(t);
    else
      head = t;
  }
  *out = head;
  return 0;
}

// The copies keep the key but consume nothing, so a state can pick a branch by the next token and
// leave that token to the branch. On failure, transitions already appended stay in *list.
int WyStateTransition::copyListOthers(WyParseState* state, WyStateTransition** list) const {
  // Count first: the target list may be this very list.
  unsigned long count = 0;
  for (const WyStateTransition* u = this; u; u = u->nextTransition_) ++count;
  const WyStateTransition* u = this;
  for (unsigned long i = 0; i < count; ++i, u = u->nextTransition_) {
    WyStateTransition* t = newTransition(u->tokenType_, u->text_, state, wyActionMove);
    if (t == nullptr) return 1;
    if (*list)
      (*list)->addToListEnd(t);
    else
      *list = t;
  }
  return 0;
}

// ------------------------------------------------------------- WyParseState

WyParseState::~WyParseState() {
  // Deleting the first transition releases the whole list. A state likewise takes along those
  // after it in the chain, so the chain has to be released from its head.
  delete list_;
  delete default_;
  wyDeleteChain(nextState_, &WyParseState::nextState_);
}

// Matches are numbered in list order and the default comes after them: with two matches, 0 and 1
// are those, 2 is the default and 3 fails.
int WyParseState::nextState(short number, const char* text, WyStateTransition** out, short alternative) const {
  // Without a list the default serves whatever alternative is asked for.
  if (list_ == nullptr) {
    *out = default_;
    return default_ ? 0 : 1;
  }
  short count = 0;
  for (WyStateTransition* t = list_; t; t = t->nextTransition_) {
    if (t->match(number, text) != 0) continue;
    if (count == alternative) {
      *out = t;
      return 0;
    }
    ++count;
  }
  if (count == alternative && default_) {
    *out = default_;
    return 0;
  }
  *out = nullptr;
  return 1;
}

void WyParseState::addTransition(WyStateTransition* t) {
  if (list_)
    list_->addToListEnd(t);
  else
    list_ = t;
}

int WyParseState::getNextState(WyParseState** out) const {
  *out = nextState_;
  return nextState_ ? 0 : 1;
}

int WyParseState::getPrevState(WyParseState** out) const {
  *out = prevState_;
  return prevState_ ? 0 : 1;
}

// The former default is released, so t must be a different object.
int WyParseState::setOthersState(WyStateTransition* t) {
  delete default_;
  default_ = t;
  return 0;
}

void WyParseState::addToListEnd(WyParseState* state) {
  WyParseState* last = this;
  while (last->nextState_) last = last->nextState_;
  last->nextState_ = state;
}

// Square brackets come here with neither flag, plain braces with required alone, starred braces
// with repeat alone, and braces with another closure with both.
int WyParseState::processTopLevel(WyBNFElement* first, WyParseState* follow, WyParseState* chain, int required,
                                  int repeat) {
  if (!required) {
    WyStateTransition* skip = leaveTo(follow);
    if (skip == nullptr) return 1;
    setOthersState(skip);
  }
  WyParseState* end = follow;
  WyParseState* again = nullptr;
  // A repeat that may be skipped returns to this state, whose default leaves. A required one must
  // not offer that way out before its first round, so the later rounds get a state of their own.
  if (repeat) {
    end = this;
    if (required) {
      if ((again = newState(chain, false)) == nullptr) return 1;
      end = again;
    }
  }
  for (WyBNFElement* alt = first; alt;) {
    WyParseState* a = newState(chain, false);
    // The alternative is built in full first, because the first tokens copied below come from the
    // finished list of a.
    if (a == nullptr || a->processAlternation(alt, end, chain) != 0) return 1;
    // This state picks the alternative by its first token; a handles it.
    if (a->list_ && a->list_->copyListOthers(a, &list_) != 0) return 1;
    WyStateTransition* skip = a->default_;
    if (skip && skip->action_ == wyActionMove) {
      // The alternative may begin by skipping: offer what follows the skip.
      // A move back to this very state would only loop, so none is added.
      WyParseState* target = skip->next_;
      unsigned long steps = 0;
      for (WyParseState* n = target; n; n = n->default_ ? n->default_->next_ : nullptr) {
        if (target != this && n->list_ && n->list_->copyListOthers(target, &list_) != 0) return 1;
        // Ends at a state without a default move or one leading back to target; the step count
        // stops a loop that does not pass through target.
        if (n->default_ == nullptr || n->default_->action_ != wyActionMove || n->default_->next_ == target ||
            ++steps > 100000)
          break;
      }
    }
    alt->getNextAlternation(&alt);
  }
  if (again) {
    // Done last, when the list holds all alternatives. The copies lead to the same alternative
    // states, so later rounds reuse them.
    if (list_ && list_->copyList(&again->list_) != 0) return 1;
    WyStateTransition* leave = leaveTo(follow);
    if (leave == nullptr) return 1;
    again->setOthersState(leave);
  }
  return 0;
}

// Three elements need two new states: each element leads to the state of the one after it, and the
// last leads to target.
int WyParseState::processAlternation(WyBNFElement* first, WyParseState* target, WyParseState* chain) {
  WyParseState* current = this;
  for (WyBNFElement* e = first; e;) {
    WyBNFElement* next = nullptr;
    e->getNextSequential(&next);
    WyParseState* n = target;
    if (next && (n = newState(chain, false)) == nullptr) return 1;
    if (current->processSequentialElement(e, n, chain) != 0) return 1;
    current = n;
    e = next;
  }
  return 0;
}

int WyParseState::processSequentialElement(WyBNFElement* e, WyParseState* next, WyParseState* chain) {
  WyProduction* p = nullptr;
  e->getNonTerminal(&p);
  if (e->getBracket() == wyBracketSquare) {
    WyBNFElement* contents = nullptr;
    e->getContains(&contents);
    return processTopLevel(contents, next, chain, 0, 0);
  }
  if (e->getBracket() == wyBracketBrace) {
    WyBNFElement* contents = nullptr;
    e->getContains(&contents);
    return processTopLevel(contents, next, chain, e->getClosure() != wyClosureStar,
                           e->getClosure() != wyClosureNone);
  }
  // A consumed token or a finished inner production needs a state to land on, so at the end of the
  // production one is made whose default pops.
  if (next == nullptr && (next = newState(chain, true)) == nullptr) return 1;
  if (p == nullptr) {
    WyStateTransition* t = newTransition(e->getTokenType(), e->getTokenStringPtr(), next, wyActionConsume);
    if (t == nullptr) return 1;
    addTransition(t);
    return 0;
  }
  WyTokenNode* first = nullptr;
  WyParseState* top = nullptr;
  // The inner production's first tokens and top state have to be available before this element can
  // be built.
  if (p->getFirstList(&first) != 0 || p->getParseTop(&top) != 0) return 1;
  // One push for each token that can begin the production. Its next state is where that production
  // starts, its push state where the walk goes on after the pop.
  for (WyTokenNode* f = first; f; f->nextNode(&f)) {
    WyStateTransition* t = newTransition(f->getTokenType(), f->getTokenStringPtr(), top, wyActionPush);
    if (t == nullptr) return 1;
    t->setPushState(next);
    t->setProductionNumber(p->getNumber());
    addTransition(t);
  }
  return 0;
}
