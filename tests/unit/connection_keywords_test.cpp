// Connection keywords: the parser, the merge with the data source's section
// and the defaults, and the output connection string.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <set>
#include <utility>
#include <vector>
#include <string>

#include "driver/odbc/connection_attributes.h"
#include "driver/odbc/connection_keywords.h"
#include "driver/odbc/connect_retries.h"
#include "driver/core/diagnostics.h"
#include "driver/core/handles.h"
#include "driver/tds/socket_netlib.h"
#include "driver/stmt/statement.h"
#include "driver/stmt/statement_attribute_checks.h"
#include "driver/core/driver_process.h"
#include "driver/stmt/connection_records.h"

namespace {

using WString = std::basic_string<SQLWCHAR>;

WString W(const std::string& s) { return WString(s.begin(), s.end()); }

std::string N(const SQLWCHAR* w) {
  std::string s;
  while (*w) s.push_back(static_cast<char>(*w++));
  return s;
}

struct Slots {
  Slots() : s(new AttributeSlot[kKeywordCount]) { memset(s.get(), 0, sizeof(AttributeSlot) * kKeywordCount); }
  AttributeSlot& operator[](int n) { return s[n]; }
  std::unique_ptr<AttributeSlot[]> s;
};

int Parse(const std::string& text, Slots& slots, uint64_t mask = kDriverConnectKeywords) {
  WString w = W(text);
  return ParseConnectionString(w.data(), static_cast<int64_t>(w.size()), slots.s.get(), mask);
}

TEST(ParseConnectionString, CasesFromTheKeywordTable) {
  struct Case {
    const char* text;
    int result;
    int keyword;          // slot to look at, -1 none
    const char* value;    // expected value when the slot is given
  } cases[] = {
      {"DSN=a;DRIVER={x}", 1, kKwDsn, "a"},
      {"DSN=a;DRIVER={x}", 1, kKwDriver, nullptr},
      {"DRIVER={x};DSN=a", 1, kKwDriver, "x"},
      {"DRIVER={x};DSN=a", 1, kKwDsn, nullptr},
      {"UID=a;UID=b", 1, kKwUid, "a"},
      {"uid=a;Uid=b", 1, kKwUid, "a"},
      {"PWD={p;q}", 1, kKwPwd, "p;q"},
      {"PWD={abc", 0, kKwPwd, nullptr},
      {"PWD={abc}x", 0, kKwPwd, "abc"},
      {"DSN=a; ", 0, kKwDsn, "a"},
      {"DSN=a;;", 0, kKwDsn, "a"},
      {"DSN=a;", 1, kKwDsn, "a"},
      {"  DSN=a", 1, kKwDsn, "a"},
      {"DSN =a", 0, kKwDsn, nullptr},
      {"Trusted_Connection=Yes;DSN=a", 0, kKwDsn, "a"},
      {"Server=s;DSN=a", 0, kKwServer, nullptr},
      {"Addr=h,1433", 1, kKwAddress, "h,1433"},
      {"RCCE=2", 1, kKwReportCodePageConversionErrors, "2"},
      {"DESC=x", 0, kKwDescription, nullptr},  // not accepted from a string
      {"DSN", 0, kKwDsn, nullptr},             // neither "=" nor ";" follows
      {"DSN;x", 1, kKwDsn, "x"},               // a key ended by ";" takes what follows
      {"DSN=", 1, kKwDsn, ""},
      {"", 1, -1, nullptr},
      // Inside braces "}}" is one "}", a single "}" ends the value.
      {"PWD={Pq}}x9};UID=u", 1, kKwPwd, "Pq}x9"},
      {"PWD={Pq}}x9};UID=u", 1, kKwUid, "u"},
      {"PWD={}}}", 1, kKwPwd, "}"},
      {"PWD={a}}}}b}", 1, kKwPwd, "a}}b"},
      {"PWD={}", 1, kKwPwd, ""},
      {"PWD={x}};UID=u}", 1, kKwPwd, "x};UID=u"},
      {"PWD={x}};UID=u}", 1, kKwUid, nullptr},
      {"PWD={{a=b}", 1, kKwPwd, "{a=b"},
      {"PWD={abc}}", 0, kKwPwd, nullptr},  // "}}" is a brace, so none closes
      {"PWD=a}b{c", 1, kKwPwd, "a}b{c"},   // unbraced: read to the separator
  };
  for (const Case& c : cases) {
    Slots slots;
    EXPECT_EQ(Parse(c.text, slots), c.result) << c.text;
    if (c.keyword < 0) continue;
    if (c.value != nullptr) {
      EXPECT_TRUE(slots[c.keyword].flags & kSlotGiven) << c.text;
      EXPECT_EQ(N(slots[c.keyword].value), c.value) << c.text;
    } else {
      EXPECT_FALSE(slots[c.keyword].flags & kSlotGiven) << c.text;
    }
  }
}

TEST(ParseConnectionString, LongKeysListFormAndMasks) {
  Slots slots;
  // 41 characters: unrecognised even though a keyword starts with it.
  std::string key41 = "SupportNumericPrecisionGreaterThan38xxxxx";
  ASSERT_EQ(key41.size(), 41u);
  EXPECT_EQ(Parse(key41 + "=1;DSN=d", slots), 0);
  EXPECT_EQ(N(slots[kKwDsn].value), "d");

  // A value longer than 4095 characters is cut there.
  Slots big;
  EXPECT_EQ(Parse("APP=" + std::string(5000, 'a'), big), 1);
  EXPECT_EQ(N(big[kKwApp].value).size(), 4095u);

  // The list form: NUL-terminated pairs ended by an empty string.
  Slots list;
  WString w = W(std::string("DSN=x\0UID=u\0PWD={a;b}\0\0", 24));
  EXPECT_EQ(ParseConnectionString(w.data(), -1, list.s.get(), kDriverConnectKeywords), 1);
  EXPECT_EQ(N(list[kKwUid].value), "u");
  EXPECT_EQ(N(list[kKwPwd].value), "a;b");

  // The browse mask refuses what only SQLDriverConnectW takes.
  Slots browse;
  EXPECT_EQ(Parse("DSN=a;QuotedId=No", browse, kBrowseConnectKeywords), 0);
  EXPECT_FALSE(browse[kKwQuotedId].flags & kSlotGiven);
}

// A real connection record and a private odbc.ini.
class KeywordMerge : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/marl_kw_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    ini_ = dir_ + "/odbc.ini";
    const char* old = getenv("ODBCINI");
    oldIni_ = old ? old : "";
    setenv("ODBCINI", ini_.c_str(), 1);
    ASSERT_EQ(AllocEnvironment(&env_), 0);
    ASSERT_EQ(AllocConnection(env_, &conn_), 0);
    record_ = AllocConnectionAttributeRecord(conn_);
    ASSERT_NE(record_, nullptr);
  }
  void TearDown() override {
    FreeConnectionAttributeRecord(conn_, record_);
    ReleaseConnectionChildren(conn_);
    FreeConnection(conn_);
    FreeEnvironment(env_);
    setenv("ODBCINI", oldIni_.c_str(), 1);
    (void)system(("rm -rf " + dir_).c_str());
    SetNetTraceLevel(0);
  }
  void Ini(const std::string& text) { std::ofstream(ini_) << text; }
  void Connect(const std::string& text) {
    WString w = W(text);
    ParseConnectionString(w.data(), static_cast<int64_t>(w.size()), record_->slots, kDriverConnectKeywords);
    ReadConnectionAttributes(conn_, record_, nullptr, w.data(), static_cast<int64_t>(w.size()));
  }
  AttributeSlot& Slot(int n) { return record_->slots[n]; }
  std::string Out(int64_t size, int64_t* length, int* result) {
    std::vector<SQLWCHAR> buf(static_cast<size_t>(size) + 1, 0xFFFF);
    std::basic_string<SQLWCHAR> text;
    ComposeOutConnectionString(conn_, record_->slots, 0, kKeywordCount - 1, &text);
    SQLSMALLINT shortLength = 0;
    *result = PutOutConnectionString(conn_, text, buf.data(), static_cast<SQLSMALLINT>(size), &shortLength);
    *length = shortLength;
    return N(buf.data());
  }

  std::string dir_, ini_, oldIni_;
  EnvironmentHandle* env_ = nullptr;
  ConnectionHandle* conn_ = nullptr;
  ConnectionAttributeRecord* record_ = nullptr;
};

