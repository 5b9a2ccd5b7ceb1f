#include "util/text/wy_reduction.h"

#include <cstring>

#include "util/base/ram_alloc.h"

char* wyCopyText(const char* text, std::size_t length) {
  if (length >= 0x7FFFFFFF) {
    ramAddMemoryError();
    return nullptr;
  }
  char* copy = static_cast<char*>(ramAllocC(static_cast<int>(length + 1)));
  if (copy == nullptr) return nullptr;
  if (length) std::memcpy(copy, text, length);
  return copy;
}

char* wyCopyText(const char* text) { return wyCopyText(text, std::strlen(text)); }

int wyReplaceText(char** field, const char* text) {
  char* copy = nullptr;
  if (text && (copy = wyCopyText(text)) == nullptr) return 1;
  ramFreeC(*field);
  *field = copy;
  return 0;
}

WyReduction::WyReduction(short number, const char* text)
    : terminal_(number != 0 && number <= 999 ? 1 : 0), number_(number) {
  if (text) string_ = wyCopyText(text);
}

WyReduction::~WyReduction() {
  ramFreeC(string_);
  // The subtree goes without recursion, so that a tree as deep as a hostile
  // text can make it does not exhaust the stack: each node's children are
  // spliced in front of the work chain before the node is released.
  WyReduction* work = child_;
  child_ = nullptr;
  while (work) {
    WyReduction* n = work;
    work = n->next_;
    if (n->child_) {
      WyReduction* last = n->child_;
      while (last->next_) last = last->next_;
      last->next_ = work;
      work = n->child_;
      n->child_ = nullptr;
    }
    n->next_ = n->prev_ = nullptr;
    delete n;
  }
  if (next_) next_->prev_ = prev_;
  if (prev_) prev_->next_ = next_;
}

int WyReduction::getGoal(WyReduction** out) {
  WyReduction* r = this;
  while (r->parent_) r = r->parent_;
  *out = r;
  return 0;
}

int WyReduction::getNextReduction(WyReduction**) const { return 0; }

int WyReduction::addChild(WyReduction* r) {
  if (r == nullptr) return 0;
  r->parent_ = this;
  if (child_ == nullptr) {
    child_ = r;
    return 0;
  }
  WyReduction* last = child_;
  while (last->next_) last = last->next_;
  last->next_ = r;
  r->prev_ = last;
  return 0;
}

void WyReduction::setReductNumber(short number) {
  number_ = number;
  terminal_ = number <= 999 ? 1 : 0;
}
