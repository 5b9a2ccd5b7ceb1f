// The string classes: non-owning slices (WySubString, 8-bit with a code-page
// type; WySubStringW, UTF-16), owning growable strings (WyString,
// WyStringW) and their wiping forms (WyStringEx, WyStringWEx), which clear
// every buffer they give back. Operations that can fail return 0 on success
// and 1 with an error posted. Positions and lengths are in bytes (8-bit) or
// UTF-16 units.
#pragma once

#include "util/base/wy_object.h"
#include "util/base/wy_types.h"

// The ICU converter type, kept opaque here (the Unicode port names it).
struct UConverter;

class WyArray;
class WyString;
class WyStringW;

enum : ushort { kWyErrBufferTooSmall = 2716 };

class WySubString : public WyObject {
 public:
  WySubString() = default;
  explicit WySubString(wyCPType type) : cpType(type) {}
  WySubString(const uchar* bytes, ulong len) : length(len), initialLength(len), buffer(const_cast<uchar*>(bytes)) {}
  WySubString(const uchar* bytes, ulong len, wyCPType type)
      : length(len), initialLength(len), buffer(const_cast<uchar*>(bytes)), cpType(type) {}
  explicit WySubString(const uchar* text);
  WySubString(const uchar* text, wyCPType type);

  void initialize(const uchar* bytes, ulong len);
  void initialize(const uchar* bytes, ulong len, wyCPType type);

  ulong findChar(ushort ch, ulong start) const;
  ulong findSubString(const uchar* text, ulong start) const;
  long hash() const;
  short compare(const WyObject* other) const override;
  ushort countChar(ushort ch) const;
  ushort indexInSet(const uchar** set, ushort count) const;
  ushort indexInSetCi(const uchar** set, ushort count) const;
  int isEnclosedInBraces() const;
  int hasSpecialChars() const;
  void rightBlankTrim();
  // Needs one writable byte after the slice for a terminator.
  int getLines(WyArray* out);
  uchar* getCopyUnquoted(uchar* out) const;
  uchar* getCopyQuoted(uchar* out) const;
  int copySpecialStr(WyString* out, uchar quote) const;
  int removeEnclosingBracesStr(WyString* out) const;

  ulong length = 0;
  ulong initialLength = 0;
  uchar* buffer = nullptr;
  wyCPType cpType = wyCPLocale;
};

class WyString : public WySubString {
 public:
  WyString() = default;
  explicit WyString(wyCPType type) : WySubString(type) {}
  ~WyString() override;
  WyString(const WyString&) = delete;
  WyString& operator=(const WyString&) = delete;

  int initialize(const uchar* text);
  int initialize(const uchar* text, wyCPType type);
  int initialize(const uchar* bytes, ulong len);
  int initialize(const uchar* bytes, ulong len, wyCPType type);
  int initialize(ulong cap);
  int initialize(ulong cap, wyCPType type);
  void initializeWithBuffer(uchar* buf, ulong cap, ulong len);
  void initializeWithBuffer(uchar* buf, ulong cap, wyCPType type, ulong len);
  // Takes over a block from the library's allocator.
  void initializeTakeBuffer(uchar* buf, ulong cap, wyCPType type, ulong len);
  void unInitialize();

  int concat(uchar ch);
  int concat(const uchar* text);
  int concat(const uchar* bytes, ulong len);
  int concat(ulong value);
  int concat(long value);
  int changeBytes(ulong position, ulong oldLength, const uchar* data, ulong newLength);
  int replaceSubString(const uchar* find, ulong findLength, const uchar* with, ulong withLength);
  int replaceSubString(const uchar* find, const uchar* with);
  int replaceSubString(const WySubString* part, const uchar* with, ushort withLength);
  virtual int resize(ulong cap);
  int addQuotes(ushort quote);
  ulong removeQuotes();
  int addQuotedBytes(WySubString& value, ushort quote);
  int forceEol(int count);

  // Line reshaping (wy_line_reshape.cpp). Characters inside a region
  // opened by one of the quote characters (all off when quote1 is 0) and
  // closed by the same one are never changed; each scan stops at a NUL.
  // 0, or 1 with the error posted and the string unchanged.
  // Breaks lines longer than width at their last unquoted blank.
  int insertLineBreaks(ulong width, ushort quote1, ushort quote2, ushort quote3);
  // Each unquoted newline (tab; CR or LF) run becomes one blank, none at
  // the end.
  int removeLineBreaks(ushort quote1, ushort quote2, ushort quote3);
  int removeTabs(ushort quote1, ushort quote2, ushort quote3);
  int removeLineFeeds(ushort quote1, ushort quote2, ushort quote3);
  // Removes "--" comments (up to their newline) and "/*...*/" comments
  // outside '...' and "..." literals; always 0.
  int removeComments();

  ulong capacity = 0;
  int ownsBuffer = 1;

  // Grows to at least needed bytes: 0, or 1 with the error posted.
  int ensure(ulong needed);

