/*
 * Parses text against a compiled grammar and hands back a tree of reductions. parse walks the
 * state network with one token of lookahead: a consume reads on, a push opens a stack entry for a
 * production, and a pop turns the children collected in run.open into a reduction through
 * ReductProc. Where several transitions may fit, the position is recorded and the walk goes on
 * without building nodes. A dead end returns to the newest position and tries its next
 * alternative. When the production instance holding the last outstanding choice completes, its
 * stretch is walked again to build the tree.
 */
#include "util/text/wy_parser.h"

#include "util/base/ram_alloc.h"

// ---------------------------------------------------------- WyParseStackNode

WyParseStackNode::~WyParseStackNode() {
  // partial_ is the enclosing reduction, waiting while this entry's production is parsed. The
  // entry owns it until a pop or a restore takes it back.
  delete partial_;
  // The entries below, without recursing once per entry.
  wyDeleteChain(next_, &WyParseStackNode::next_);
}

int WyParseStackNode::getNextNode(WyParseStackNode** out) const {
  *out = next_;
  return next_ ? 0 : 1;
}

int WyParseStackNode::getParseState(WyParseState** out) const {
  *out = returnState_;
  return returnState_ ? 0 : 1;
}

int WyParseStackNode::getPartialReduction(WyReduction** out) const {
  *out = partial_;
  return partial_ ? 0 : 1;
}

// A null target finds the bottom entry. The result is null when target is this entry itself or is
// not below it.
WyParseStackNode* WyParseStackNode::getNodeBefore(const WyParseStackNode* target) {
  if (this == target) return nullptr;
  for (WyParseStackNode* n = this; n; n = n->next_)
    if (n->next_ == target) return n;
  return nullptr;
}

// ------------------------------------------------------- WyBacktrackPosition

WyBacktrackPosition::WyBacktrackPosition(WyToken* token, short tokenIndex, WyScanner* literalScanner,
                                         WyToken* literalToken, WyParseStackNode* node, WyParseState* state,
                                         WyReduction* reduction, short tokenType, const char* tokenName)
    : token_(token),
      tokenIndex_(tokenIndex),
      literalScanner_(literalScanner),
      literalToken_(literalToken),
      node_(node),
      state_(state),
      reduction_(reduction),
      tokenType_(tokenType) {
  if (tokenName) tokenName_ = wyCopyText(tokenName);
}

WyBacktrackPosition::~WyBacktrackPosition() {
  // Token, literal scanner and literal token belong to the position; stack node, state and
  // reduction are borrowed from the running parse.
  delete token_;
  delete literalScanner_;
  delete literalToken_;
  ramFreeC(tokenName_);
  wyDeleteChain(next_, &WyBacktrackPosition::next_);
}

// ------------------------------------------------------------------ WyParser

namespace {

// The working state of one parse; whatever is left is released with it.
struct ParseRun {
  ~ParseRun() {
    delete lexer;
    delete start;
    delete stack;
    delete open;
    delete positions;
    ramFreeC(restoredText);
  }

  // The head position, taken off the list and released.
  void dropHead() {
    WyBacktrackPosition* p = positions;
    // The link is cleared before the delete, because a position releases those chained after it.
    p->getNextPosition(&positions);
    p->setNextPosition(nullptr);
    delete p;
  }

  // Puts the walk back where position p was recorded. 1 on failure.
  int restore(WyBacktrackPosition* p) {
    if (lexer->setPosition(p->getToken(), p->getTokenIndex(), p->getLiteralScanner(), p->getLiteralToken()) != 0)
      return 1;
    while (stack && stack != p->getParseStackNode()) {
      WyParseStackNode* e = stack;
      e->getNextNode(&stack);
      e->setNextNode(nullptr);
      WyReduction* partial = nullptr;
      // Entries pushed since p was recorded are released with their partial reductions, except the
      // one p was recorded in, which becomes open again.
      if (e->getPartialReduction(&partial) == 0 && partial == p->getReduction()) e->setPartialReduction(nullptr);
      delete e;
    }
    if (open != p->getReduction()) delete open;
    open = p->getReduction();
    openLast = nullptr;
    // The last child is not stored in the position and has to be found again. No node is added
    // while a position is outstanding, so open has the same children as when p was recorded.
    for (open->getChild(&openLast); openLast;) {
      WyReduction* next = nullptr;
      openLast->getNextSibling(&next);
      if (next == nullptr) break;
      openLast = next;
    }
    state = p->getParseState();
    tokenNumber = p->getTokenType();
    ramFreeC(restoredText);
    restoredText = nullptr;
    // A separate copy, because p may be dropped while tokenText is still in use.
    if (p->getTokenName() && (restoredText = wyCopyText(p->getTokenName())) == nullptr) return 1;
    tokenText = restoredText;
    return 0;
  }

