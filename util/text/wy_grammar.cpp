/*
 * Turns grammar lines into a linked list of productions that a parser can walk. Lines from an
 * array are first packed into one table; compile reads a table entry by entry, each through a
 * fresh lexer, and a recursive descent over the tokens builds element trees with separate links
 * for sequence, alternatives and group contents. Once the whole table is read, names are bound to
 * productions, then FIRST lists and parse states are made and the goal is looked up. Steps report
 * success as 0 and failure as 1.
 */
#include "util/text/wy_grammar.h"

#include <cstring>

#include "util/base/ram_alloc.h"
#include "util/text/wy_lexer.h"
#include "util/text/wy_reduction.h"

namespace {

// Token numbers of the grammar notation.
constexpr short kColon = 30, kEquals = 23, kBar = 24, kOpenBrace = 26, kOpenSquare = 27, kCloseBrace = 28,
                kCloseSquare = 29, kStar = 17, kPlus = 22, kBackslash = 25, kTilde = 8;

struct ReservedName {
  const char* name;
  short number;
};
// These names cannot name a production. Used as a term, they stand for a kind of token, so their
// elements carry a number but no text, and resolve leaves them alone.
const ReservedName kReserved[] = {
    {"alphanum", kWyLexWord}, {"number", kWyLexNumber}, {"literal-contents", kWyLexLiteralContents},
    {"literal-quote-char", kWyLexQuote}};

// Tells whether a token can belong to a run of terms. kStar and kPlus are not excluded: a star
// that does not directly follow a closing brace is a terminal.
bool isLegalTerm(short n) {
  return n != kWyLexEnd && n != kWyLexUnterminated && n != kBar && n != kOpenBrace && n != kOpenSquare &&
         n != kCloseBrace && n != kCloseSquare;
}

WyBNFElement* newElement(short number, const char* text, int literal) {
  WyBNFElement* e = new WyBNFElement;
  if (e == nullptr) return nullptr;
  if (text && e->setTokenString(text) != 0) {
    delete e;
    return nullptr;
  }
  e->setTokenType(number);
  e->setLiteral(literal);
  return e;
}

void appendSequence(WyBNFElement** head, WyBNFElement* e) {
  if (*head)
    (*head)->addToSequentialEnd(e);
  else
    *head = e;
}

}  // namespace

// The first pass adds up the size, the second writes. One entry with the text ab takes 2 + 1 + 2 =
// 5 bytes, and the closing zero makes 6. A null text is packed as an empty one, at which compGoal
// stops, so entries after it are not compiled.
uchar* wyPackResourceElements(const resourceElement* elements, ushort count) {
  // Counted wide: a 16-bit sum would wrap and undersize the block.
  unsigned long size = static_cast<unsigned long>(count) * 3 + 1;
  for (ushort i = 0; i < count; ++i) size += std::strlen(elements[i].text ? elements[i].text : "");
  if (size >= 65536) return nullptr;
  uchar* table = static_cast<uchar*>(ramAllocC(static_cast<int>(size)));
  if (table == nullptr) return nullptr;
  uchar* p = table;
  for (ushort i = 0; i < count; ++i) {
    const char* text = elements[i].text ? elements[i].text : "";
    std::size_t n = std::strlen(text);
    std::memcpy(p, text, n);
    p += n;
    *p++ = 0;
    std::memcpy(p, &elements[i].number, sizeof(short));
    p += sizeof(short);
  }
  *p = 0;
  return table;
}

// -------------------------------------------------------------- WyTokenNode

WyTokenNode::WyTokenNode(short number, const char* text) : number_(number) {
  if (text) text_ = wyCopyText(text);
}

WyTokenNode::~WyTokenNode() {
  ramFreeC(text_);
  wyDeleteChain(next_, &WyTokenNode::next_);
}

