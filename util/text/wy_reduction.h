// The node of a parse tree: a token of the input (terminal: token number
// and text) or a completed production (its number, no text, its
// right-hand side as children). The holder of the root owns the tree.
#pragma once

#include <cstddef>

#include "util/base/wy_object.h"

// A heap copy (ramAllocC) of `length` bytes of text plus a terminator;
// null after ramAddMemoryError. Shared by the grammar and parser units.
char* wyCopyText(const char* text, std::size_t length);
char* wyCopyText(const char* text);
// Replaces *field (ramAllocC) with a copy of text (null: no string); 1 with
// *field unchanged when the copy cannot be made.
int wyReplaceText(char** field, const char* text);

// Deletes the nodes that follow a node along its `link` member, one at a
// time, so that a long list does not recurse once per node through the
// destructors. Each node's link is cleared before it is deleted.
template <class T>
void wyDeleteChain(T* head, T* T::*link) {
  while (head) {
    T* next = head->*link;
    head->*link = nullptr;
    delete head;
    head = next;
  }
}

class WyReduction : public WyObject {
 public:
  WyReduction() = default;
  // Terminal when number is not 0 and at most 999; text copied (none: no
  // string).
  WyReduction(short number, const char* text);
  // Releases the string and every child, then joins the sibling links
  // around this node; the parent's child link is left alone.
  ~WyReduction() override;
  WyReduction(const WyReduction&) = delete;
  WyReduction& operator=(const WyReduction&) = delete;

  int setString(const char* text) { return wyReplaceText(&string_, text); }
  const char* getString() const { return string_; }

  int getChild(WyReduction** out) const { *out = child_; return 0; }
  int getNextSibling(WyReduction** out) const { *out = next_; return 0; }
  int getPrevSibling(WyReduction** out) const { *out = prev_; return 0; }
  int getParent(WyReduction** out) const { *out = parent_; return 0; }
  int getGoal(WyReduction** out);
  int getNextReduction(WyReduction** out) const;  // reserved: writes nothing

  int setChild(WyReduction* r) { child_ = r; return 0; }
  int setNextSibling(WyReduction* r) { next_ = r; return 0; }
  int setPrevSibling(WyReduction* r) { prev_ = r; return 0; }
  int setParent(WyReduction* r) { parent_ = r; return 0; }
  // Appends r after the last child; r's parent becomes this node.
  int addChild(WyReduction* r);

  int terminal() const { return terminal_; }
  void setTerminal(int flag) { terminal_ = flag; }
  short reductNumber() const { return number_; }
  // Terminal when number is at most 999 (0 included here).
  void setReductNumber(short number);

 private:
  int terminal_ = 0;
  short number_ = 0;
  char* string_ = nullptr;
  WyReduction* parent_ = nullptr;
  WyReduction* child_ = nullptr;
  WyReduction* next_ = nullptr;
  WyReduction* prev_ = nullptr;
};