TEST_F(KeywordMerge, StringThenSectionThenDefaults) {
  Ini("[ds1]\n"
      "UID=iniuser\n"
      "Database=inidb\n"
      "QuotedId=yes\n"
      "AnsiNPW=No\n"
      "ServerIPAddress=10.1.2.3\n"
      "ServerPortNumber=1433\n"
      "OutOfBandBehavior=1\n"
      "QueryTimeout=-1\n"
      "ReportCodePageConversionErrors=2\n"
      "ODBCAppCompat=ON\n"
      "ZURizuzging=17\n"
      "Language=\n");
  StatementHandle* existing = nullptr;
  ASSERT_EQ(AllocStatement(conn_, &existing), 0);
  existing->attributes[StatementAttributeSlot(SQL_ATTR_QUERY_TIMEOUT)] = 99;
  Connect("DSN=ds1;UID=struser;PWD={p;q}");
  // QueryTimeout -1 is kept, but statements get no time-out from it.
  EXPECT_EQ(GetStatementAttributeValue(existing, SQL_ATTR_QUERY_TIMEOUT), 0);
  EXPECT_EQ(N(Slot(kKwUid).value), "struser");  // the string wins
  EXPECT_EQ(N(Slot(kKwDatabase).value), "inidb");
  EXPECT_EQ(Slot(kKwDatabase).flags & (kSlotGiven | kSlotFromIni), kSlotGiven | kSlotFromIni);
  // Empty in the section counts as absent: the default stands.
  EXPECT_EQ(N(Slot(kKwLanguage).value), "(Default)");
  EXPECT_FALSE(Slot(kKwLanguage).flags & kSlotGiven);
  // Equal to the default in another case: not given.
  EXPECT_FALSE(Slot(kKwQuotedId).flags & kSlotGiven);
  EXPECT_TRUE(Slot(kKwQuotedId).flags & kSlotDefault);
  EXPECT_EQ(N(Slot(kKwAddress).value), "10.1.2.3,1433");
  EXPECT_EQ(Slot(kKwAddress).flags & (kSlotGiven | kSlotDerived | kSlotDefault), kSlotGiven);

  EXPECT_EQ(conn_->outOfBandBehavior, 1);
  EXPECT_EQ(conn_->queryTimeout, -1);
  EXPECT_EQ(conn_->reportConversionErrors, 2);
  EXPECT_EQ(conn_->reportDateTimeType, 1);  // default "1"
  EXPECT_EQ(conn_->timestampEscapesAsText, 1);
  EXPECT_TRUE(AppCompatibleMode());
  EXPECT_EQ(NetTraceLevel(), 1);  // one character only
  EXPECT_EQ(GetConnectionAttributeSlot(conn_, 1218), 0);  // AnsiNPW=No
  EXPECT_EQ(GetConnectionAttributeSlot(conn_, 1202), 1);  // UseProcForPrepare default
  EXPECT_EQ(N(conn_->dataSourceName), "ds1");
  EXPECT_EQ(N(conn_->password), "p;q");
  EXPECT_EQ(N(conn_->address), "10.1.2.3,1433");

  // The output string: given values that are not defaults, braces kept.
  int64_t length = 0;
  int result = 0;
  std::string out = Out(1024, &length, &result);
  EXPECT_EQ(result, 0);
  EXPECT_NE(out.find("DSN=ds1;"), std::string::npos);
  EXPECT_NE(out.find(";PWD={p;q}"), std::string::npos);
  EXPECT_NE(out.find(";Address=10.1.2.3,1433"), std::string::npos);
  EXPECT_EQ(out.find("QuotedId"), std::string::npos);
  EXPECT_EQ(out.find("Language"), std::string::npos);
  EXPECT_EQ(static_cast<int64_t>(out.size()), length);
}