// Entries are told apart by number alone, so the text first stored for a number stays. New ones go
// in behind the head: adding 6 and then 7 to 5 gives 5, 7, 6.
int WyTokenNode::addToList(short number, const char* text) {
  for (WyTokenNode* n = this; n; n = n->next_)
    if (n->number_ == number) return 0;
  WyTokenNode* node = new WyTokenNode(number, text);
  if (node == nullptr) return 1;
  if (text && node->text_ == nullptr) {
    delete node;
    return 1;
  }
  node->next_ = next_;
  next_ = node;
  return 0;
}

int WyTokenNode::addToList(const WyTokenNode* list) {
  for (const WyTokenNode* n = list; n; n = n->next_)
    if (addToList(n->number_, n->text_) != 0) return 1;
  return 0;
}

int WyTokenNode::nextNode(WyTokenNode** out) const {
  *out = next_;
  return next_ ? 0 : 1;
}

// The order behind the head is reversed by addToList: 5, 7, 6 is copied as 5, 6, 7.
WyTokenNode* WyTokenNode::copyOf(const WyTokenNode* list) {
  if (list == nullptr) return nullptr;
  WyTokenNode* head = new WyTokenNode(list->number_, list->text_);
  if (head == nullptr) return nullptr;
  if ((list->text_ && head->text_ == nullptr) || head->addToList(list->next_) != 0) {
    delete head;
    return nullptr;
  }
  return head;
}

// ------------------------------------------------------------- WyBNFElement

WyBNFElement::~WyBNFElement() {
  ramFreeC(text_);
  // Alternatives, contents and followers are owned. The back links and nonTerminal_ are borrowed:
  // the production belongs to the grammar's list and must not be deleted from here.
  delete nextAlt_;
  delete contains_;
  wyDeleteChain(nextSeq_, &WyBNFElement::nextSeq_);
}

int WyBNFElement::getTokenString(char* buffer) const {
  if (text_ == nullptr) return 1;
  std::strcpy(buffer, text_);
  return 0;
}

// The link is stored even when it is null, with 1 returned. Loops that pass their own cursor as
// out, as resolve does with getNextSequential, rely on that null to end.
#define WY_LINK_GETTER(name, member, Type)      \
  int WyBNFElement::name(Type** out) const {   \
    *out = member;                              \
    return member ? 0 : 1;                      \
  }
WY_LINK_GETTER(getPrevAlternation, prevAlt_, WyBNFElement)
WY_LINK_GETTER(getNextAlternation, nextAlt_, WyBNFElement)
WY_LINK_GETTER(getPrevSequential, prevSeq_, WyBNFElement)
WY_LINK_GETTER(getNextSequential, nextSeq_, WyBNFElement)
WY_LINK_GETTER(getContains, contains_, WyBNFElement)
WY_LINK_GETTER(getContainedBy, containedBy_, WyBNFElement)
WY_LINK_GETTER(getNonTerminal, nonTerminal_, WyProduction)
#undef WY_LINK_GETTER

int WyBNFElement::setTokenString(const char* text) { return wyReplaceText(&text_, text); }

void WyBNFElement::addToSequentialEnd(WyBNFElement* e) {
  if (e == nullptr) return;
  WyBNFElement* last = this;
  while (last->nextSeq_) last = last->nextSeq_;
  last->nextSeq_ = e;
  e->prevSeq_ = last;
}

void WyBNFElement::addToAlternationEnd(WyBNFElement* e) {
  if (e == nullptr) return;
  WyBNFElement* last = this;
  while (last->nextAlt_) last = last->nextAlt_;
  last->nextAlt_ = e;
  e->prevAlt_ = last;
}

// ------------------------------------------------------------- WyProduction

WyProduction::WyProduction() { top_ = new WyParseState; }

WyProduction::~WyProduction() {
  ramFreeC(name_);
  delete compiled_;
  delete first_;
  delete top_;
  wyDeleteChain(next_, &WyProduction::next_);
}

int WyProduction::setName(const char* text) { return wyReplaceText(&name_, text ? text : ""); }

int WyProduction::getCompiledProduction(WyBNFElement** out) const {
  *out = compiled_;
  return compiled_ ? 0 : 1;
}

int WyProduction::getFirstList(WyTokenNode** out) const {
  *out = first_;
  return first_ ? 0 : 1;
}

