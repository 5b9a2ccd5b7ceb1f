// An object that can sit in a singly linked list.
#pragma once

#include "util/base/wy_object.h"

class WyNode : public WyObject {
 public:
  WyNode* next = nullptr;
};