// Every value the output string carries reads back as itself, however it
// mixes separators, braces, equals signs and blanks: a value that ended at
// its first ";" would hand the rest to the next connect as keywords.
TEST_F(KeywordMerge, OutputStringReadsBackEveryValue) {
  struct Case {
    const char* value;
    const char* written;  // how the output string writes it
  } cases[] = {
      {"plain", "plain"},
      {"p;q", "{p;q}"},
      {"Pq}x9", "{Pq}}x9}"},
      {"x};Address=host2,1;WSID=", "{x}};Address=host2,1;WSID=}"},
      {"{abc}", "{{abc}}}"},
      {"a=b", "{a=b}"},
      {" lead", "{ lead}"},
      {"trail ", "{trail }"},
      {"}}", "{}}}}}"},
      {"mid blank", "mid blank"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    memset(record_->slots, 0, sizeof record_->slots);
    for (int n : {int(kKwApp), int(kKwPwd)}) {
      const WString value = W(c.value);
      memcpy(record_->slots[n].value, value.c_str(), (value.size() + 1) * sizeof(SQLWCHAR));
      record_->slots[n].flags = kSlotGiven;
    }
    int64_t length = 0;
    int result = 0;
    const std::string out = Out(1024, &length, &result);
    EXPECT_EQ(out, std::string("PWD=") + c.written + ";APP=" + c.written);
    Slots back;
    EXPECT_EQ(Parse(out, back), 1) << out;
    EXPECT_EQ(N(back[kKwPwd].value), c.value) << out;
    EXPECT_EQ(N(back[kKwApp].value), c.value) << out;
    EXPECT_FALSE(back[kKwAddress].flags & kSlotGiven) << out;
  }
}

TEST_F(KeywordMerge, OutOfBandValuesAndMissingFile) {
  struct Case {
    const char* value;
    int expected;
  } cases[] = {{"1", 1}, {"0", 0}, {"01", 2}, {"3", 2}, {"", 2}};
  for (const Case& c : cases) {
    memset(record_->slots, 0, sizeof record_->slots);
    Ini(std::string("[d]\nOutOfBandBehavior=") + c.value + "\nServerIPAddress=10.1.2.3\n");
    Connect("DSN=d");
    EXPECT_EQ(conn_->outOfBandBehavior, c.expected) << c.value;
    EXPECT_EQ(N(Slot(kKwAddress).value), "10.1.2.3") << "an empty port adds no comma";
  }
  // No odbc.ini at all: defaults everywhere.
  unlink(ini_.c_str());
  memset(record_->slots, 0, sizeof record_->slots);
  Connect("DRIVER={marl27};Addr=h,1");
  EXPECT_EQ(N(Slot(kKwLanguage).value), "(Default)");
  EXPECT_EQ(conn_->outOfBandBehavior, 2);
  EXPECT_EQ(conn_->enableSqlWchar, 1);
  EXPECT_EQ(N(Slot(kKwAddress).value), "h,1");
}

TEST_F(KeywordMerge, OutputTruncationReportsOnceWithFullLength) {
  // 30 characters of output: "DSN=abcdefghijklmnopqrstuvwxyz".
  Connect("DSN=abcdefghijklmnopqrstuvwxyz");
  // Keep only DSN in the output.
  for (int n = 0; n < kKeywordCount; ++n)
    if (n != kKwDsn) record_->slots[n].flags &= static_cast<uint16_t>(~kSlotGiven);
  int64_t length = 0;
  int result = 0;
  std::string out = Out(10, &length, &result);
  EXPECT_EQ(out, "DSN=abcde");
  EXPECT_EQ(length, 30);
  EXPECT_EQ(result, SQL_SUCCESS_WITH_INFO);
  int number = 0;
  int32_t native = 0;
  ASSERT_EQ(PeekFirstDiag(conn_, &number, &native), 0);
  EXPECT_EQ(number, kMsgTruncated);
}

TEST(NormalizeYesNo, RewritesEveryYesNoSpelling) {
  struct Case {
    const char* in;
    const char* out;
    bool defaultFlag;
  } cases[] = {{"1", "Yes", false}, {"0", "No", true},  {"yes", "Yes", false}, {"TRUE", "Yes", false},
               {"off", "No", true}, {"10", "10", false}, {"maybe", "maybe", false}};
  for (const Case& c : cases) {
    AttributeSlot slot{};
    WString w = W(c.in);
    memcpy(slot.value, w.c_str(), (w.size() + 1) * sizeof(SQLWCHAR));
    NormalizeYesNo(&slot);
    EXPECT_EQ(N(slot.value), c.out);
    EXPECT_EQ((slot.flags & kSlotDefault) != 0, c.defaultFlag) << c.in;
  }
}

// Every yes/no keyword reads the same spellings the same way, from the
// connection string and from the data source's section (where the setup
// dialog writes "YES" and "NO"); any other value keeps the keyword's
// default and is named for the caller's warning.
TEST_F(KeywordMerge, EveryYesNoKeywordReadsTheSameSpellings) {
  struct Keyword {
    const char* name;
    int (*read)(ConnectionHandle*, const AttributeSlot*);
    int byDefault;
  } keywords[] = {
      {"QuotedId", [](ConnectionHandle* c, const AttributeSlot*) { return int(GetConnectionAttributeSlot(c, 1217)); }, 1},
      {"AnsiNPW", [](ConnectionHandle* c, const AttributeSlot*) { return int(GetConnectionAttributeSlot(c, 1218)); }, 1},
      {"LoadBalancing",
       [](ConnectionHandle* c, const AttributeSlot* s) {
         char alternates[kAlternateServersBytes];
         int64_t count = 0, delay = 0;
         int on = -1;
         ReadFailoverSettings(alternates, &count, &delay, &on, c, s);
         return on;
       },
       1},
      {"UseCodePageFallback", [](ConnectionHandle* c, const AttributeSlot*) { return int(c->codePageFallback); }, 0},
      {"EnableSQLWCHAR", [](ConnectionHandle* c, const AttributeSlot*) { return int(c->enableSqlWchar); }, 1},
      {"SnapshotSerializable", [](ConnectionHandle* c, const AttributeSlot*) { return int(c->snapshotSerializable); }, 0},
      {"SupportNumericPrecisionGreaterThan38", [](ConnectionHandle* c, const AttributeSlot*) { return int(c->precisionOver38); }, 0},
      {"PadVarbinary", [](ConnectionHandle* c, const AttributeSlot*) { return int(c->padVarbinary); }, 0},
      {"EnableBigint", [](ConnectionHandle* c, const AttributeSlot*) { return int(c->enableBigint); }, 0},
      {"ReportDateTimeType", [](ConnectionHandle* c, const AttributeSlot*) { return int(c->reportDateTimeType); }, 1},
      {"FetchTWFVudTime", [](ConnectionHandle* c, const AttributeSlot*) { return int(c->fetchTimeWithFractionAsTime); }, 0},
      {"FetchTSWTZasTimestamp",
       [](ConnectionHandle* c, const AttributeSlot*) { return int(c->fetchTimestampWithTimeZoneAsTimestamp); }, 0},
      {"SendTimestampEscapeAsString", [](ConnectionHandle* c, const AttributeSlot*) { return int(c->timestampEscapesAsText); }, 1},
      {"EnableCancelTimeout", [](ConnectionHandle* c, const AttributeSlot*) { return int(c->enableCancelTimeout); }, 0},
      {"ODBCAppCompat", [](ConnectionHandle*, const AttributeSlot*) { return AppCompatibleMode() ? 1 : 0; }, 0},
  };
  // -1: not a yes/no, the default stands.
  const std::pair<const char*, int> spellings[] = {
      {"1", 1},     {"Yes", 1},  {"YES", 1},    {"yes", 1},   {"True", 1},  {"tRUE", 1}, {"On", 1},
      {" on ", 1},  {"0", 0},    {"No", 0},     {"NO", 0},    {"no", 0},    {"False", 0}, {"FALSE", 0},
      {"Off", 0},   {"oFF", 0},  {"maybe", -1}, {"2", -1},    {"Y", -1},    {"01", -1},  {"yes please", -1},
  };
  for (const Keyword& k : keywords) {
    for (const auto& [spelling, want] : spellings) {
      for (bool fromIni : {false, true}) {
        SCOPED_TRACE(std::string(k.name) + "=" + spelling + (fromIni ? " in the section" : " in the string"));
        ConnectionHandle* conn = nullptr;
        ASSERT_EQ(AllocConnection(env_, &conn), 0);
        ConnectionAttributeRecord* record = AllocConnectionAttributeRecord(conn);
        const std::string pair = std::string(k.name) + "=" + spelling;
        Ini("[t]\n" + std::string(fromIni ? pair : "") + "\n");
        WString w = W("DSN=t;Address=h,1;" + std::string(fromIni ? "" : pair + ";"));
        ParseConnectionString(w.data(), static_cast<int64_t>(w.size()), record->slots, kDriverConnectKeywords);
        std::vector<std::u16string> refused;
        ReadConnectionAttributes(conn, record, nullptr, w.data(), static_cast<int64_t>(w.size()), &refused);
        EXPECT_EQ(k.read(conn, record->slots), want < 0 ? k.byDefault : want);
        if (want < 0) {
          ASSERT_EQ(refused.size(), 1u);
          // Leading and trailing blanks are not part of the value read.
          EXPECT_EQ(std::string(refused[0].begin(), refused[0].end()), pair);
        } else {
          EXPECT_TRUE(refused.empty());
        }
        FreeConnectionAttributeRecord(conn, record);
        ReleaseConnectionChildren(conn);
        FreeConnection(conn);
      }
    }
  }
}

TEST(LoadBalancingSeed, StaysNonNegativeAndMovesOn) {
  // A thread identifier whose low 32 bits read as a negative number.
  const uint64_t thread = 0x00007F12F7D8A740ull;
  const int32_t first = NextLoadBalancingSeed(-1, thread);
  EXPECT_GE(first, 0);
  EXPECT_EQ(first, int32_t(0x77D8A740));
  // The next connect moves on from there instead of starting over.
  EXPECT_EQ(NextLoadBalancingSeed(first, thread), first % 9973);
  EXPECT_EQ(NextLoadBalancingSeed(5, thread), 5 + 9901);
  // Two servers: successive seeds below the wrap alternate between them.
  int32_t seed = 5;
  std::set<int> picked;
  for (int i = 0; i < 4; ++i) picked.insert((seed = NextLoadBalancingSeed(seed, thread)) % 2);
  EXPECT_EQ(picked.size(), 2u);
  // The same thread address in other processes: not always the same
  // server of two.
  std::set<int> starts;
  for (uint64_t pid = 1000; pid < 1010; ++pid) starts.insert(NextLoadBalancingSeed(-1, LoadBalancingStart(thread, pid)) % 2);
  EXPECT_EQ(starts.size(), 2u);
}

}  // namespace
