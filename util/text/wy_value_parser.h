// The attribute-string parser: keyword=value pairs joined by a separator
// (";" in connection strings, 0 in installer lists) read into an
// insertion-ordered dictionary whose keywords compare without case, looked
// up with a record of which were read, edited, and written back with the
// same brace rule. WyValueParser reads 8-bit text, WyValueParserW UTF-16.
//
// The values of PWD, PASSWORD, UID and LOGONID are held only enciphered
// (WyMemoryBuffer) in both parsers, under the key given to initialize (the
// process key when none): the plain lookups give null for them, and they
// are written out only by the buildString form that takes the key and a
// wiping string.
#pragma once

#include "util/base/wy_list.h"
#include "util/base/wy_string.h"
#include "util/security/wy_memory_buffer.h"
#include "util/text/wy_scanner.h"

class WyError;

enum : ushort {
  kWyErrParse = 2704,
  kWyErrParseIn = 2705,
  kWyErrParseRepeated = 2706,
  kWyErrParseBothKeywords = 2707,
  kWyErrProtectedValueOut = 2807,
  kWyErrProtectedValuePlain = 2808,
};

// One stored value: plain text or an enciphered secret.
template <class Str>
class WyAttributeValue : public WyObject {
 public:
  ~WyAttributeValue() override;
  Str* value = nullptr;            // owned
  WyMemoryBuffer* secret = nullptr;  // owned; wiped when released
};
using AttributeObject = WyAttributeValue<WyStringW>;
using AttributeObjectA = WyAttributeValue<WyString>;

// One bit per attribute in dictionary order, set once its value was read.
struct WyBitArray {
  uchar* bits = nullptr;
  ulong count = 0;
};

class WyValueParser : public WyObject {
 public:
  using Unit = uchar;
  using Str = WyString;
  using StrEx = WyStringEx;
  using Sub = WySubString;
  using Scanner = WyScanner;
  using Token = WyToken;
  using Dict = WySeqDictionary;
  using Value = AttributeObjectA;

  // text must outlive the parser; errorSource (may be null) names the text
  // in parse errors.
  WyValueParser(const WySubString* text, uchar separator, const uchar* errorSource, unsigned allowDuplicates);
  ~WyValueParser() override;
  WyValueParser(const WyValueParser&) = delete;
  WyValueParser& operator=(const WyValueParser&) = delete;

  // Parses the whole text: 0, or 1 with the parse error posted (attributes
  // read before it stay). key: 8 bytes for the secrets, null for the
  // process key; it must stay valid while the parser stores secrets.
  int initialize(const uchar* key = nullptr);
  void setQuotingChars(ushort q1, ushort q2, ushort q3);
  void setValidChars(const uchar* chars);
  void resetValidChars();

  // The value (marked used), or null when absent or a secret.
  const WySubString* getAttributeValue(const WySubString* keyword);
  const WySubString* getAttributeValue(const uchar* keyword);
  // keyword1's value, else keyword2's (null when neither); 1 with a parse
  // error when both are present.
  int getAttributeValue(const uchar* keyword1, const uchar* keyword2, const WySubString*& value);
  // A secret's enciphered copy: absent gives *isProtected 0 and 0; a plain
  // value gives error 2808 and 1.
  int getAttributeValue(const uchar* keyword, int* isProtected, WyMemoryBuffer& out);
  int isAttributeValue(const uchar* keyword);
  ulong getUnusedCount() const;
  const WySubString* getUnusedAttribute();
  int resetUnused();
  int resizeUnused(ulong n);
  const WySubString* getAttributeKey(ulong index) const;
  WyError* raiseParseError();

  // Writes every attribute; a value that begins with "{", holds a
  // separator, a ";" or a quote character, or begins or ends with white
  // space goes in braces with "}" doubled. Without the key a secret fails
  // with 2807; with it the secret is deciphered into the wiping out.
  int buildString(WyString* out, uchar separator);
  int buildString(WyStringEx* out, const uchar* key, uchar separator);
  // Stores the raw value under keyword (or under altKeyword when that one
  // is present and keyword is not); the position stays when replacing.
  int addAttribute(const uchar* keyword, ulong keywordLen, const uchar* value, ulong valueLen,
                   const uchar* altKeyword, ulong altLen);
  int addAttribute(const uchar* keyword, const uchar* value, const uchar* altKeyword);
  int addAttribute(const uchar* keyword, const WyMemoryBuffer& value, const uchar* altKeyword);
  // 0 when removed, else the number of attributes.
  ulong removeAttribute(const uchar* keyword);

  WyScanner scanner;
  uchar separator;
  const uchar* errorSource;
  WySeqDictionary attributes;
  WyToken token;
  WyString* pendingKeyword = nullptr;
  wyCPType cpType;
  WyBitArray used;
  ushort unusedCursor = 0;
  unsigned allowDuplicates;
  int dsnDriverState = 1;  // 1 neither seen, 2 DSN first, 3 DRIVER first
  const uchar* cipherKey = nullptr;
};

class WyValueParserW : public WyObject {
 public:
  using Unit = ushort;
  using Str = WyStringW;
  using StrEx = WyStringWEx;
  using Sub = WySubStringW;
  using Scanner = WyScannerW;
  using Token = WyTokenW;
  using Dict = WySeqDictionaryW;
  using Value = AttributeObject;

  WyValueParserW(const WySubStringW* text, ushort separator, const ushort* errorSource, unsigned allowDuplicates);
  ~WyValueParserW() override;
  WyValueParserW(const WyValueParserW&) = delete;
  WyValueParserW& operator=(const WyValueParserW&) = delete;

  int initialize(const uchar* key = nullptr);
  void setQuotingChars(ushort q1, ushort q2, ushort q3);
  void setValidChars(const ushort* chars);
  void resetValidChars();

  const WySubStringW* getAttributeValue(const WySubStringW* keyword);
  const WySubStringW* getAttributeValue(const ushort* keyword);
  int getAttributeValue(const ushort* keyword1, const ushort* keyword2, const WySubStringW*& value);
  int getAttributeValue(const WySubStringW* keyword, int* isProtected, WyMemoryBuffer& out);
  int getAttributeValue(const ushort* keyword1, const ushort* keyword2, int* isProtected, WyMemoryBuffer& out);
  // The attribute's index, or -1 when absent (not marked).
  long getAttributeValue(const ushort* keyword, ulong length);
  int isAttributeValue(const ushort* keyword);
  ulong getUnusedCount() const;
  const WySubStringW* getUnusedAttribute();
  int resetUnused();
  int resizeUnused(ulong n);
  const WySubStringW* getAttributeKey(ulong index) const;
  WyError* raiseParseError();

  int buildString(WyStringW* out, ushort separator);
  int buildString(WyStringWEx* out, const uchar* key, ushort separator);
  int addAttribute(const ushort* keyword, ulong keywordLen, const ushort* value, ulong valueLen,
                   const ushort* altKeyword, ulong altLen);
  int addAttribute(const ushort* keyword, const ushort* value, const ushort* altKeyword);
  int addAttribute(const ushort* keyword, const WyMemoryBuffer& value, const ushort* altKeyword);
  ulong removeAttribute(const ushort* keyword);
  void removeAttribute(ulong index);

  WyScannerW scanner;
  ushort separator;
  const ushort* errorSource;
  WySeqDictionaryW attributes;
  WyTokenW token;
  WyStringW* pendingKeyword = nullptr;
  WyBitArray used;
  ushort unusedCursor = 0;
  unsigned allowDuplicates;
  int dsnDriverState = 1;
  const uchar* cipherKey = nullptr;
};
