// The Windows mapper's connection-string rules: pairs, the option keys
// taken out of the string, the SRVR rename and the server-version test.
#include <gtest/gtest.h>

#include <string>

#include "windows/mapper/connect_string.h"

namespace {

using mapper::ConnAttributes;

// Runs connection strings through the mapper's steps and checks the text, option values and error
// codes that come out. A string is parsed into ordered pairs, the mapper's own keys are taken out
// into an option array, the server keyword is renamed, and the remaining pairs are built back into
// a string. Further tests use the parts alone: error offsets, the data source lookup, edits,
// profile values and version flags. Key lookups ignore case throughout the cases shown.
std::string narrow(std::u16string_view s) {
  std::string out;
  for (char16_t c : s) out += c < 0x80 ? static_cast<char>(c) : '?';
  return out;
}

struct Rewritten {
  int error;
  std::string text;
  std::uint32_t options[mapper::kMapperOptionCount];
  std::string bad;
};

// Options start from fixed values, so a case can tell a changed entry from an untouched one. A
// parse failure returns 2704 at once with empty text; after a refused option value the rename and
// build still run, and the caller looks at error first.
Rewritten rewrite(const std::u16string& in) {
  Rewritten r{};
  const std::uint32_t initial[] = {1, 0, 0, 0, 0, 1, 0, 0};
  for (int i = 0; i < mapper::kMapperOptionCount; ++i) r.options[i] = initial[i];
  ConnAttributes a;
  std::size_t offset = 0;
  if (a.parse(in, &offset) != 0) {
    r.error = 2704;
    return r;
  }
  std::u16string bad;
  r.error = mapper::takeMapperOptions(&a, r.options, &bad);
  mapper::renameServerKeyword(&a);
  r.text = narrow(a.build());
  r.bad = narrow(bad);
  return r;
}

TEST(MapperConnectString, OptionKeysLeaveTheStringOthersStay) {
  struct {
    std::u16string in;
    std::string out;
    int option;  // -1: none to check
    std::uint32_t value;
  } cases[] = {
      {u"DSN=x;PV=1;UID=u", "DSN=x;UID=u", mapper::kPadVarbinary, 1},
      // A value that spells an option key is a value, not a key.
      {u"UID=PV;PWD={a;b}", "UID=PV;PWD={a;b}", mapper::kPadVarbinary, 0},
      {u"UID=srvr", "UID=srvr", -1, 0},
      // Only the first SRVR becomes SERVER.
      {u"SRVR=h;SRVR=k", "SERVER=h;SRVR=k", -1, 0},
      {u"UID=u;DSN=x", "UID=u;DSN=x", -1, 0},
      {u"SSS=2", "", mapper::kSnapshotSerializable, 2},
      {u"STSESS=5", "", mapper::kSendTimestampEscapeAsString, 0},
      {u"stsess=1;x=y", "x=y", mapper::kSendTimestampEscapeAsString, 1},
      {u"SendTimestampEscapeAsString=0", "", mapper::kSendTimestampEscapeAsString, 0},
      {u"ReportMSDriverName = 1 ;Server=s", "Server=s", mapper::kReportMSDriverName, 1},
      {u"FetchTSWTZasTimestamp={+7}", "", mapper::kFetchTSWTZasTimestamp, 7},
      {u"FTWFSAT=4294967295", "", mapper::kFetchTWFVudTime, 4294967295u},
      {u"SNPGT38=1;RDTT=0", "", mapper::kReportDateTimeType, 0},
      // Braces kept, "}}" kept doubled, a value with edge blanks braced.
      {u"Driver={SQL Server};PWD={a}}b};APP=x y", "Driver={SQL Server};PWD={a}}b};APP=x y", -1, 0},
      {u";;DSN = d ;;", "DSN=d", -1, 0},
      {u"", "", -1, 0},
  };
  // The option value is checked after its braces and edge blanks are gone, so {+7} gives 7. STSESS
  // works differently from the numeric keys: 5 gives 0, because what counts is whether the text
  // begins with "1". 4294967295 is the largest value that fits.
  for (const auto& c : cases) {
    Rewritten r = rewrite(c.in);
    EXPECT_EQ(0, r.error) << narrow(c.in);
    EXPECT_EQ(c.out, r.text) << narrow(c.in);
    if (c.option >= 0) {
      EXPECT_EQ(c.value, r.options[c.option]) << narrow(c.in);
    }
  }
  // Nothing else changed in the SSS case.
  Rewritten r = rewrite(u"SSS=2");
  // Matches the starting values except at index 2, where SSS put its 2.
  const std::uint32_t expect[] = {1, 0, 2, 0, 0, 1, 0, 0};
  for (int i = 0; i < mapper::kMapperOptionCount; ++i) EXPECT_EQ(expect[i], r.options[i]) << i;
}

TEST(MapperConnectString, BadOptionValuesAreRefusedAndChangeNothing) {
  struct {
    std::u16string in;
    int error;
    std::string bad;
  } cases[] = {
      {u"PV=abc", 2702, "abc"},
      {u"SSS=99999999999", 2701, "99999999999"},
      {u"PV=1;RDTT=", 2702, ""},
      {u"RMSDN=-1", 2702, "-1"},
      {u"SSS=4294967296", 2701, "4294967296"},
  };
  // Text that is no unsigned number, an empty value and a minus sign give 2702, while digits too
  // large for 32 bits, from 4294967296 on, give 2701. The offending value comes back as written.
  for (const auto& c : cases) {
    Rewritten r = rewrite(c.in);
    EXPECT_EQ(c.error, r.error) << narrow(c.in);
    EXPECT_EQ(c.bad, r.bad) << narrow(c.in);
    EXPECT_EQ(0u, r.options[mapper::kPadVarbinary]) << narrow(c.in);  // the good PV=1 before it is not kept
  }
}

TEST(MapperConnectString, MalformedStringsGiveTheOffset) {
  struct {
    std::u16string in;
    std::size_t offset;
  } cases[] = {{u"DSN", 0}, {u"DSN=x;garbage", 6}, {u"=x", 0}, {u"PWD={open", 4}, {u"PWD={a}b", 7}};
  // The offset names the start of a pair lacking its key or equals sign, the opening brace when it
  // is never closed, or the first character after a closing brace that should have ended the
  // value. In PWD={a}b that is the b at 7.
  for (const auto& c : cases) {
    ConnAttributes a;
    // Starts at 99 so that an expected 0 proves the parser wrote it.
    std::size_t offset = 99;
    EXPECT_EQ(1, a.parse(c.in, &offset)) << narrow(c.in);
    EXPECT_EQ(c.offset, offset) << narrow(c.in);
  }
}

TEST(MapperConnectString, DataSourceOnlyWhenFirst) {
  ConnAttributes a;
  ASSERT_EQ(0, a.parse(u"dsn={my dsn};UID=u", nullptr));
  ASSERT_NE(nullptr, mapper::namedDataSource(a));
  EXPECT_EQ(u"my dsn", *mapper::namedDataSource(a));
  // Parsing again on the same object has to drop the earlier pairs, or dsn would still be first
  // and the lookup would succeed. The offset pointer may be null.
  ASSERT_EQ(0, a.parse(u"UID=u;DSN=x", nullptr));
  EXPECT_EQ(nullptr, mapper::namedDataSource(a));
}

TEST(MapperConnectString, EditsKeepOrderAndQuote) {
  ConnAttributes a;
  ASSERT_EQ(0, a.parse(u"DSN=x;DB=d;uid=old", nullptr));
  a.remove(u"DB");
  // An existing key is found without regard to case and keeps its place and spelling, so UID
  // changes the value of uid; new keys go to the end.
  a.set(u"UID", u"new;one");
  a.set(u"PWD", u"");
  a.set(u"Trusted_Connection", u" Yes");
  EXPECT_EQ("DSN=x;uid={new;one};PWD=;Trusted_Connection={ Yes}", narrow(a.build()));
  EXPECT_EQ(u"{a}}b}", mapper::quoteValue(u"a}b"));
  // Doubling applies to closing braces. An opening brace inside the value stays single, so {x
  // becomes {{x}.
  EXPECT_EQ(u"{{x}", mapper::quoteValue(u"{x"));
}

TEST(MapperOptionsFromProfile, ConversionTable) {
  struct {
    int option;
    std::u16string text;
    int error;
    std::uint32_t value;
  } cases[] = {
      {mapper::kSendTimestampEscapeAsString, u"1", 0, 1},
      {mapper::kSendTimestampEscapeAsString, u"10", 0, 1},  // begins with "1"
      {mapper::kSendTimestampEscapeAsString, u"yes", 0, 0},
      {mapper::kSendTimestampEscapeAsString, u"", 0, 0},
      {mapper::kSnapshotSerializable, u" +1 ", 0, 1},
      {mapper::kPadVarbinary, u"x", 2702, 77},
      {mapper::kPadVarbinary, u"", 2702, 77},
      {mapper::kReportDateTimeType, u"4294967296", 2701, 77},
  };
  for (const auto& c : cases) {
    // The preset 77 shows that a refused value leaves the target alone.
    std::uint32_t v = 77;
    EXPECT_EQ(c.error, mapper::optionFromProfile(c.option, c.text, &v)) << narrow(c.text);
    EXPECT_EQ(c.value, v) << narrow(c.text);
  }
}

TEST(MapperServerVersion, FlagsByTheFirstTwoCharacters) {
  struct {
    std::u16string version;
    int is2005, is2008;
  } cases[] = {{u"08.00.2039", 0, 0}, {u"09.00.1399", 1, 0}, {u"10.00.1600", 1, 1},
               {u"16.00.1000", 1, 1}, {u"", 0, 0}};
  for (const auto& c : cases) {
    int a = 0, b = 0;
    mapper::classifyServerVersion(c.version, &a, &b);
    EXPECT_EQ(c.is2005, a) << narrow(c.version);
    EXPECT_EQ(c.is2008, b) << narrow(c.version);
  }
}

}  // namespace