int WyProduction::getNextProduction(WyProduction** out) const {
  *out = next_;
  return next_ ? 0 : 1;
}

int WyProduction::getParseTop(WyParseState** out) const {
  *out = top_;
  return top_ ? 0 : 1;
}

void WyProduction::addToEnd(WyProduction* p) {
  WyProduction* last = this;
  while (last->next_) last = last->next_;
  last->next_ = p;
}

// Collects the tokens the production can begin with, working out other productions on the way.
// With a ::= b and b ::= a, a starts b, b finds a still flagged, and both fail.
int WyProduction::calculateFirst() {
  // Met again while its own FIRST list is being worked out: the production
  // can begin with itself, which a top-down parse cannot walk.
  if (computingFirst_) return 1;
  computingFirst_ = 1;
  int rc = compiled_ ? addFirstOfElement(compiled_) : 1;
  computingFirst_ = 0;
  if (rc != 0 || first_ == nullptr) {
    // A partial list must not stay: addFirstOfElement takes a list that is not null as finished.
    delete first_;
    first_ = nullptr;
    return 1;
  }
  return 0;
}

int WyProduction::addFirstEntry(short number, const char* text) {
  if (first_) return first_->addToList(number, text);
  first_ = new WyTokenNode(number, text);
  if (first_ == nullptr) return 1;
  if (text && first_->getTokenStringPtr() == nullptr) {
    delete first_;
    first_ = nullptr;
    return 1;
  }
  return 0;
}

// Adds what e can begin with, then goes on to its next alternative. A group adds its contents and,
// if it can be left out, what follows it: [ a ] b | c yields the tokens of a, b and c, while { a
// }+ b yields just those of a.
int WyProduction::addFirstOfElement(WyBNFElement* e) {
  WyProduction* p = nullptr;
  WyBNFElement* link = nullptr;
  if (e->getNonTerminal(&p) == 0) {
    if (p->computingFirst_) return 1;  // left recursion
    if (p->first_ == nullptr && p->calculateFirst() != 0) return 1;
    if (first_ == nullptr) {
      if ((first_ = WyTokenNode::copyOf(p->first_)) == nullptr) return 1;
    } else if (first_->addToList(p->first_) != 0) {
      return 1;
    }
  } else if (e->getBracket() != wyBracketNone) {
    if (e->getContains(&link) == 0 && addFirstOfElement(link) != 0) return 1;
    // Square brackets and a star allow zero occurrences; after plain braces or a plus the next
    // element is not looked at.
    bool skippable = e->getBracket() == wyBracketSquare || e->getClosure() == wyClosureStar;
    if (skippable && e->getNextSequential(&link) == 0 && addFirstOfElement(link) != 0) return 1;
  } else if (addFirstEntry(e->getTokenType(), e->getTokenStringPtr()) != 0) {
    return 1;
  }
  if (e->getNextAlternation(&link) == 0) return addFirstOfElement(link);
  return 0;
}

int WyProduction::createParseStates() {
  if (top_ == nullptr || compiled_ == nullptr) return 1;
  return top_->processTopLevel(compiled_, nullptr, top_, 1, 0);
}

const char* WyProduction::numberToName(short n) const {
  for (const WyProduction* p = this; p; p = p->next_)
    if (p->number_ == n) return p->name_;
  return nullptr;
}

// ---------------------------------------------------------------- WyGrammar

WyGrammar::WyGrammar(const uchar* text, WyKeywordList* keywords, wyCPType type) : cpType_(type), keywords_(keywords) {
  compiled_ = compile(text) == 0 ? 1 : 0;
}

WyGrammar::WyGrammar(const resourceElement* lines, ushort count, WyKeywordList* keywords, wyCPType type)
    : cpType_(type), keywords_(keywords) {
  uchar* table = wyPackResourceElements(lines, count);
  compiled_ = table && compile(table) == 0 ? 1 : 0;
  // The table can go at once: the lexers that read it are deleted, and the productions hold copies
  // of its texts.
  ramFreeC(table);
}

WyGrammar::~WyGrammar() {
  delete productions_;
  ramFreeC(goalName_);
}