  // Appends r (none: nothing) to the open reduction's children.
  void append(WyReduction* r) {
    if (r == nullptr) return;
    if (openLast == nullptr) {
      open->addChild(r);
    } else {
      openLast->setNextSibling(r);
      r->setPrevSibling(openLast);
      r->setParent(open);
    }
    openLast = r;
  }

  // The transition for the current token, or null; the goal may end only
  // at the end of the text.
  WyStateTransition* choose(short alternative) const {
    WyStateTransition* t = nullptr;
    if (state == nullptr || state->nextState(tokenNumber, tokenText, &t, alternative) != 0) return nullptr;
    WyParseStackNode* below = nullptr;
    // getNextNode returns 1 on the bottom entry, which is the goal's. When the accepting state is
    // reached stack is already null, so it may be looked at for a pop only.
    if (t->getAction() == wyActionPop && stack->getNextNode(&below) != 0 && tokenNumber != kWyLexEnd) return nullptr;
    return t;
  }

  // 1 when an outstanding position of this instance stands at exactly this
  // place: reaching it again went round a loop that consumes nothing, and
  // its alternatives are being tried already.
  bool sameAsOutstanding(const WyToken* token, short index, const WyScanner* literal) const {
    // Positions of the current instance lie together at the head of the list, since a pop removes
    // those of an inner instance first.
    for (WyBacktrackPosition* p = positions; p && p->getParseStackNode() == stack; p->getNextPosition(&p)) {
      const WyToken* t = p->getToken();
      bool sameToken = (t == nullptr && token == nullptr) ||
                       (t && token && t->position == token->position && t->kind == token->kind);
      if (!sameToken) return false;  // positions of one instance run in text order
      if (p->getParseState() == state && p->getTokenIndex() == index && p->getReduction() == open &&
          (p->getLiteralScanner() != nullptr) == (literal != nullptr))
        return true;
    }
    return false;
  }

  WyLexer* lexer = nullptr;
  WyParseState* start = nullptr;
  // The top entry is the production instance being parsed, the bottom one the goal.
  WyParseStackNode* stack = nullptr;
  // Collects the children of the top entry's production.
  WyReduction* open = nullptr;
  WyReduction* openLast = nullptr;  // last child of open, when it has any
  // Choices not settled yet, newest first; no nodes are built while there are any.
  WyBacktrackPosition* positions = nullptr;
  WyParseState* state = nullptr;
  short tokenNumber = 0;
  // Points at the lexer's text, or at restoredText after a restore.
  const char* tokenText = nullptr;
  char* restoredText = nullptr;
};

}  // namespace

WyParser::~WyParser() {
  // The grammar goes before the keyword list it refers to.
  delete grammar_;
  delete keywords_;
  ramFreeC(validFirst_);
  ramFreeC(validMiddle_);
  ramFreeC(validChars_);
}

// Takes over both objects whatever the outcome. The former pair is released at once, so a failed
// init leaves no grammar and parse then returns 1.
int WyParser::adopt(WyKeywordList* keywords, WyGrammar* grammar) {
  delete grammar_;
  delete keywords_;
  grammar_ = grammar;
  keywords_ = keywords;
  compiled_ = grammar && grammar->isCompiled() ? 1 : 0;
  if (compiled_ && keywords_) return 0;
  // The grammar refers to the keyword list: both go.
  delete grammar_;
  delete keywords_;
  grammar_ = nullptr;
  keywords_ = nullptr;
  compiled_ = 0;
  return 1;
}