 protected:
  // Gives the buffer back (wiped by the wiping form).
  virtual void releaseBuffer();
};

// Wipes its buffer whenever it frees or replaces it.
class WyStringEx : public WyString {
 public:
  using WyString::WyString;
  ~WyStringEx() override;
  int resize(ulong cap) override;

 protected:
  void releaseBuffer() override;
};

class WySubStringW : public WyObject {
 public:
  WySubStringW() = default;
  WySubStringW(const ushort* units, ulong len) : length(len), buffer(const_cast<ushort*>(units)) {}
  explicit WySubStringW(const ushort* text);
  void initialize(const ushort* units, ulong len);

  ulong findChar(ushort ch, ulong start) const;
  ulong findSubString(const ushort* text, ulong start) const;
  long hash() const;
  short compare(const WyObject* other) const override;
  ushort countChar(ushort ch) const;
  ushort indexInSet(const ushort** set, ushort count) const;
  ushort indexInSetCi(const ushort** set, ushort count) const;
  int isEnclosedInBraces() const;
  int hasSpecialChars() const;
  void rightBlankTrim();
  int getLines(WyArray* out);
  ushort* getCopyUnquoted(ushort* out) const;
  ushort* getCopyQuoted(ushort* out) const;
  int copySpecialStr(WyStringW* out, ushort quote) const;
  int removeEnclosingBracesStr(WyStringW* out) const;

  ulong length = 0;
  ushort* buffer = nullptr;
};

class WyStringW : public WySubStringW {
 public:
  WyStringW() = default;
  ~WyStringW() override;
  WyStringW(const WyStringW&) = delete;
  WyStringW& operator=(const WyStringW&) = delete;

  int initialize(const ushort* text);
  int initialize(const ushort* units, ulong len);
  int initialize(ulong cap);
  // 8-bit text converted by its type: 2 raw UTF-16 (len in units), 1 the
  // locale's multibyte encoding, 3 (and any other) UTF-8.
  int initialize(const uchar* bytes, ulong len, wyCPType type);
  int initialize(const uchar* bytes, ulong len, UConverter* converter);
  int initialize(const uchar* bytes, ulong len, long codePageId);
  void initializeWithBuffer(ushort* buf, ulong cap, ulong len);
  void initializeTakeBuffer(ushort* buf, ulong cap, ulong len);
  void unInitialize();

  int concat(ushort unit);
  int concat(const ushort* units, ulong len);
  int concat(const uchar* bytes, ulong len);  // each byte one unit
  int concat(ulong value);
  int concat(long value);
  int changeChars(ulong position, ulong oldLength, const ushort* data, ulong newLength);
  int replaceSubString(const ushort* find, ulong findLength, const ushort* with, ulong withLength);
  int replaceSubString(const ushort* find, const ushort* with);
  int replaceSubString(const WySubStringW* part, const ushort* with, ulong withLength);
  virtual int resize(ulong cap);
  int addQuotes(ushort quote);
  ulong removeQuotes();
  int addQuotedChars(WySubStringW& value, ushort quote);
  int forceEol(int count);

  // Line reshaping as for WyString, in UTF-16 units.
  int insertLineBreaks(ulong width, ushort quote1, ushort quote2, ushort quote3);
  int removeLineBreaks(ushort quote1, ushort quote2, ushort quote3);
  int removeTabs(ushort quote1, ushort quote2, ushort quote3);
  int removeLineFeeds(ushort quote1, ushort quote2, ushort quote3);
  // The text in the given 8-bit encoding; valid until the next call or the
  // string's end. "Out Of Memory" when no copy can be made.
  const char* asCStr(wyCPType type);

  ulong capacity = 0;
  char* narrow = nullptr;
  ulong narrowSize = 0;
  int ownsBuffer = 1;

  int ensure(ulong needed);

 protected:
  virtual void releaseBuffer();
  virtual void releaseNarrow();
};

class WyStringWEx : public WyStringW {
 public:
  ~WyStringWEx() override;
  int resize(ulong cap) override;

 protected:
  void releaseBuffer() override;
  void releaseNarrow() override;
};

// Compares a slice against upper-case names, upper-casing a short source
// once.
class WySubStringUpper {
 public:
  explicit WySubStringUpper(const WySubString* src) : source(src), length(src->length) {}
  int isEqualUpper(const uchar* name, ulong nameLength);

  const WySubString* source;
  uchar upper[24] = {};
  ulong length;
  int cached = 0;
};

class WySubStringUpperW {
 public:
  explicit WySubStringUpperW(const WySubStringW* src) : source(src), length(src->length) {}
  int isEqualUpper(const ushort* name, ulong nameLength);
  short compareUpper(const ushort* name, ulong nameLength);
  ushort getFirstChar() const;

  const WySubStringW* source;
  ushort upper[24] = {};
  ulong length;
  int cached = 0;

 private:
  void makeCopy();
};
