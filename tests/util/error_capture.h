// Installs a keep-all error list on the calling thread for one scope.
#pragma once

#include <string>
#include <vector>

#include "util/base/wy_error.h"

// Makes its own list the thread's current error list while it lives, so nested instances must end
// in reverse order, on the thread that built them.
struct ErrorCapture {
  ErrorCapture() { WyErrorKeeper::setErrorList(&list); }
  ~ErrorCapture() { WyErrorKeeper::giveUpErrorList(); }
  ErrorCapture(const ErrorCapture&) = delete;
  ErrorCapture& operator=(const ErrorCapture&) = delete;

  std::vector<unsigned long> numbers() const {
    std::vector<unsigned long> v;
    for (ulong i = 0; i < list.count; ++i) v.push_back(list.at(i)->number);
    return v;
  }
  ulong count() const { return list.count; }
  // An index past the last record gives null, which text() turns into an empty string.
  WyError* at(ulong i) const { return i < list.count ? list.at(i) : nullptr; }
  std::string text(ulong i) const { return at(i) ? at(i)->getErrorText() : std::string(); }

  WyErrorList list{nullptr, 1};
};
