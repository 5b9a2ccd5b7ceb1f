// Diagnostic lists: posting, ordering, server-message mapping and reading
// back through the bodies of SQLGetDiagRecW / SQLGetDiagFieldW.
#include <unistd.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "driver/core/diagnostics.h"
#include "driver/odbc/diagnostic_reading.h"
#include "driver/core/handles.h"
#include "driver/stmt/connection_records.h"

namespace {

// These tests post driver messages and hand-built server tokens to a connection's diagnostic list,
// then read them back through GetDiagRec and GetDiagField, whose results are compared with the
// expected states, texts and order. The fixture's Get and Number go through the reading functions,
// while some tests also walk the linked list directly to see what is stored. The two views can
// differ, because reading may sort the list, hide it while it is held, or put a record in front
// that is not stored. The ODBC version in the environment's first attribute steers both states and
// order, and tests change it midway.
const std::string kPrefix = "[Zel][ODBC Marlwire Driver]";


// Keeps the low byte of each unit, enough for the ASCII and Latin-1 texts used here. A negative n
// stops at the terminator, any other value copies exactly n units.
std::string Narrow(const SQLWCHAR* s, int n = -1) {
  std::string out;
  for (int i = 0; n < 0 ? s[i] != 0 : i < n; ++i) out += static_cast<char>(s[i]);
  return out;
}

// Body of a TDS 7.0 ERROR/INFO token.
std::vector<uint8_t> Token(int32_t number, uint8_t state, uint8_t severity, const std::string& text,
                           const std::string& server = "", const std::string& procedure = "",
                           uint16_t line = 0) {
  // Layout: number (4 bytes), state, severity, text length (2 bytes), text, server name and
  // procedure name each behind a one-byte length, then the line (2 bytes). Numbers are
  // little-endian, so 208 starts the token as D0 00 00 00.
  std::vector<uint8_t> t;
  for (int i = 0; i < 4; ++i) t.push_back(static_cast<uint8_t>(static_cast<uint32_t>(number) >> (8 * i)));
  t.push_back(state);
  t.push_back(severity);
  // Lengths count characters, not bytes: "ab" has length 2 but takes 4 bytes.
  t.push_back(static_cast<uint8_t>(text.size()));
  t.push_back(static_cast<uint8_t>(text.size() >> 8));
  auto wide = [&](const std::string& s) {
    for (char c : s) {
      t.push_back(static_cast<uint8_t>(c));
      t.push_back(0);
    }
  };
  wide(text);
  t.push_back(static_cast<uint8_t>(server.size()));
  wide(server);
  t.push_back(static_cast<uint8_t>(procedure.size()));
  wide(procedure);
  t.push_back(static_cast<uint8_t>(line));
  t.push_back(static_cast<uint8_t>(line >> 8));
  return t;
}

// An environment of the given ODBC version with one TDS 7.0 connection; the
// message texts come from the catalog the build staged.
class Diagnostics : public ::testing::Test {
 protected:
  void SetUpWith(int version) {
    const char* build = std::getenv("MARL_BUILD_DIR");
    ASSERT_NE(build, nullptr);
    // One file per process: ctest runs these tests in parallel processes.
    ini_ = std::string(build) + "/testenv/diag_odbcinst_" + std::to_string(getpid()) + ".ini";
    // The temporary stream closes at the end of this statement, so the file is complete before the
    // driver can look for it.
    std::ofstream(ini_) << "[ODBC]\nInstallDir=" << build << "/stage\n";
    setenv("ODBCINST", ini_.c_str(), 1);
    ASSERT_EQ(AllocEnvironment(&env_), SQL_SUCCESS);
    // The first attribute holds the ODBC version. It is set before the connection is allocated,
    // and the tests overwrite it to switch behaviour.
    env_->attributes[0] = version;
    ASSERT_EQ(AllocConnection(env_, &dbc_), SQL_SUCCESS);
    // Makes the connection read tokens in the wide-character layout that Token builds. The test
    // that clears these flags has to supply 8-bit text instead.
    dbc_->capabilityFlags |= 0x10000;
  }
  void SetUp() override { SetUpWith(SQL_OV_ODBC3); }
  // The null checks matter because a failed assertion can end SetUp before both handles exist. The
  // connection goes before the environment it was allocated from.
  void TearDown() override {
    if (dbc_ != nullptr) FreeConnection(dbc_);
    if (env_ != nullptr) FreeEnvironment(env_);
    unsetenv("ODBCINST");
    if (!ini_.empty()) std::remove(ini_.c_str());
  }

