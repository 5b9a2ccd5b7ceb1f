// UTF-16 <-> code-page conversion through ICU: termination, truncation,
// allocation, alignment and the policy for characters without a mapping.
#include <gtest/gtest.h>
#include <unicode/ucnv.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "driver/core/diagnostics.h"
#include "driver/core/handles.h"
#include "driver/core/codepage_convert.h"
#include "util/text/app_codepage.h"
#include "util/text/codepage_tables.h"

namespace {

struct Converter {
  explicit Converter(const char* name) {
    UErrorCode err = U_ZERO_ERROR;
    cnv = ucnv_open(name, &err);
    EXPECT_TRUE(U_SUCCESS(err)) << name;
  }
  ~Converter() { ucnv_close(cnv); }
  UConverter* cnv;
};

// A bare connection record: enough for conversion settings and diagnostics.
struct TestConnection {
  TestConnection() {
    memset(static_cast<void*>(&conn), 0, sizeof conn);
    conn.head.tag.handleType = kHandleConnection;
    conn.heap = kProcessHeap;
  }
  ~TestConnection() { ClearDiagRecords(&conn); }
  int FirstMessage() {
    int number = 0;
    int32_t native = 0;
    return PeekFirstDiag(&conn, &number, &native) == 0 ? number : 0;
  }
  ConnectionHandle conn;
};

TEST(WideToMultiByte, AsciiTerminationAndLengths) {
  Converter latin1("ISO-8859-1");
  std::u16string text(40, u'x');
  char buf[64];
  char* dest = buf;
  int64_t out = 0;
  ASSERT_EQ(WideToMultiByte(nullptr, nullptr, latin1.cnv, text.data(), 80, &dest, 41, &out, 0, 0), 1);
  EXPECT_EQ(out, 40);
  EXPECT_EQ(std::string(buf), std::string(40, 'x'));

  // Empty source: a terminator, length 0 and the caller's pointer cleared.
  buf[0] = 'z';
  dest = buf;
  ASSERT_EQ(WideToMultiByte(nullptr, nullptr, latin1.cnv, text.data(), 0, &dest, 10, &out, 0, 0), 1);
  EXPECT_EQ(buf[0], '\0');
  EXPECT_EQ(dest, nullptr);
  EXPECT_EQ(out, 0);

  // A terminated source keeps -3 as its length.
  std::u16string nts = u"abc";
  dest = buf;
  ASSERT_EQ(WideToMultiByte(nullptr, nullptr, latin1.cnv, nts.c_str(), kLengthNts, &dest, 10, &out, 0, 0), 1);
  EXPECT_EQ(out, kLengthNts);
  EXPECT_STREQ(buf, "abc");
}

TEST(WideToMultiByte, NonAsciiAlignmentAndTruncation) {
  Converter latin1("ISO-8859-1"), utf8("UTF-8");
  std::u16string gruesse = u"Grüße";
  char buf[32];
  char* dest = buf;
  int64_t out = 0;
  ASSERT_EQ(WideToMultiByte(nullptr, nullptr, latin1.cnv, gruesse.data(), 10, &dest, 10, &out, 0, 0), 1);
  EXPECT_EQ(out, 5);
  EXPECT_EQ(std::string(buf, 6), std::string("Gr\xFC\xDF" "e\0", 6));

  // The same text from an odd address converts the same (long and short).
  for (size_t len : {5u, 45u}) {
    std::u16string src;
    while (src.size() < len) src += gruesse;
    src.resize(len);
    alignas(8) char raw[128];
    memcpy(raw + 1, src.data(), len * 2);
    char a[128], b[128];
    char* da = a;
    char* db = b;
    int64_t la = 0, lb = 0;
    ASSERT_EQ(WideToMultiByte(nullptr, nullptr, utf8.cnv, src.data(), len * 2, &da, sizeof a, &la, 0, 0), 1);
    ASSERT_EQ(WideToMultiByte(nullptr, nullptr, utf8.cnv, raw + 1, len * 2, &db, sizeof b, &lb, 0, 0), 1);
    EXPECT_EQ(la, lb);
    EXPECT_EQ(std::string(a, la), std::string(b, lb));
  }

  // Too small a buffer: cut, terminated, and the length the whole text
  // needs (UTF-8 needs more bytes than the UTF-16 source here).
  std::u16string euros = u"€€€€";
  dest = buf;
  ASSERT_EQ(WideToMultiByte(nullptr, nullptr, utf8.cnv, euros.data(), 8, &dest, 8, &out, 0, 0), 1);
  EXPECT_EQ(out, 12);
  EXPECT_EQ(strlen(buf), 6u);  // two whole characters and the terminator
  // Retrying with the reported length succeeds.
  std::unique_ptr<char[]> big(new char[out + 1]);
  dest = big.get();
  ASSERT_EQ(WideToMultiByte(nullptr, nullptr, utf8.cnv, euros.data(), 8, &dest, out + 1, &out, 0, 0), 1);
  EXPECT_EQ(out, 12);
  EXPECT_EQ(std::string(big.get()), "€€€€");

  // ASCII cut short reports the whole length as well.
  std::u16string ascii = u"abcdefgh";
  dest = buf;
  ASSERT_EQ(WideToMultiByte(nullptr, nullptr, latin1.cnv, ascii.data(), 16, &dest, 4, &out, 0, 0), 1);
  EXPECT_STREQ(buf, "abc");
  EXPECT_EQ(out, 8);
}

TEST(WideToMultiByte, AllocatesAndHandlesEbcdic) {
  Converter ebcdic("ibm-037");
  std::u16string text = u"AB";
  char* dest = nullptr;
  int64_t out = 0;
  ASSERT_EQ(WideToMultiByte(nullptr, nullptr, ebcdic.cnv, text.data(), 4, &dest, 3, &out, 1, 0), 1);
  ASSERT_NE(dest, nullptr);
  // No ASCII shortcut for a code page whose letters are not ASCII.
  EXPECT_EQ(static_cast<unsigned char>(dest[0]), 0xC1);
  EXPECT_EQ(static_cast<unsigned char>(dest[1]), 0xC2);
  EXPECT_EQ(dest[2], '\0');
  free(dest);
}

TEST(WideToMultiByte, UnmappableCharactersFollowThePolicy) {
  Converter latin1("ISO-8859-1");
  std::u16string text = u"a€b";
  struct Case {
    int policy;
    int result;
    int message;
  } cases[] = {{0, 1, 0}, {1, 0, kMsgConversionLossError}, {2, 0, kMsgConvCodePageUnmappable}};
  for (const Case& c : cases) {
    TestConnection tc;
    tc.conn.reportConversionErrors = c.policy;
    char buf[16] = {};
    char* dest = buf;
    int64_t out = 0;
    EXPECT_EQ(WideToMultiByte(&tc.conn, nullptr, latin1.cnv, text.data(), 6, &dest, sizeof buf, &out, 0, 0),
              c.result)
        << c.policy;
    EXPECT_EQ(tc.FirstMessage(), c.message) << c.policy;
    if (c.policy != 1) {
      EXPECT_EQ(std::string(buf), "a\x1A" "b") << c.policy;  // substitution stands
    }
  }
}

TEST(MultiByteToWide, ConvertsAllocatesAndTruncates) {
  Converter latin1("ISO-8859-1"), utf8("UTF-8");
  SQLWCHAR buf[16];
  SQLWCHAR* dest = buf;
  int64_t out = 0;
  ASSERT_EQ(MultiByteToWide(nullptr, latin1.cnv, "Gr\xFC\xDF" "e", 5, &dest, sizeof buf, &out, 0, 0), 1);
  EXPECT_EQ(out, 5);
  EXPECT_EQ(std::u16string(reinterpret_cast<char16_t*>(buf)), u"Grüße");

  // As large as needed, allocated.
  dest = nullptr;
  ASSERT_EQ(MultiByteToWide(nullptr, utf8.cnv, "h\xC3\xA9", kLengthNts, &dest, kLengthNts, &out, 1, 0), 1);
  ASSERT_NE(dest, nullptr);
  EXPECT_EQ(out, kLengthNts);
  EXPECT_EQ(std::u16string(reinterpret_cast<char16_t*>(dest)), u"hé");
  free(dest);

  // An odd caller buffer gets the text through a temporary.
  alignas(8) char raw[32];
  dest = reinterpret_cast<SQLWCHAR*>(raw + 1);
  ASSERT_EQ(MultiByteToWide(nullptr, latin1.cnv, "abc", 3, &dest, 8, &out, 0, 0), 1);
  EXPECT_EQ(memcmp(raw + 1, u"abc", 8), 0);
  EXPECT_EQ(dest, reinterpret_cast<SQLWCHAR*>(raw + 1));

  // Cut: terminated, and the units the whole text needs.
  dest = buf;
  ASSERT_EQ(MultiByteToWide(nullptr, latin1.cnv, "abcdefgh", 8, &dest, 8, &out, 0, 0), 1);
  EXPECT_EQ(std::u16string(reinterpret_cast<char16_t*>(buf)), u"abc");
  EXPECT_EQ(out, 8);

  // Empty source: a lone terminator.
  buf[0] = 'z';
  dest = buf;
  ASSERT_EQ(MultiByteToWide(nullptr, latin1.cnv, "", 0, &dest, 8, &out, 0, 0), 1);
  EXPECT_EQ(buf[0], 0);
}

TEST(MultiByteToWide, BadInputAndPolicies) {
  Converter utf8("UTF-8");
  SQLWCHAR buf[16];
  SQLWCHAR* dest = buf;
  int64_t out = 0;
  {
    TestConnection tc;
    EXPECT_EQ(MultiByteToWide(&tc.conn, utf8.cnv, "abc", -7, &dest, sizeof buf, &out, 0, 0), 0);
    EXPECT_EQ(tc.FirstMessage(), kMsgInvalidLength);
  }
  // A malformed UTF-8 byte is a loss under policies 1 and 2; the output is
  // still delivered.
  for (int policy : {0, 1, 2}) {
    TestConnection tc;
    tc.conn.reportConversionErrors = policy;
    dest = buf;
    int r = MultiByteToWide(&tc.conn, utf8.cnv, "a\xFF" "b", 3, &dest, sizeof buf, &out, 0, 0);
    EXPECT_EQ(r, policy == 0 ? 1 : 0) << policy;
    EXPECT_EQ(buf[0], u'a');
    EXPECT_EQ(buf[2], u'b');
    EXPECT_EQ(tc.FirstMessage(), policy == 0 ? 0 : policy == 1 ? kMsgConversionLossError : kMsgConvCodePageUnmappable);
  }
}

// Text through a connection's converter of a code page with shift states,
// both ways, as the driver converts parameters and column values.
std::string ToPage(ConnectionHandle* conn, UConverter* cnv, const std::u16string& text, int* result) {
  char* dest = nullptr;
  int64_t out = 0;
  *result = WideToMultiByte(conn, nullptr, cnv, text.data(), int64_t(text.size() * 2), &dest, 256, &out, 1, 1);
  std::string bytes = dest != nullptr ? std::string(dest, size_t(out)) : std::string();
  free(dest);
  return bytes;
}

std::u16string FromPage(UConverter* cnv, const std::string& bytes) {
  SQLWCHAR buf[256];
  SQLWCHAR* dest = buf;
  int64_t out = 0;
  EXPECT_EQ(MultiByteToWide(nullptr, cnv, bytes.data(), int64_t(bytes.size()), &dest, sizeof buf, &out, 0, 1), 1);
  return std::u16string(reinterpret_cast<const char16_t*>(buf), size_t(out));
}

TEST(ShiftedCodePages, ControlCodesStayThemselvesAndLackedCharactersBecomeSub) {
  // By Windows number, else (0) by identifier: JIS_Encoding.
  struct Page {
    long windows;
    long id;
    const char16_t* wide;  // a double-byte character of the page
  } pages[] = {{50220, 0, u"\u3042"}, {50221, 0, u"\u3042"}, {50225, 0, u"\uAC00"}, {50227, 0, u"\u4E2D"},
               {50229, 0, u"\u4E2D"},  {0, 16, u"\u3042"}};
  for (Page page : pages) {
    const long id = page.windows != 0 ? ucnvWindowsToIANA(page.windows) : page.id;
    ASSERT_NE(id, kCodePageNotFound) << page.windows;
    if (page.windows == 0) page.windows = id;  // names the case in messages
    UErrorCode e = U_ZERO_ERROR;
    UConverter* cnv = ucnvOpenAppCodePage(id, &e);
    ASSERT_TRUE(U_SUCCESS(e) && cnv != nullptr) << page.windows;
    ASSERT_TRUE(ConverterHasState(cnv)) << page.windows;
    const std::u16string dbc = page.wide;

    // Control bytes read as themselves, alone and after a double-byte character.
    EXPECT_EQ(FromPage(cnv, "A\x1A\x1C\x7F" "B"), u"A\x1A\x1C\x7F" u"B") << page.windows;
    int result = 0;
    const std::string dbcBytes = ToPage(nullptr, cnv, dbc, &result);
    ASSERT_EQ(result, 1) << page.windows;
    EXPECT_EQ(FromPage(cnv, dbcBytes + "\x1C\x7F\x1A"), dbc + u"\x1C\x7F\x1A") << page.windows;

    // Control codes sent as their own bytes, after a double-byte character too.
    for (const std::u16string& text : {std::u16string(u"\x1A\x1C\x7F"), dbc + u"\x7F\x1A\x1C" u"A"}) {
      const std::string bytes = ToPage(nullptr, cnv, text, &result);
      ASSERT_EQ(result, 1) << page.windows;
      const std::string tail = text.size() == 3 ? "\x1A\x1C\x7F" : "\x7F\x1A\x1C" "A";
      ASSERT_GE(bytes.size(), tail.size()) << page.windows;
      EXPECT_EQ(bytes.substr(bytes.size() - tail.size()), tail) << page.windows;
      EXPECT_EQ(FromPage(cnv, bytes), text) << page.windows;
    }

    // A character the page lacks becomes SUB, beside control codes that stay.
    const std::u16string lacking = dbc + u"\x1C\U0001F600\x1C\x1A" u"b";
    const std::string bytes = ToPage(nullptr, cnv, lacking, &result);
    ASSERT_EQ(result, 1) << page.windows;
    EXPECT_EQ(FromPage(cnv, bytes), dbc + u"\x1C\x1A\x1C\x1A" u"b") << page.windows;
    // Or is refused when the connection asks for errors.
    TestConnection tc;
    tc.conn.reportConversionErrors = 1;
    ToPage(&tc.conn, cnv, lacking, &result);
    EXPECT_EQ(result, 0) << page.windows;
    EXPECT_EQ(tc.FirstMessage(), kMsgConversionLossError) << page.windows;
    ucnv_close(cnv);
  }
}

TEST(PostConversionError, IcuCodesToMessages) {
  struct Case {
    int icu, message;
  } cases[] = {{0, 0}, {-1, 0}, {1, 20241}, {9, 20249}, {10, 20251}, {11, 0}, {12, 20252},
               {23, 20263}, {24, 0}};
  for (const Case& c : cases) EXPECT_EQ(ConversionErrorMessage(c.icu), c.message) << c.icu;
}

}  // namespace
