// Number text conversions, hex, CRC-32 and parameterised messages.
#include <gtest/gtest.h>

#include <climits>
#include <clocale>
#include <cstring>
#include <memory>
#include <sys/mman.h>
#include <unistd.h>
#include <string>
#include <vector>

#include "tests/util/error_capture.h"
#include "util/base/ram.h"
#include "util/base/wy_convert.h"
#include "util/base/str_copy.h"
#include "util/base/wy_param_string.h"

namespace {

// Exercises conversions between numbers and 8-bit or UTF-16 text, hex and CRC-32 helpers, and
// templates whose placeholders are filled by values streamed in later. U and W only change the
// pointer type of a literal, and that type, with the type of the output or value, picks the
// convert overload under test. Several tests walk a table and compare return code, output and the
// error numbers an ErrorCapture gathered in its scope, so the scope of a capture decides which
// calls it counts.
const uchar* U(const char* s) { return reinterpret_cast<const uchar*>(s); }
const ushort* W(const char16_t* s) { return reinterpret_cast<const ushort*>(s); }

TEST(UtilNumberText, WritersAndFixedWidthFields) {
  uchar b[40];
  EXPECT_EQ(convert(b, 32UL, 0u), 1);
  EXPECT_EQ(b[0], '0');
  // Four digits do not fit a limit of three, and the result is 0 rather than a shortened number.
  // In the next call the sign counts too, so -1234 needs the full five.
  EXPECT_EQ(convert(b, 3UL, 1234u), 0);
  EXPECT_EQ(convert(b, 5UL, -1234), 5);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(b), 5), "-1234");
  EXPECT_EQ(convert(b, 32UL, ULONG_MAX), 20);
  ushort w[40];
  // This overload takes no limit, so the buffer must hold the longest result: LONG_MIN is a sign
  // and 19 digits, 20 units, with the terminator at index 20.
  EXPECT_EQ(convert(w, LONG_MIN), 20);
  EXPECT_EQ(w[20], 0);
  // '7' is 0x0037, and with its two bytes exchanged it reads as 0x3700.
  EXPECT_EQ(convertUTF16Swap(w, 32UL, 7u), 1);
  EXPECT_EQ(w[0], 0x3700);

  struct Field {
    ushort width;
    long value;
    ushort left;
    const char* want;
    // The expected return value counts digits without the sign, so -12 gives 2. It is 0 where no
    // digit is written: 5000 in a width of 3 becomes "** ", and the value 0 leaves a blank field.
    ushort digits;
  } fields[] = {
      {6, 42, 0, "    42", 2}, {6, 42, 1, "42    ", 2}, {3, 5000, 0, "** ", 0},
      {5, -12, 0, "  -12", 2}, {4, 0, 0, "    ", 0},
  };
  for (const auto& f : fields) {
    EXPECT_EQ(convert(b, f.width, f.value, f.left), f.digits) << f.want;
    EXPECT_STREQ(reinterpret_cast<char*>(b), f.want);
  }
}