// The lexers share the caller's keyword list, so case counts while grammar lines are read, where
// lower-case words are production names. Afterwards the setting becomes 0, whatever it was before.
int WyGrammar::compile(const uchar* text) {
  if (keywords_) keywords_->setCaseSensitiveCompare(1);
  if (compGoal(text) != 0) return 1;
  if (keywords_) keywords_->setCaseSensitiveCompare(0);
  return createParseTree();
}

int WyGrammar::getParseTable(WyProduction** out) const {
  *out = goal_;
  return goal_ ? 0 : 1;
}

// The name is stored before the lookup. Given ahead of compile, it makes this call return 1 but is
// the goal createParseTree then looks for. goal_ changes only when the production is found.
int WyGrammar::changeGoal(const char* name) {
  if (wyReplaceText(&goalName_, name ? name : "")) return 1;
  WyProduction* p = nullptr;
  if (findGoal(&p) != 0) return 1;
  goal_ = p;
  return 0;
}

int WyGrammar::findGoal(WyProduction** out) const {
  return getNonTerminalProduction(goalName_ ? goalName_ : "goal", out);
}

// Case counts, and the first match wins when two productions share a name.
int WyGrammar::getNonTerminalProduction(const char* name, WyProduction** out) const {
  for (WyProduction* p = productions_; p; p->getNextProduction(&p)) {
    const char* n = nullptr;
    p->getName(&n);
    if (n && std::strcmp(n, name) == 0) {
      *out = p;
      return 0;
    }
  }
  *out = nullptr;
  return 1;
}

// Walks the packed entries. For the text ab, n is 2, the number sits at offset 3 and the next
// entry at 5, hence the step of n + 3. An empty first text is a failure, an empty later one the
// end.
int WyGrammar::compGoal(const uchar* text) {
  if (text == nullptr || *text == 0) return 1;
  for (const uchar* entry = text; *entry;) {
    std::size_t n = std::strlen(reinterpret_cast<const char*>(entry));
    short number = 0;
    std::memcpy(&number, entry + n + 1, sizeof(short));
    WyLexer* lexer = new WyLexer(reinterpret_cast<const char*>(entry), cpType_, keywords_);
    if (lexer == nullptr) return 1;
    lexer->setLiteralQuoteChars(0, 0, 0);
    WyProduction* p = nullptr;
    int rc = compReduct(*lexer, &p);
    delete lexer;
    if (rc != 0) return 1;
    p->setNumber(number);
    if (productions_)
      productions_->addToEnd(p);
    else
      productions_ = p;
    entry += n + 3;
  }
  // Names are bound only after the last entry, so a line may use a production defined further
  // down.
  return resolveNonTerminals();
}

// Builds one production from one line. Each round reads an alternative and the token after it,
// which must be a bar or the end, so a stray closing bracket fails. Alternatives are hung on p at
// once, and deleting p releases them.
int WyGrammar::compReduct(WyLexer& lexer, WyProduction** out) {
  WyProduction* p = new WyProduction;
  if (p == nullptr) return 1;
  char* name = nullptr;
  short number = 0;
  int rc = compReductName(lexer, &name, &number);
  if (rc == 0 && name == nullptr) rc = 1;  // a reserved name
  if (rc == 0) rc = p->setName(name);
  ramFreeC(name);
  if (rc == 0) rc = compValidateToken(lexer, kColon) || compValidateToken(lexer, kColon) ||
                    compValidateToken(lexer, kEquals);
  WyBNFElement* last = nullptr;
  while (rc == 0) {
    WyBNFElement* alt = nullptr;
    if (compReductElement(lexer, &alt) != 0) {
      rc = 1;
      break;
    }
    if (last)
      last->setNextAlternation(alt);
    else
      p->setCompiledProduction(alt);
    last = alt;
    short n = 0;
    const char* t = nullptr;
    if (lexer.nextToken(&n, &t) != 0 || (n != kBar && n != kWyLexEnd)) rc = 1;
    if (n == kWyLexEnd) break;
  }
  if (rc != 0) {
    delete p;
    return 1;
  }
  *out = p;
  return 0;
}