int WyParser::init(const uchar* grammarText, const uchar* keywordTable, wyCPType type) {
  WyKeywordList* keywords = new WyKeywordList;
  if (keywords && keywords->init(keywordTable) != 0) {
    delete keywords;
    keywords = nullptr;
  }
  // Without a keyword list the grammar stays null, which adopt turns into the failure result.
  WyGrammar* grammar = keywords ? new WyGrammar(grammarText, keywords, type) : nullptr;
  return adopt(keywords, grammar);
}

int WyParser::init(const resourceElement* lines, ushort lineCount, const resourceElement* keywordArray,
                   ushort keywordCount, wyCPType type) {
  uchar* table = wyPackResourceElements(keywordArray, keywordCount);
  WyKeywordList* keywords = table ? new WyKeywordList : nullptr;
  if (keywords && keywords->init(table) != 0) {
    delete keywords;
    keywords = nullptr;
  }
  // The keyword list has made its own copy by now.
  ramFreeC(table);
  WyGrammar* grammar = keywords ? new WyGrammar(lines, lineCount, keywords, type) : nullptr;
  return adopt(keywords, grammar);
}

// Kept here because each parse makes a new lexer; quoteOption_ tells parse that there is something
// to pass on.
void WyParser::setLiteralQuoteChars(ushort first, ushort second, ushort third) {
  quoteChars_[0] = first;
  quoteChars_[1] = second;
  quoteChars_[2] = third;
  quoteOption_ = 1;
}

int WyParser::changeGoal(const char* name) { return grammar_ ? grammar_->changeGoal(name) : 1; }

// Takes over children even on failure, when they are released. On a null result parse goes on and
// the parent just gets no child for this production.
WyReduction* WyParser::ReductProc(short production, WyReduction* children) {
  WyReduction* r = new WyReduction(production, nullptr);
  if (r == nullptr) {
    for (WyReduction* c = children; c;) {
      WyReduction* next = nullptr;
      c->getNextSibling(&next);
      // The sibling before c is already gone, so the link to it is cleared before c is deleted.
      c->setPrevSibling(nullptr);
      delete c;
      c = next;
    }
    return nullptr;
  }
  r->setChild(children);
  // Until now the children belonged to the open reduction they were collected in, which parse
  // deletes.
  for (WyReduction* c = children; c; c->getNextSibling(&c)) c->setParent(r);
  return r;
}

// A nonzero result ends the walk in parseFailed, so with this version only the outermost entry is
// reported.
int WyParser::FailProc(short, const char*, short, const char*, const WyStateTransition*) { return 1; }

// Calls FailProc for the unfinished productions, starting at the bottom entry or, given a
// position, at the entry just above that position's node. A position whose node is the top entry
// leaves nothing to report.
int WyParser::parseFailed(short tokenNumber, const char* tokenText, WyParseStackNode* top,
                          WyBacktrackPosition* position, const WyStateTransition* expected) {
  if (top == nullptr) return 0;
  WyParseStackNode* first = position ? top->getNodeBefore(position->getParseStackNode()) : top->getNodeBefore(nullptr);
  if (first == nullptr) return 0;
  WyProduction* goal = nullptr;
  if (grammar_) grammar_->getParseTable(&goal);
  // Outermost first: `first` lies `depth` entries below the top.
  int depth = 0;
  WyParseStackNode* e = top;
  while (e && e != first) {
    e->getNextNode(&e);
    ++depth;
  }
  if (e == nullptr) return 0;
  // Links run downwards only, so each entry is reached by counting from the top. With three
  // entries depth is 2, and i takes 2 for the bottom one, then 1, then 0 for the top.
  for (int i = depth; i >= 0; --i) {
    e = top;
    for (int j = 0; j < i; ++j) e->getNextNode(&e);
    const char* name = goal ? goal->numberToName(e->getReduction()) : nullptr;
    int rc = FailProc(tokenNumber, tokenText, e->getReduction(), name, expected);
    if (rc != 0) return rc;
  }
  return 0;
}