TEST(UtilNumberText, ParseLimitsPerType) {
  struct U16 {
    const char16_t* text;
    int rc;
    // The expected error number, where 0 means that nothing is posted.
    unsigned long posted;
    unsigned long value;
  } u16[] = {
      {u"+12", 0, 0, 12},
      {u" 12 ", 0, 0, 12},
      {u" +12", 1, 2702, 0},
      {u"", 1, 2702, 0},
      {u"18446744073709551615", 0, 0, ULONG_MAX},
      {u"18446744073709551616", 1, 2701, 0},
      {u"\u0661", 1, 2702, 0},  // an Arabic-Indic digit is not taken as a value
  };
  for (const auto& c : u16) {
    ErrorCapture e;
    // 99 is no row's expected value, so finding it after a failure shows that the output was not
    // written.
    ulong v = 99;
    EXPECT_EQ(convert(W(c.text), &v), c.rc);
    EXPECT_EQ(v, c.rc ? 99UL : c.value);
    EXPECT_EQ(e.numbers(), c.posted ? std::vector<unsigned long>{c.posted} : std::vector<unsigned long>{});
  }
  {
    ErrorCapture e;
    long l = 0;
    EXPECT_EQ(convert(W(u"-9223372036854775808"), &l), 0);
    EXPECT_EQ(l, LONG_MIN);
    EXPECT_EQ(convert(W(u"9223372036854775808"), &l), 1);
    // A minus followed by a plus is one accepted sign pair and keeps the minus, giving -5.
    EXPECT_EQ(convert(W(u"-+5"), &l), 0);
    EXPECT_EQ(l, -5);
    unsigned u = 0;
    EXPECT_EQ(convert(W(u"4294967296"), &u), 1);
    ushort s = 0;
    EXPECT_EQ(convert(W(u"65536"), &s), 1);
    // Only the three values one past their type's maximum post, each with 2701. The two good
    // parses add nothing to the list.
    EXPECT_EQ(e.numbers(), (std::vector<unsigned long>{2701, 2701, 2701}));
  }

  struct Narrow {
    const char* text;
    char type;  // i int, u unsigned, c char, b unsigned char, s short
    int rc;
    long value;
  } narrow[] = {
      {"", 'i', 1, 0},           {"++ +7", 'i', 1, 0},   {"-2147483648", 'i', 0, INT_MIN},
      {"2147483648", 'i', 1, 0}, {"--5", 'i', 1, 0},     {"-1", 'u', 1, 0},
      {"4294967295", 'u', 0, 4294967295L}, {"256", 'b', 1, 0}, {"255", 'b', 0, 255},
      {"-129", 'c', 1, 0},       {"-128", 'c', 0, -128}, {"32768", 's', 1, 0},
      {"12x", 'i', 1, 0},
  };
  for (const auto& c : narrow) {
    ErrorCapture e;
    // Results of all five types are widened to long for one comparison. 4294967295 from the
    // unsigned case stays positive only because long has 64 bits here.
    long got = 0;
    int rc = 1;
    switch (c.type) {
      case 'i': { int v = 0; rc = convert(U(c.text), &v); got = v; break; }
      case 'u': { unsigned v = 0; rc = convert(U(c.text), &v); got = v; break; }
      case 'c': { char v = 0; rc = convert(U(c.text), &v); got = v; break; }
      case 'b': { uchar v = 0; rc = convert(U(c.text), &v); got = v; break; }
      case 's': { short v = 0; rc = convert(U(c.text), &v); got = v; break; }
    }
    EXPECT_EQ(rc, c.rc) << c.text;
    if (rc == 0) {
      EXPECT_EQ(got, c.value) << c.text;
    }
    // The return code doubles as the expected count: a failure posts exactly one error and a
    // success none.
    EXPECT_EQ(e.count(), static_cast<ulong>(rc)) << c.text;
  }
  ErrorCapture e;
  int v = 0;
  EXPECT_EQ(convert(U("  -42  "), static_cast<ushort>(5), &v), 0);  // counted: "  -42"
  EXPECT_EQ(v, -42);
  EXPECT_EQ(convert(U("99"), &v), 0);
  EXPECT_EQ(convert(U("x"), &v), 1);
  convert_helper();
  EXPECT_STREQ(e.at(0)->getInterfaceCode(), "22018");
  EXPECT_EQ(e.at(0)->sqlstateNumber, 41);
}