bool WyGrammar::isLowercaseName(const char* word) const {
  if (word == nullptr || *word == 0) return false;
  for (const char* c = word; *c; ++c)
    if (!((*c >= 'a' && *c <= 'z') || *c == '-')) return false;
  return true;
}

// Reads one word, with hyphens allowed inside it. A reserved word gives its number and a null
// name; another gives kWyLexWord and a copy that the caller frees.
int WyGrammar::compReductName(WyLexer& lexer, char** name, short* number) {
  *name = nullptr;
  WyScanner* s = lexer.getScanner();
  if (s == nullptr || s->validMiddleChars.concat(static_cast<uchar>('-')) != 0) return 1;
  short n = 0;
  const char* t = nullptr;
  int rc = lexer.nextToken(&n, &t);
  // Reset before the result is checked, so that a failed read does not leave the hyphen allowed in
  // words either.
  s->validFirstChars.length = 0;
  s->validMiddleChars.length = 0;
  if (rc != 0 || n != kWyLexWord || !isLowercaseName(t)) return 1;
  for (const ReservedName& r : kReserved)
    if (std::strcmp(t, r.name) == 0) {
      *number = r.number;
      return 0;
    }
  *number = kWyLexWord;
  *name = wyCopyText(t);
  return *name ? 0 : 1;
}

int WyGrammar::compValidateToken(WyLexer& lexer, short expected) {
  short n = 0;
  const char* t = nullptr;
  return lexer.nextToken(&n, &t) == 0 && n == expected ? 0 : 1;
}

// Reads one sequence of groups and terms up to the end, a bar or a closing bracket, which is put
// back for the caller. An empty alternative or group fails, as compReductTerm needs at least one
// term. Each round starts with its first token already in n.
int WyGrammar::compReductElement(WyLexer& lexer, WyBNFElement** out) {
  WyBNFElement* head = nullptr;
  short n = 0;
  const char* t = nullptr;
  if (lexer.nextToken(&n, &t) != 0) return 1;
  for (;;) {
    if (n == kOpenBrace || n == kOpenSquare) {
      WyBNFElement* group = newElement(0, nullptr, 0);
      if (group == nullptr) break;
      // Joined to the sequence before its contents are read, so that deleting head on failure
      // releases it too.
      appendSequence(&head, group);
      group->setBracket(n == kOpenBrace ? wyBracketBrace : wyBracketSquare);
      WyBNFElement* contents = nullptr;
      if (compBraceContents(lexer, &contents) != 0) break;
      group->setContains(contents);
      short close = n == kOpenBrace ? kCloseBrace : kCloseSquare;
      if (lexer.nextToken(&n, &t) != 0 || n != close) break;
      // Only braces take a closure; a star after a closing square bracket is read as a terminal in
      // the next round.
      if (close == kCloseBrace) {
        if (lexer.nextToken(&n, &t) != 0) break;
        if (n == kStar)
          group->setClosure(wyClosureStar);
        else if (n == kPlus)
          group->setClosure(wyClosurePlus);
        else
          lexer.backup();
      }
    } else {
      lexer.backup();
      WyBNFElement* run = nullptr;
      if (compReductTerm(lexer, &run) != 0) break;
      appendSequence(&head, run);
    }
    if (lexer.nextToken(&n, &t) != 0) break;
    if (n == kWyLexEnd || n == kBar || n == kCloseBrace || n == kCloseSquare) {
      lexer.backup();
      *out = head;
      return 0;
    }
  }
  delete head;
  return 1;
}

// Stops at the first token that is not a bar and puts it back. The caller checks that it is the
// matching bracket, so { a | b ] fails there.
int WyGrammar::compBraceContents(WyLexer& lexer, WyBNFElement** out) {
  WyBNFElement* first = nullptr;
  if (compReductElement(lexer, &first) != 0) return 1;
  for (;;) {
    short n = 0;
    const char* t = nullptr;
    if (lexer.nextToken(&n, &t) != 0) break;
    if (n != kBar) {
      lexer.backup();
      *out = first;
      return 0;
    }
    WyBNFElement* alt = nullptr;
    if (compReductElement(lexer, &alt) != 0) break;
    first->addToAlternationEnd(alt);
  }
  delete first;
  return 1;
}