  // State and text stay empty when the read fails, so rc should be checked first where an empty
  // text would be ambiguous. The length counts characters, without the terminator.
  struct Read {
    SQLRETURN rc;
    std::string state;
    SQLINTEGER native;
    std::string text;
    SQLSMALLINT length;
  };
  Read Get(int record, SQLSMALLINT capacity = 512) {
    Read r{};
    SQLWCHAR state[6] = {0};
    // The buffer has at least one element, so a zero or negative capacity can be passed on with a
    // valid pointer.
    std::vector<SQLWCHAR> text(capacity > 0 ? capacity : 1);
    r.rc = GetDiagRec(SQL_HANDLE_DBC, dbc_, static_cast<SQLSMALLINT>(record), state, &r.native,
                      text.data(), capacity, &r.length);
    if (r.rc == SQL_SUCCESS || r.rc == SQL_SUCCESS_WITH_INFO) {
      r.state = Narrow(state);
      r.text = Narrow(text.data());
    }
    return r;
  }
  // The record count is a header field, hence record number 0.
  SQLINTEGER Number() {
    SQLINTEGER n = -1;
    EXPECT_EQ(GetDiagField(SQL_HANDLE_DBC, dbc_, 0, SQL_DIAG_NUMBER, &n, 0, nullptr), SQL_SUCCESS);
    return n;
  }
  // Lets a test pass a temporary. Inside, the named parameter is an lvalue, so the call goes to
  // the overload below and does not recurse.
  int PostServer(std::vector<uint8_t>&& token, int32_t row = -1) { return PostServer(token, row); }
  // Takes the token by non-const reference because posting can rewrite its severity byte, which
  // one test inspects afterwards.
  int PostServer(std::vector<uint8_t>& token, int32_t row = -1) {
    return PostServerMessage(dbc_, 0, token.data(), static_cast<int>(token.size()), row, -1, 0);
  }