// Texts placed right before an unreadable page: a read past their count
// faults.
class GuardedText {
 public:
  // Maps two adjacent pages and takes all access away from the second, so the first byte after the
  // writable page faults when touched.
  GuardedText() {
    page_ = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    void* m = mmap(nullptr, 2 * page_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    // mmap reports failure as MAP_FAILED, which is not null, so it is turned into nullptr for ok()
    // and the destructor to test.
    base_ = m == MAP_FAILED ? nullptr : static_cast<uchar*>(m);
    if (base_) mprotect(base_ + page_, page_, PROT_NONE);
  }
  ~GuardedText() {
    if (base_) munmap(base_, 2 * page_);
  }
  // Puts the text flush against the guard page: with 4096-byte pages, 4 bytes start at offset
  // 4092. No terminator is added, n must not exceed a page, and ok() must hold. Each call writes
  // to the end of the same page, so it overwrites the text of the call before.
  uchar* place(const char* s, size_t n) {
    uchar* p = base_ + page_ - n;
    std::memcpy(p, s, n);
    return p;
  }
  bool ok() const { return base_ != nullptr; }

 private:
  size_t page_ = 0;
  uchar* base_ = nullptr;
};

// Counted 8-bit texts are read no further than their count, even where the
// last byte starts a multibyte character.
// One rule for both widths: every text reads the same through the 8-bit
// and the UTF-16 parsers, as a value or as 2702 with the output untouched.
TEST(UtilNumberText, EightBitAndUtf16ParsersAgree) {
  const char* texts[] = {"",   " ",    "+",    "-",     "+++7", "+ +7", "++7",  "--7",  "+-7",  "-+7", "+ 7",
                         "7",  " 7 ", "-7",   " -7 ",  "+7",   " +7",  "7 7",  "- 7",  "0",    "x",   "7x",
                         "\t8\t"};
  // A parse under its own capture: its result, value and posted numbers.
  struct Outcome {
    int rc;
    long value;
    std::vector<unsigned long> posted;
    bool operator==(const Outcome& o) const { return rc == o.rc && value == o.value && posted == o.posted; }
  };
  // The value starts at 99 and is returned even on failure, so comparing two outcomes also shows
  // whether both parsers left it alone.
  const auto run = [](auto parse) {
    ErrorCapture e;
    long value = 99;
    const int rc = parse(&value);
    return Outcome{rc, value, e.numbers()};
  };
  for (const char* text : texts) {
    SCOPED_TRACE(std::string("\"") + text + "\"");
    const std::u16string wide(text, text + std::strlen(text));
    const ushort count = static_cast<ushort>(std::strlen(text));
    // Builds a parser for either width, since the pointer type of t selects the overload. The
    // local starts at 99 and is copied out regardless of rc, which carries an untouched int
    // through to the long in Outcome.
    const auto asInt = [](auto* t) {
      return [t](long* out) {
        int v = 99;
        const int rc = convert(t, &v);
        *out = v;
        return rc;
      };
    };
    const auto asUlong = [](auto* t) {
      return [t](long* out) {
        ulong v = 99;
        const int rc = convert(t, &v);
        *out = long(v);
        return rc;
      };
    };
    EXPECT_TRUE(run(asInt(U(text))) == run(asInt(W(wide.c_str())))) << "int";
    EXPECT_TRUE(run(asUlong(U(text))) == run(asUlong(W(wide.c_str())))) << "ulong";
    // The counted overloads take their length as ushort for 8-bit text and as ulong for UTF-16,
    // hence the different casts.
    EXPECT_TRUE(run([&](long* out) { return convert(U(text), count, out); }) ==
                run([&](long* out) { return convert(W(wide.c_str()), ulong(wide.size()), out); }))
        << "long, counted";
  }
  // What the rule is, in a few words.
  ErrorCapture e;
  int v = 99;
  for (const char* bad : {"", " ", "+", "-", "+++7", "+ +7"}) {
    EXPECT_EQ(1, convert(U(bad), &v)) << bad;
    EXPECT_EQ(99, v) << bad;
  }
  // Checked before the good parse below, so the list holds just the six failures from the loop.
  EXPECT_EQ(std::vector<unsigned long>(6, 2702), e.numbers());
  EXPECT_EQ(0, convert(U(" +7 "), &v));
  EXPECT_EQ(7, v);
}

TEST(UtilNumberText, CountedTextsReadOnlyTheirBytes) {
  // Copied into a string because the storage setlocale returns may be overwritten by its next
  // call.
  std::string keep = std::setlocale(LC_CTYPE, nullptr);
  if (std::setlocale(LC_CTYPE, "C.UTF-8") == nullptr) GTEST_SKIP() << "no UTF-8 locale";
  GuardedText guard;
  ASSERT_TRUE(guard.ok());
  auto exact = [&](const char* s, size_t n) { return guard.place(s, n); };
  {
    ErrorCapture errors;
    // 0xE2 opens a three-byte UTF-8 character, and its second byte would lie on the guard page. A
    // parser that tried to complete the character would fault.
    auto t = exact("12 \xE2", 4);
    int v = 0;
    EXPECT_EQ(convert(t, static_cast<ushort>(4), &v), 1);  // a cut character is not a blank
    auto u = exact(" 7 ", 3);
    EXPECT_EQ(convert(u, static_cast<ushort>(3), &v), 0);
    EXPECT_EQ(v, 7);
  }
  auto b = exact("ab \xC2", 4);
  EXPECT_EQ(strRightTrim(b, 3, wyCPLocale), 2UL);
  // With a count of 3 the trailing blank goes and 2 bytes remain. With 4 the text ends in the lead
  // byte 0xC2, which is no blank, so nothing is trimmed.
  EXPECT_EQ(strRightTrim(b, 4, wyCPLocale), 4UL);
  // The locale belongs to the whole process, so it is put back for the tests that follow.
  std::setlocale(LC_CTYPE, keep.c_str());
}

TEST(UtilNumberText, HexAndCrc32) {
  uchar out[32];
  EXPECT_EQ(hexify(out, 0xABUL, 4), 4);
  EXPECT_STREQ(reinterpret_cast<char*>(out), "00AB");
  EXPECT_EQ(hexify(out, 0UL, 0), 1);
  EXPECT_STREQ(reinterpret_cast<char*>(out), "0");
  uchar data[8] = {0x01, 0xFE};
  // The digits of the first byte fill positions 0 and 1, where 0xFE still waits to be read, so the
  // conversion must not overwrite source bytes it has yet to use. The buffer needs twice the input
  // length.
  EXPECT_EQ(hexify(data, data, 2), 4UL);  // in place
  EXPECT_EQ(std::string(reinterpret_cast<char*>(data), 4), "01FE");
  ushort wide[4];
  const uchar two[] = {0x01, 0xFE};
  // The result counts bytes, not units: 2 input bytes give 4 digits of 2 bytes each.
  EXPECT_EQ(wideHexify(wide, two, 2), 8UL);
  EXPECT_EQ(std::u16string(reinterpret_cast<char16_t*>(wide), 4), u"01FE");
  EXPECT_EQ(dehexify(out, U("01fe"), 4), 0);
  EXPECT_EQ(out[0], 0x01);
  EXPECT_EQ(out[1], 0xFE);
  // With an odd number of digits the last one becomes the high half of its byte, so "ABC" gives
  // 0xAB 0xC0.
  EXPECT_EQ(dehexify(out, U("ABC"), 3), 0);
  EXPECT_EQ(out[1], 0xC0);
  ulong n = 0;
  // The digits decode to 1B 41 1B. Both 0x1B bytes are written twice, which makes 5.
  EXPECT_EQ(dehexify(out, U("1B411B"), 6, 0x1B, &n), 0);
  EXPECT_EQ(n, 5UL);  // the bytes written, the escape doubled
  ErrorCapture e;
  EXPECT_EQ(dehexify(out, U("0G"), 2), 1);
  // The low byte of U+0130 is 0x30, the digit '0'. Narrowing the unit before checking it would
  // accept this text as "0A".
  EXPECT_EQ(wideDehexify(out, W(u"\u0130A"), 2), 1);
  EXPECT_EQ(e.numbers(), (std::vector<unsigned long>{2708, 2708}));
  EXPECT_EQ(isHexString(U("09afAF"), 6), 1);
  EXPECT_EQ(isHexString(U("0x"), 2), 0);

  EXPECT_EQ(updateCRC32(0xFFFFFFFFu, U("123456789"), 9) ^ 0xFFFFFFFFu, 0xCBF43926u);
  // The running value is passed on without the final XOR, which the caller applies once at the
  // end. Splitting the input this way gives the same CRC as one call.
  unsigned crc = updateCRC32(0xFFFFFFFFu, U("1234"), 4);
  EXPECT_EQ(updateCRC32(crc, U("56789"), 5) ^ 0xFFFFFFFFu, 0xCBF43926u);
}

std::string text(WyParamString& p) { return std::string(reinterpret_cast<char*>(p.buffer), p.length); }

TEST(UtilParamString, PlaceholderTemplates) {
  struct Case {
    // The letter gives the kind, s for text and d for a number, and the digit gives the position.
    // Positions of two digits are written with an x, so %sx10 takes the tenth value.
    const char* tmpl;
    std::vector<std::string> values;  // "#n" gives the number n
    const char* want;
  } cases[] = {
      {"File %s1 not found (%d2)", {"a.ini", "#5"}, "File a.ini not found (5)"},
      {"File %s1 not found (%d2)", {"#5", "a.ini"}, "File %s1 not found (%d2)"},  // kinds do not match
      {"%s1 and %s1", {"x"}, "x and x"},
      {"%s1|%sx10", {"a", "b", "c", "d", "e", "f", "g", "h", "i", "j"}, "a|j"},
      {"<%s1>", {"%s2", "y"}, "<y>"},  // a value holding the next placeholder receives it
      {"%d1", {"#-7"}, "-7"},
      {"%s3 stays", {"a", "b"}, "%s3 stays"},
      {"%dx12", {"", "", "", "", "", "", "", "", "", "", "", "#12"}, "12"},
  };
  for (const auto& c : cases) {
    WyParamString p;
    ASSERT_EQ(p.initialize(U(c.tmpl)), 0);
    for (const auto& v : c.values) {
      // The part after '#' goes in as a long and picks the numeric overload, so "#-7" inserts -7
      // as a number.
      if (!v.empty() && v[0] == '#')
        p << std::stol(v.substr(1));
      else
        p << U(v.c_str());
    }
    EXPECT_EQ(text(p), c.want) << c.tmpl;
  }
  WyParamString big;
  ASSERT_EQ(big.initialize(U("%d1")), 0);
  big << ULONG_MAX;
  EXPECT_EQ(text(big), "18446744073709551615");
  ASSERT_EQ(big.initialize(U("%s1 %s1")), 0);  // loading again restarts the numbering
  // The value is wrapped in the quote character and any such character inside it is doubled, in
  // both places where %s1 stands.
  big.setQuotedParam(U("it's"), '\'');
  EXPECT_EQ(text(big), "'it''s' 'it''s'");

  WyParamStringW w;
  ASSERT_EQ(w.initialize(W(u"%s1=%d2")), 0);
  w << W(u"k") << 3L;
  EXPECT_EQ(std::u16string(reinterpret_cast<char16_t*>(w.buffer), w.length), u"k=3");

  // A fill that cannot grow marks the template and later values are ignored.
  ErrorCapture e;
  WyParamString fail;
  ASSERT_EQ(fail.initialize(U("%s1 %s2")), 0);
  ramInjectFailure(0);
  fail << U("a long value that needs growth");
  ramInjectFailure(-1);
  // The injected failure is over by now, yet %s2 stays unfilled: bit 0 of paramFlags, set by the
  // failed fill, is what stops this one.
  fail << U("b");
  EXPECT_EQ(text(fail), "%s1 %s2");
  EXPECT_EQ(fail.paramFlags & 1, 1);
}

}  // namespace