// Collects terms until a token that cannot be one, and puts that token back. Leaving the loop
// while n is still a legal term tells the test behind it that something failed.
int WyGrammar::compReductTerm(WyLexer& lexer, WyBNFElement** out) {
  WyBNFElement* head = nullptr;
  short n = 0;
  const char* t = nullptr;
  if (lexer.nextToken(&n, &t) != 0 || !isLegalTerm(n)) return 1;
  while (isLegalTerm(n)) {
    WyBNFElement* e = nullptr;
    // A plain word must start in lower case. Another one is refused, but can be written after a
    // tilde.
    if (n == kWyLexWord) {
      // A name, read again whole so that hyphens belong to it.
      if (!(t[0] >= 'a' && t[0] <= 'z')) break;
      lexer.backup();
      char* name = nullptr;
      short number = 0;
      if (compReductName(lexer, &name, &number) != 0) break;
      e = newElement(number, name, 0);
      ramFreeC(name);
    } else if (n == kBackslash || n == kTilde) {
      // A backslash takes the next token as it stands, so \| is a terminal bar, not a separator. A
      // tilde makes the next token a word with that text, marked literal so that resolve does not
      // look for a production of that name.
      bool literal = n == kTilde;
      if (lexer.nextToken(&n, &t) != 0) break;
      e = newElement(literal ? static_cast<short>(kWyLexWord) : n, t, literal ? 1 : 0);
    } else {
      e = newElement(n, t, 0);
    }
    if (e == nullptr) break;
    appendSequence(&head, e);
    if (lexer.nextToken(&n, &t) != 0) {
      // Replaces whatever the failed read left in n, so that a bracket number there cannot pass
      // for the end of the run.
      n = -1;
      break;
    }
  }
  if (isLegalTerm(n) || head == nullptr) {  // stopped on a fault, not on a token that ends the run
    delete head;
    return 1;
  }
  lexer.backup();
  *out = head;
  return 0;
}

// Follows the sequence in a loop, group contents and alternatives by recursion. A name that no
// production bears is a failure, which makes the whole compile fail.
int WyGrammar::resolve(WyBNFElement* e) {
  for (; e; e->getNextSequential(&e)) {
    if (e->getTokenType() == kWyLexWord && e->getTokenStringPtr() && !e->getLiteral()) {
      const char* name = e->getTokenStringPtr();
      if (name[0] >= 'a' && name[0] <= 'z') {
        WyProduction* p = nullptr;
        if (getNonTerminalProduction(name, &p) != 0) return 1;
        e->setNonTerminal(p);
      }
    }
    WyBNFElement* link = nullptr;
    if (e->getContains(&link) == 0 && resolve(link) != 0) return 1;
    if (e->getNextAlternation(&link) == 0 && resolve(link) != 0) return 1;
  }
  return 0;
}

int WyGrammar::resolveNonTerminals() {
  for (WyProduction* p = productions_; p; p->getNextProduction(&p)) {
    WyBNFElement* e = nullptr;
    if (p->getCompiledProduction(&e) == 0 && resolve(e) != 0) return 1;
  }
  return 0;
}

// All FIRST lists are complete before the first parse state is made. calculateFirst also fills the
// lists of productions it passes through, hence the null test: with goal ::= expr, expr is done
// before the loop reaches it. Without a goal production the compile fails.
int WyGrammar::createParseTree() {
  for (WyProduction* p = productions_; p; p->getNextProduction(&p))
    if (p->firstListIsNull() && p->calculateFirst() != 0) return 1;
  for (WyProduction* p = productions_; p; p->getNextProduction(&p))
    if (p->createParseStates() != 0) return 1;
  WyProduction* goal = nullptr;
  if (findGoal(&goal) != 0) return 1;
  goal_ = goal;
  return 0;
}