  std::string ini_;
  EnvironmentHandle* env_ = nullptr;
  ConnectionHandle* dbc_ = nullptr;
};

TEST_F(Diagnostics, SequencesAndTheOutOfMemoryRecordInFront) {
  ASSERT_EQ(PostDiagMessage(dbc_, 20132), 0);
  ASSERT_EQ(PostDiagMessage(dbc_, 20410), 0);
  ASSERT_EQ(PostDiagMessage(dbc_, 20990), 0);
  std::vector<int> sequences;
  for (DiagRecord* r = dbc_->head.diag.head; r != nullptr; r = r->next) sequences.push_back(r->sequence);
  EXPECT_EQ(sequences, (std::vector<int>{0, 1, 2}));

  // The out-of-memory message returns -1 and adds no record. Reading makes it up as record 1, so
  // the three stored records move to positions 2 to 4.
  EXPECT_EQ(PostDiagMessage(dbc_, kMsgOutOfMemory), -1);
  EXPECT_EQ(dbc_->head.diag.tail->messageNumber, 20990) << "20157 is never stored";
  Read first = Get(1);
  EXPECT_EQ(first.state, "HY001");
  EXPECT_EQ(first.text, kPrefix + "Out of memory");
  EXPECT_EQ(Get(2).state, "08S01");
  // The 01004 warning (posted second) reads after both errors.
  EXPECT_EQ(Get(3).state, "HYC00");
  EXPECT_EQ(Get(4).state, "01004");
  EXPECT_EQ(Get(5).rc, SQL_NO_DATA);
  EXPECT_EQ(Number(), 4) << "the made-up record counts with the stored ones";
  int number = 0;
  int32_t native = -1;
  // Peeking looks at the stored list only, so it reports 20132 and not the out-of-memory record.
  EXPECT_EQ(PeekFirstDiag(dbc_, &number, &native), 0);
  EXPECT_EQ(number, 20132);

  ClearDiagRecords(dbc_);
  // Clearing also forgets the out-of-memory condition; otherwise the made-up record would still
  // read here.
  EXPECT_EQ(Get(1).rc, SQL_NO_DATA);
  EXPECT_EQ(PeekFirstDiag(dbc_, &number, &native), SQL_NO_DATA);
}

TEST_F(Diagnostics, Odbc3SortsByRowThenNumberOdbc2KeepsPostingOrder) {
  for (int version : {SQL_OV_ODBC3, SQL_OV_ODBC2}) {
    env_->attributes[0] = version;
    ClearDiagRecords(dbc_);
    // The warning is posted first but for row 5, while the other two have no row. ODBC 3 therefore
    // reads it last, and ODBC 2 leaves it first.
    PostDiagMessageAt(dbc_, 20410, 5, 1);
    PostServer(Token(208, 1, 16, "Invalid object name 't'."));
    PostDiagMessage(dbc_, 20132);
    std::vector<SQLINTEGER> natives;
    std::vector<std::string> states;
    for (int i = 1; i <= 3; ++i) {
      Read r = Get(i);
      ASSERT_EQ(r.rc, SQL_SUCCESS);
      natives.push_back(r.native);
      states.push_back(r.state);
    }
    if (version == SQL_OV_ODBC3) {
      EXPECT_EQ(states, (std::vector<std::string>{"42S02", "08S01", "01004"}));
    } else {
      EXPECT_EQ(states, (std::vector<std::string>{"01004", "S0002", "08S01"}));
    }
  }
}

// A client code page whose converter does not open: the texts read as
// nothing, but sorting and reading the list add nothing to it (each lookup
// once posted a conversion error onto the list being walked, without end).
TEST_F(Diagnostics, ReadingWithAnUnopenableCodePageAddsNoRecords) {
  dbc_->clientCodePage = 14;  // a table name ICU has no converter for
  PostDiagMessage(dbc_, 20132);
  PostDiagMessageAt(dbc_, 20410, 2, 1);
  // The second round would expose a record that the first round's sorting or reading had added.
  for (int round = 0; round < 2; ++round) {
    SortDiagRecords(dbc_);
    EXPECT_EQ(Number(), 2);
    EXPECT_EQ(Get(1).rc, SQL_SUCCESS);
    EXPECT_EQ(Get(2).rc, SQL_SUCCESS);
    EXPECT_EQ(Get(3).rc, SQL_NO_DATA);
  }
}

TEST_F(Diagnostics, ServerMessageReadsWithStatePairNativeAndServerTag) {
  ASSERT_EQ(PostServer(Token(208, 1, 16, "Invalid object name 't'.", "srv", "proc", 7)), 0);
  Read r = Get(1);
  EXPECT_EQ(r.state, "42S02");
  EXPECT_EQ(r.native, 208);
  EXPECT_EQ(r.text, kPrefix + "[SQL Server]Invalid object name 't'.");
  // GetDiagRec counts in characters, whereas GetDiagField below takes and returns sizes in bytes.
  EXPECT_EQ(r.length, static_cast<SQLSMALLINT>(r.text.size()));

  SQLWCHAR text[32];
  SQLSMALLINT length = 0;
  // The identifiers -1152, -1153 and -1154 are driver-specific fields that return the server name,
  // the procedure name and the line.
  EXPECT_EQ(GetDiagField(SQL_HANDLE_DBC, dbc_, 1, -1152, text, sizeof text, &length), SQL_SUCCESS);
  EXPECT_EQ(Narrow(text), "srv");
  EXPECT_EQ(GetDiagField(SQL_HANDLE_DBC, dbc_, 1, -1153, text, sizeof text, &length), SQL_SUCCESS);
  EXPECT_EQ(Narrow(text), "proc");
  SQLUSMALLINT line = 0;
  EXPECT_EQ(GetDiagField(SQL_HANDLE_DBC, dbc_, 1, -1154, &line, 0, nullptr), SQL_SUCCESS);
  EXPECT_EQ(line, 7);
}

TEST_F(Diagnostics, StateOfAServerMessageFollowsTheVersionWhenPosted) {
  env_->attributes[0] = SQL_OV_ODBC2;
  PostServer(Token(208, 1, 16, "Invalid object name 't'."));
  PostDiagMessage(dbc_, 20132);
  EXPECT_EQ(Get(1).state, "S0002");
  EXPECT_EQ(Get(2).state, "08S01");
  env_->attributes[0] = SQL_OV_ODBC3;
  EXPECT_EQ(Get(2).state, "08S01");
  EXPECT_EQ(Get(1).state, "S0002") << "a server record keeps the state chosen when posted";
  ClearDiagRecords(dbc_);
  PostDiagMessage(dbc_, 20990);
  // Only the version changes between the two reads of this one record, and its state follows from
  // S1C00 to HYC00.
  env_->attributes[0] = SQL_OV_ODBC2;
  EXPECT_EQ(Get(1).state, "S1C00") << "a driver record is looked up again at every read";
  env_->attributes[0] = SQL_OV_ODBC3;
  EXPECT_EQ(Get(1).state, "HYC00");
}

TEST_F(Diagnostics, SeverityFollowsTheStateAndUnknownErrorsMapBySeverity) {
  struct Case {
    int32_t number;
    uint8_t severity;
    const char* text;
    int messageNumber;  // 0: the server's own state pair is known
    // Severity after posting, made to agree with the state: 3606 arrives as 16 but maps to the
    // warning 01000 and drops to 10, while 2627 arrives as 5 and rises to 16 for the error 23000.
    uint8_t severityAfter;
    const char* state;
  };
  const Case cases[] = {
      {3606, 16, "Arithmetic overflow occurred.", 0, 10, "01000"},
      {2627, 5, "Violation of PRIMARY KEY constraint.", 0, 16, "23000"},
      {50000, 14, "user error", 20136, 14, "42000"},
      {50000, 17, "resources", 20146, 17, "HY000"},
      {50000, 20, "fatal", 20146, 20, "HY000"},
      {50000, 0, "note", 20401, 0, "01000"},
      {4060, 11, "Cannot open database.", 0, 11, "08001"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    ClearDiagRecords(dbc_);
    // Kept in a variable since posting changes it: byte 5, after four bytes of number and one of
    // state, is the severity.
    std::vector<uint8_t> token = Token(c.number, 1, c.severity, c.text);
    ASSERT_EQ(PostServer(token), 0);
    EXPECT_EQ(dbc_->head.diag.head->messageNumber, c.messageNumber);
    EXPECT_EQ(DiagClass(dbc_->head.diag.head), c.severityAfter);
    EXPECT_EQ(token[5], c.severityAfter) << "the caller's token follows the record";
    Read r = Get(1);
    EXPECT_EQ(r.state, c.state);
    EXPECT_EQ(r.text, kPrefix + "[SQL Server]" + c.text) << "a server record keeps its own text";
  }
}

TEST_F(Diagnostics, TypeAddedNoticeAsksForTheUserTypesAgain) {
  PostServer(Token(50000, 1, 0, "TYPE ADDED."));
  // An informational message with this text sets a flag on the connection, so the user types can
  // be loaded again later.
  EXPECT_TRUE(dbc_->flags & kConnReloadUserTypes);
}

TEST_F(Diagnostics, DropMessagesAreToldApartByTheirText) {
  PostServer(Token(3701, 1, 11, "Cannot drop the index 't.i', because it does not exist."));
  PostServer(Token(3703, 1, 11, "Cannot drop the table 't', because it does not exist."));
  EXPECT_EQ(Get(1).native, 3703);
  EXPECT_EQ(Get(1).state, "42S12");
  EXPECT_EQ(Get(2).native, 3701);
  EXPECT_EQ(Get(2).state, "42S02");
}

TEST_F(Diagnostics, DeferredMessagesReleaseTheHeadOfTheList) {
  // A server record first: it is dropped.
  PostServer(Token(208, 1, 16, "first"));
  PostDiagMessage(dbc_, 20132);
  dbc_->head.diag.flags |= kDiagHeld;
  // While the list is held it reads as empty, although both records are still stored.
  EXPECT_EQ(Number(), 0);
  EXPECT_EQ(Get(1).rc, SQL_NO_DATA);
  // Message 16902 is a signal and is not stored itself. It ends the hold and drops the server
  // record at the head, which leaves only the driver record.
  ASSERT_EQ(PostServer(Token(16902, 1, 16, "release")), 0);
  EXPECT_FALSE(dbc_->head.diag.flags & kDiagHeld);
  EXPECT_EQ(Number(), 1);
  EXPECT_EQ(Get(1).state, "08S01");

  // A driver record first: it moves behind the others.
  PostServer(Token(208, 1, 16, "second"));
  // The list is not held this time, yet the signal still acts on its head: the driver record goes
  // to the end, and both records remain.
  ASSERT_EQ(PostServer(Token(16902, 1, 16, "release")), 0);
  EXPECT_EQ(Number(), 2);
  EXPECT_EQ(Get(1).text, kPrefix + "[SQL Server]second");
  EXPECT_EQ(Get(2).state, "08S01");
}

TEST_F(Diagnostics, TruncatedTextReportsItsFullLength) {
  PostDiagMessage(dbc_, 20990);
  Read whole = Get(1);
  // A capacity of 10 leaves room for 9 characters and the terminator, but the reported length is
  // that of the whole text.
  Read cut = Get(1, 10);
  EXPECT_EQ(cut.rc, SQL_SUCCESS_WITH_INFO);
  EXPECT_EQ(cut.text, kPrefix.substr(0, 9));
  EXPECT_EQ(cut.length, whole.length);
  EXPECT_EQ(Get(1, -2).rc, SQL_ERROR) << "a negative capacity is refused, never unlimited";

  SQLWCHAR text[8];
  SQLSMALLINT bytes = 0;
  // The capacity is 16 bytes here, so 7 characters fit, and the full length comes back in bytes,
  // twice the character count.
  EXPECT_EQ(GetDiagField(SQL_HANDLE_DBC, dbc_, 1, SQL_DIAG_MESSAGE_TEXT, text, sizeof text, &bytes),
            SQL_SUCCESS_WITH_INFO);
  EXPECT_EQ(Narrow(text), kPrefix.substr(0, 7));
  EXPECT_EQ(bytes, 2 * whole.length);
}

TEST_F(Diagnostics, FieldsOfADriverRecordAndRefusedRequests) {
  PostDiagMessage(dbc_, 20990);
  SQLWCHAR text[32];
  SQLSMALLINT length = -1;
  struct TextCase {
    SQLSMALLINT identifier;
    const char* expected;
  };
  for (const TextCase& c : {TextCase{SQL_DIAG_SQLSTATE, "HYC00"},
                            TextCase{SQL_DIAG_CLASS_ORIGIN, "ISO 9075"},
                            TextCase{SQL_DIAG_SUBCLASS_ORIGIN, "ISO 9075"},
                            TextCase{SQL_DIAG_CONNECTION_NAME, "NetConn: 00000000"},
                            TextCase{-1152, ""}, TextCase{-1153, ""}}) {
    SCOPED_TRACE(c.identifier);
    EXPECT_EQ(GetDiagField(SQL_HANDLE_DBC, dbc_, 1, c.identifier, text, sizeof text, &length),
              SQL_SUCCESS);
    EXPECT_EQ(Narrow(text), c.expected);
    // Lengths are in bytes: "HYC00" gives 10, and the server and procedure names, which a driver
    // record lacks, give 0.
    EXPECT_EQ(length, static_cast<SQLSMALLINT>(2 * std::strlen(c.expected)));
  }
  SQLUSMALLINT line = 99;
  // The preset 99 shows that the line is really written as 0 for a driver record.
  EXPECT_EQ(GetDiagField(SQL_HANDLE_DBC, dbc_, 1, -1154, &line, 0, nullptr), SQL_SUCCESS);
  EXPECT_EQ(line, 0);
  SQLLEN row = 0;
  EXPECT_EQ(GetDiagField(SQL_HANDLE_DBC, dbc_, 1, SQL_DIAG_ROW_NUMBER, &row, 0, nullptr), SQL_SUCCESS);
  // A record posted without a row reports -1, the value of SQL_NO_ROW_NUMBER.
  EXPECT_EQ(row, -1);

  SQLINTEGER n;
  // Header fields are refused on a record and record fields on the header. Only a record number
  // past the end gives SQL_NO_DATA, and a handle type that does not match the handle gives
  // SQL_INVALID_HANDLE.
  EXPECT_EQ(GetDiagField(SQL_HANDLE_DBC, dbc_, 1, SQL_DIAG_NUMBER, &n, 0, nullptr), SQL_ERROR);
  EXPECT_EQ(GetDiagField(SQL_HANDLE_DBC, dbc_, 0, SQL_DIAG_SQLSTATE, text, sizeof text, nullptr),
            SQL_ERROR);
  EXPECT_EQ(GetDiagField(SQL_HANDLE_DBC, dbc_, 0, SQL_DIAG_RETURNCODE, &n, 0, nullptr), SQL_ERROR);
  EXPECT_EQ(GetDiagField(SQL_HANDLE_DBC, dbc_, 1, 4321, &n, 0, nullptr), SQL_ERROR);
  EXPECT_EQ(GetDiagField(SQL_HANDLE_DBC, dbc_, 2, SQL_DIAG_SQLSTATE, text, sizeof text, nullptr),
            SQL_NO_DATA);
  EXPECT_EQ(GetDiagField(SQL_HANDLE_ENV, dbc_, 1, SQL_DIAG_SQLSTATE, text, sizeof text, nullptr),
            SQL_INVALID_HANDLE);
}

TEST_F(Diagnostics, SubclassOriginOfOdbcStates) {
  PostServer(Token(208, 1, 16, "Invalid object name 't'."));
  SQLWCHAR text[16];
  ASSERT_EQ(GetDiagField(SQL_HANDLE_DBC, dbc_, 1, SQL_DIAG_SUBCLASS_ORIGIN, text, sizeof text, nullptr),
            SQL_SUCCESS);
  // The subclass of 42S02 is defined by ODBC, unlike that of HYC00 in the test above, which
  // reports ISO 9075.
  EXPECT_EQ(Narrow(text), "ODBC 3.0");
}

TEST_F(Diagnostics, InsertAndMoveKeepOrderAndNumbering) {
  PostDiagMessage(dbc_, 20132);
  // Remembers record 20132 while it is still the tail. The insertion goes directly behind it, so
  // 20410 must remain the tail.
  DiagRecord* after = dbc_->head.diag.tail;
  PostDiagMessage(dbc_, 20410);
  ASSERT_EQ(InsertDiagMessage(dbc_, after, 20451), 0);
  std::vector<int> numbers;
  for (DiagRecord* r = dbc_->head.diag.head; r != nullptr; r = r->next) numbers.push_back(r->messageNumber);
  EXPECT_EQ(numbers, (std::vector<int>{20132, 20451, 20410}));
  EXPECT_EQ(dbc_->head.diag.tail->messageNumber, 20410);

  ConnectionHandle* other = nullptr;
  ASSERT_EQ(AllocConnection(env_, &other), SQL_SUCCESS);
  PostDiagMessage(other, 20990);
  // The destination comes first. The records of dbc_ are appended to those of other and renumbered
  // to continue its sequence, and the source list is left empty with its flags cleared.
  MoveDiagRecords(other, dbc_);
  EXPECT_EQ(dbc_->head.diag.head, nullptr);
  EXPECT_EQ(dbc_->head.diag.flags, 0);
  std::vector<int> sequences;
  numbers.clear();
  for (DiagRecord* r = other->head.diag.head; r != nullptr; r = r->next) {
    numbers.push_back(r->messageNumber);
    sequences.push_back(r->sequence);
  }
  EXPECT_EQ(numbers, (std::vector<int>{20990, 20132, 20451, 20410}));
  EXPECT_EQ(sequences, (std::vector<int>{0, 1, 2, 3}));
  // The fixture knows only dbc_, so this connection has to be freed here, before TearDown frees
  // the environment.
  FreeConnection(other);
}

TEST_F(Diagnostics, OldProtocolTextIsConvertedAndOldServersRenumber3607) {
  dbc_->capabilityFlags = 0;  // TDS 4.2, a server before 6.0
  // number, state, class, 8-bit text with its byte length, names, line.
  std::vector<uint8_t> token = {0x17, 0x0e, 0, 0, 1, 10, 5, 0, 'D', 'i', 'v', ' ', 0xE9,
                                1, 'S', 0, 3, 0};
  // The first two bytes, 0x17 and 0x0E, make 0x0E17, which is 3607. A server this old has it
  // reported as 8134, the number that maps to state 22012.
  ASSERT_EQ(PostServer(token), 0);
  Read r = Get(1);
  EXPECT_EQ(r.native, 8134);
  EXPECT_EQ(r.state, "22012");
  // The byte 0xE9 is widened when posted, and Narrow cuts it back to the same byte.
  EXPECT_EQ(r.text, kPrefix + "[SQL Server]Div \xE9");
}

TEST_F(Diagnostics, MalformedTokensStayWithinTheirBytes) {
  // Text length far beyond the token; names missing.
  std::vector<uint8_t> token = {0xD0, 0, 0, 0, 1, 16, 0xFF, 0x7F, 'a', 0, 'b', 0};
  // The token claims 0x7FFF characters, but only four bytes follow. The text ends with the token
  // as "ab", and the missing line reads as 0.
  ASSERT_EQ(PostServer(token), 0);
  Read r = Get(1);
  EXPECT_EQ(r.text, kPrefix + "[SQL Server]ab");
  SQLUSMALLINT line = 1;
  EXPECT_EQ(GetDiagField(SQL_HANDLE_DBC, dbc_, 1, -1154, &line, 0, nullptr), SQL_SUCCESS);
  EXPECT_EQ(line, 0);
  std::vector<uint8_t> tooShort = {1, 2, 3};
  // Three bytes cannot even hold the error number, so the token is refused with -1.
  EXPECT_EQ(PostServer(tooShort), -1);
  int notAHandle = 99;
  // A pointer that is no handle gets its own result, -2, distinct from the -1 of a bad token.
  EXPECT_EQ(PostServerMessage(&notAHandle, 0, token.data(), 12, -1, -1, 0), -2);
}

}  // namespace
