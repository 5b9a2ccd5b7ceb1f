// A cursor that rewrites a string in place: output is written at the
// front of the target's own buffer while the unread input (the slice this
// object is) lies further back. The gap between them is free room; a
// write larger than the gap moves the unread input back by the write's
// length plus 512. Destruction closes the gap, leaving the output followed
// by the unread rest.
#pragma once

#include "util/base/wy_string.h"

class WyReplaceString : public WySubString {
 public:
  WyReplaceString() : WySubString(wyCPLocale) {}
  explicit WyReplaceString(wyCPType type) : WySubString(type) {}
  explicit WyReplaceString(WyString* target);
  ~WyReplaceString() override;
  WyReplaceString(const WyReplaceString&) = delete;
  WyReplaceString& operator=(const WyReplaceString&) = delete;

  // Writes length bytes at the output position (data may point into the
  // target): 0, or 1 with the error posted and nothing written.
  int concat(const uchar* data, ulong length);
  // Writes quote, the data with each quote character doubled, and quote.
  int addQuotedBytes(const uchar* data, ulong length, uchar quote);
  // Consumes n unread bytes, copying them to the output.
  void pass(ulong n);

  WyString* target = nullptr;
  ulong outputLength = 0;
  ulong inputOffset = 0;
};

class WyReplaceStringW : public WySubStringW {
 public:
  WyReplaceStringW() = default;
  explicit WyReplaceStringW(WyStringW* target);
  ~WyReplaceStringW() override;
  WyReplaceStringW(const WyReplaceStringW&) = delete;
  WyReplaceStringW& operator=(const WyReplaceStringW&) = delete;

  int concat(const ushort* data, ulong length);
  int addQuotedChars(const ushort* data, ulong length, ushort quote);
  void pass(ulong n);

  WyStringW* target = nullptr;
  ulong outputLength = 0;
  ulong inputOffset = 0;
};