// *tree is written in two cases: null when there is no compiled grammar, and the finished tree on
// accept. Other failures return 1 and leave it untouched. run releases the working state on every
// return.
int WyParser::parse(const char* text, WyReduction** tree, wyCPType type) {
  if (!compiled_ || grammar_ == nullptr) {
    *tree = nullptr;
    return 1;
  }
  WyProduction* goal = nullptr;
  ParseRun run;
  if (grammar_->getParseTable(&goal) != 0 || goal->getParseTop(&run.state) != 0) return 1;

  // A state outside the grammar whose default accepts. The goal's stack entry returns to it, so
  // popping the goal leads to the accept.
  run.start = new WyParseState;
  if (run.start == nullptr) return 1;
  WyStateTransition* accept = new WyStateTransition;
  if (accept == nullptr) return 1;
  accept->setAction(wyActionAccept);
  run.start->setOthersState(accept);
  run.stack = new WyParseStackNode(run.start, goal->getNumber(), nullptr);
  run.open = new WyReduction;
  run.lexer = new WyLexer(text ? text : "", type, keywords_);
  if (run.stack == nullptr || run.open == nullptr || run.lexer == nullptr || run.lexer->getScanner() == nullptr)
    return 1;
  if (quoteOption_) run.lexer->setLiteralQuoteChars(quoteChars_[0], quoteChars_[1], quoteChars_[2]);
  if ((validFirst_ || validMiddle_ || validChars_) &&
      run.lexer->setValidChars(validFirst_, validMiddle_, validChars_) != 0)
    return 1;
  // The first lookahead is read after the quote and word characters are set, because they decide
  // how it is cut.
  if (run.lexer->nextToken(&run.tokenNumber, &run.tokenText) != 0) return 1;

  short alternative = 0;
  bool rewind = false;
  for (;;) {
    // Set when this round must not record a position: a choice is being resumed, or the lexer has
    // moved since the choice.
    bool restored = false;
    if (rewind) {
      // The instance of the last outstanding choice completed: parse its
      // stretch again with the alternative that got there, building the tree.
      restored = true;
      if (run.restore(run.positions) != 0) return 1;
      // Read before dropHead releases the position. The list is then empty, so the walk from here
      // on builds nodes.
      alternative = run.positions->getAlternative();
      run.dropHead();
    }
    WyStateTransition* t = run.choose(alternative);
    if (t == nullptr) {
      if (run.positions == nullptr) {
        parseFailed(run.tokenNumber, run.tokenText, run.stack, nullptr, run.state ? run.state->getTransitionList() : nullptr);
        return 1;
      }
      restored = true;
      // Goes back choice by choice. A position with no alternative left is dropped; one that
      // yields a transition stays recorded for the next dead end.
      for (;;) {
        WyBacktrackPosition* p = run.positions;
        if (run.restore(p) != 0) return 1;
        p->setAlternative(static_cast<short>(p->getAlternative() + 1));
        if ((t = run.choose(p->getAlternative())) != nullptr) break;
        run.dropHead();
        if (run.positions == nullptr) {
          // The failure is reported from the oldest choice, where the last restore left token,
          // stack and state.
          parseFailed(run.tokenNumber, run.tokenText, run.stack, nullptr, run.state ? run.state->getTransitionList() : nullptr);
          return 1;
        }
      }
    }
    alternative = 0;
    if (t->getTokenType() == kWyLexLiteralContents) {
      if (!run.lexer->tokenIsLiteral()) return 1;
      // getLiteralContents reads to the literal's end, so a position taken afterwards would not be
      // the place where the choice was made.
      restored = true;
      if (run.lexer->getLiteralContents(&run.tokenText) != 0) return 1;
      run.tokenNumber = kWyLexLiteralContents;
    }
    if (!restored && t->getDuplicate()) {
      WyToken* token = nullptr;
      WyScanner* literal = nullptr;
      short index = 0;
      WyToken* literalToken = new WyToken(type);
      if (literalToken == nullptr || run.lexer->getPosition(&token, &index, &literal, literalToken) != 0) {
        delete literalToken;
        return 1;
      }
      if (run.sameAsOutstanding(token, index, literal)) {
        delete token;
        delete literal;
        delete literalToken;
      } else {
        WyBacktrackPosition* p = new WyBacktrackPosition(token, index, literal, literalToken, run.stack, run.state,
                                                         run.open, run.tokenNumber, run.tokenText);
        if (p == nullptr) {
          delete token;
          delete literal;
          delete literalToken;
          return 1;
        }
        // From here on run owns p, and p the three objects given to it, so the return below has
        // nothing to release itself.
        p->setNextPosition(run.positions);
        run.positions = p;
        if (run.tokenText && p->getTokenName() == nullptr) return 1;
      }
    }
    rewind = false;
    WyParseState* next = nullptr;
    t->getNextParseState(&next);
    switch (t->getAction()) {
      case wyActionConsume: {
        // With a choice outstanding this stretch is walked again later, so no leaf is made. The
        // leaf has to come before nextToken, which replaces the lexer's text.
        if (run.positions == nullptr) {
          WyReduction* leaf = new WyReduction(run.tokenNumber, run.tokenText);
          if (leaf == nullptr || (run.tokenText && leaf->getString() == nullptr)) {
            delete leaf;
            return 1;
          }
          run.append(leaf);
        }
        if (run.lexer->nextToken(&run.tokenNumber, &run.tokenText) != 0 || next == nullptr) return 1;
        run.state = next;
        break;
      }
      case wyActionPush: {
        WyParseState* ret = nullptr;
        if (t->getPushState(&ret) != 0 || next == nullptr) return 1;
        WyReduction* fresh = new WyReduction;
        if (fresh == nullptr) return 1;
        // The entry takes over the open reduction and remembers its last child, while the new
        // production collects into a fresh one.
        WyParseStackNode* entry = new WyParseStackNode(ret, t->getProductionNumber(), run.open);
        if (entry == nullptr) {
          delete fresh;
          return 1;
        }
        entry->setNextNode(run.stack);
        entry->setPartialLast(run.openLast);
        run.stack = entry;
        run.open = fresh;
        run.openLast = nullptr;
        run.state = next;
        break;
      }
      case wyActionPop: {
        WyParseStackNode* e = run.stack;
        // Settle every choice made inside this instance, newest first; the
        // last outstanding one is parsed again.
        while (run.positions && run.positions->getParseStackNode() == e) {
          WyBacktrackPosition* older = nullptr;
          run.positions->getNextPosition(&older);
          // With two choices in this instance and none outside it, the newer is dropped and the
          // older starts the rewind. With another one outside, both are dropped and the pop goes
          // through, because the outer choice will have this stretch walked again.
          if (older == nullptr) {
            rewind = true;
            break;
          }
          run.dropHead();
        }
        // The entry stays on the stack, since restore has to find it as the position's node.
        if (rewind) break;
        WyReduction* children = nullptr;
        run.open->getChild(&children);
        // Detached so that deleting the open reduction below does not take them along.
        run.open->setChild(nullptr);
        WyReduction* r = nullptr;
        if (run.positions == nullptr) {
          // No choice is outstanding here, so backtracking cannot undo this reduction and
          // ReductProc runs once for it.
          r = ReductProc(e->getReduction(), children);
        } else {
          for (WyReduction* c = children; c;) {
            WyReduction* n = nullptr;
            c->getNextSibling(&n);
            c->setPrevSibling(nullptr);
            delete c;
            c = n;
          }
        }
        e->getNextNode(&run.stack);
        // Cut loose first, because deleting an entry releases those below it.
        e->setNextNode(nullptr);
        e->getParseState(&run.state);
        delete run.open;
        run.open = nullptr;
        run.openLast = nullptr;
        if (run.stack) {
          WyReduction* partial = nullptr;
          e->getPartialReduction(&partial);
          // The reduction passes back to run.open, so the entry must not release it.
          e->setPartialReduction(nullptr);
          if (partial == nullptr) {
            delete e;
            delete r;
            return 1;
          }
          run.open = partial;
          run.openLast = e->getPartialLast();
          delete e;
          // r is null when nothing was built for this production; append then adds nothing.
          run.append(r);
        } else {
          delete e;
          // The goal is complete and the state is now the start state, so the next round accepts.
          run.open = r;
        }
        break;
      }
      case wyActionMove:
        if (next == nullptr) return 1;
        run.state = next;
        break;
      case wyActionAccept:
        *tree = run.open;
        // The tree is the caller's from here; clearing open keeps run from deleting it.
        run.open = nullptr;
        return 0;
    }
  }
}
