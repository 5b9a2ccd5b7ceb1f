// Message templates with numbered placeholders: the n-th value given fills
// every "%s<n>" (text) or "%d<n>" (number) of the template, written
// "%sx<n>" / "%dx<n>" from 10 on. Values are inserted as data, never read
// as a format.
#pragma once

#include "util/base/wy_string.h"

class WyParamString : public WyString {
 public:
  WyParamString() = default;
  explicit WyParamString(wyCPType type) : WyString(type) {}

  int initialize(const uchar* text);
  int initialize(const uchar* text, wyCPType type);
  int initialize(const uchar* bytes, ulong len);
  int initialize(const uchar* bytes, ulong len, wyCPType type);
  int initialize(ulong cap);
  int initialize(ulong cap, wyCPType type);

  int setParam(const uchar* text);
  int setParam(ulong value);
  int setParam(long value);
  int setParam(const WySubString& value);
  int setQuotedParam(const uchar* text, uchar quote);
  void buildMatchString(uchar* out, uchar kind);

  WyParamString& operator<<(const uchar* text);
  WyParamString& operator<<(ulong value);
  WyParamString& operator<<(long value);
  WyParamString& operator<<(const WySubString& value);

  ushort counter = 0;
  uchar paramFlags = 0;  // 0x01: a load or fill failed

 private:
  int loaded(int rc);
  int fill(uchar kind, const uchar* value, ulong len);
};

class WyParamStringW : public WyStringW {
 public:
  WyParamStringW() = default;

  int initialize(const ushort* text);
  int initialize(const ushort* units, ulong len);
  int initialize(const uchar* text, wyCPType type);
  int initialize(const uchar* text, UConverter* converter);
  int initialize(const uchar* text, long codePageId);
  int initialize(ulong cap);

  int setParam(const ushort* text);
  int setParam(ulong value);
  int setParam(long value);
  int setParam(const WySubStringW& value);
  int setQuotedParam(const ushort* text, ushort quote);
  void buildMatchString(ushort* out, ushort kind);

  WyParamStringW& operator<<(const ushort* text);
  WyParamStringW& operator<<(ulong value);
  WyParamStringW& operator<<(long value);
  WyParamStringW& operator<<(const WySubStringW& value);

  ushort counter = 0;
  uchar paramFlags = 0;

 private:
  int loaded(int rc);
  int fill(ushort kind, const ushort* value, ulong len);
};
