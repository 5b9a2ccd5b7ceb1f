// Statement allocation, SQLFreeStmt options, SQLCloseCursor and concurrent
// allocate/free on one connection.
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "blocked_thread.h"
#include "statement_test_support.h"

namespace {

// Checks how statements are created, reset, closed and freed, mostly by calling the ODBC entry
// points and then reading the driver's own structures. The tests need no server: they write result
// states, flags and wire ownership straight into the handles, then see how the next call reacts.
// The fixture supplies one connection and one statement, and its TearDown frees whichever handles
// are still set. The helpers walk the connection's statement list, whose positions start at 1 and
// may hold null, so live statements are counted apart from the list's length.
int LiveStatements(ConnectionHandle* conn) {
  int n = 0;
  ElementArray* list = conn->statements;
  for (int i = 1; list != nullptr && i <= list->count; ++i) {
    StatementHandle* s = nullptr;
    GetElement(list, &s, i);
    if (s != nullptr) ++n;
  }
  return n;
}

// Positions start at 1, which leaves 0 free to mean that the statement is not in the list. The
// list must already exist, so call this after an allocation.
int SlotOf(ConnectionHandle* conn, StatementHandle* stmt) {
  ElementArray* list = conn->statements;
  for (int i = 1; i <= list->count; ++i) {
    StatementHandle* s = nullptr;
    GetElement(list, &s, i);
    if (s == stmt) return i;
  }
  return 0;
}

// Appends one two-byte unit at a time and writes no terminator, so "select ?" takes eight appends
// and 16 bytes. The tests hand the buffer to a statement through its text field.
ByteBuffer* TextBuffer(StatementHandle* stmt, const char* text) {
  ByteBuffer* b = nullptr;
  EXPECT_EQ(0, NewByteBuffer(stmt, &b, 16, 16));
  for (const char* p = text; *p; ++p) {
    SQLWCHAR u = static_cast<SQLWCHAR>(*p);
    EXPECT_EQ(0, AppendBytes(stmt, &b, &u, 2, 1));
  }
  return b;
}

}  // namespace

using StatementLife = StatementFixture;

TEST_F(StatementLife, NewStatementHasImplicitDescriptorsAndDefaults) {
  StatementHandle* s = Stmt();
  EXPECT_EQ(kHandleStatement, s->head.tag.handleType);
  EXPECT_EQ(Conn(), s->connection);
  // The application descriptors are part of the statement itself, and the current pointers start
  // out aimed at them.
  EXPECT_EQ(&s->ard, s->currentArd);
  EXPECT_EQ(&s->apd, s->currentApd);
  EXPECT_EQ(uint32_t(kHandleImplParamDescriptor), s->ipd.head.tag.handleType);
  EXPECT_EQ(uint32_t(kHandleImplRowDescriptor), s->ird.head.tag.handleType);
  for (DescriptorHandle* d : {&s->ipd, &s->apd, &s->ird, &s->ard}) {
    EXPECT_EQ(kDescAllocAuto, d->allocType);
    EXPECT_EQ(s, d->statement);
    EXPECT_EQ(Conn(), d->connection);
  }
  EXPECT_EQ(1u, s->ard.arraySize);
  EXPECT_EQ(1u, s->apd.arraySize);
  EXPECT_EQ(1, GetStatementAttributeValue(s, SQL_ATTR_CONCURRENCY));
  EXPECT_EQ(SQL_RD_ON, GetStatementAttributeValue(s, SQL_ATTR_RETRIEVE_DATA));
  EXPECT_EQ(kOutgoingMessageSize, s->outgoing.capacity);
  EXPECT_NE(nullptr, s->outgoing.buffer);
  // The internal statement and this one.
  EXPECT_EQ(2, LiveStatements(Conn()));
}

TEST_F(StatementLife, ConnectionStatementAttributesCarryOverToNewStatements) {
  // The defaults are read when a statement is allocated, so the test allocates a new one; the
  // fixture's statement existed before these writes.
  int64_t* block = Conn()->defaultStatementAttributes;
  block[StatementAttributeSlot(SQL_ATTR_CURSOR_TYPE)] = SQL_CURSOR_KEYSET_DRIVEN;
  block[StatementAttributeSlot(SQL_ATTR_CONCURRENCY)] = SQL_CONCUR_LOCK;
  block[StatementAttributeSlot(SQL_ATTR_ROW_ARRAY_SIZE)] = 20;
  block[StatementAttributeSlot(SQL_ATTR_PARAMSET_SIZE)] = 3;
  block[StatementAttributeSlot(SQL_ATTR_QUERY_TIMEOUT)] = 45;
  SQLHSTMT h;
  ASSERT_EQ(SQL_SUCCESS, SQLAllocHandle(SQL_HANDLE_STMT, dbc_, &h));
  auto* s = static_cast<StatementHandle*>(h);
  EXPECT_EQ(SQL_CURSOR_KEYSET_DRIVEN, s->cursorTypeRequested);
  EXPECT_EQ(SQL_CURSOR_KEYSET_DRIVEN, s->cursorTypeInEffect);
  EXPECT_EQ(SQL_CONCUR_LOCK, s->concurrencyInEffect);
  // The two array sizes end up in the application descriptors: 20 rows in the ARD and 3 parameter
  // sets in the APD.
  EXPECT_EQ(20u, s->ard.arraySize);
  EXPECT_EQ(3u, s->apd.arraySize);
  EXPECT_EQ(45, GetStatementAttributeValue(s, SQL_ATTR_QUERY_TIMEOUT));
  EXPECT_EQ(SQL_SUCCESS, SQLFreeHandle(SQL_HANDLE_STMT, h));
}

TEST_F(StatementLife, FreedSlotIsReusedByTheNextStatement) {
  SQLHSTMT a, b, c;
  ASSERT_EQ(SQL_SUCCESS, SQLAllocHandle(SQL_HANDLE_STMT, dbc_, &a));
  ASSERT_EQ(SQL_SUCCESS, SQLAllocHandle(SQL_HANDLE_STMT, dbc_, &b));
  // The slot has to be read before the drop, as the handle is dead afterwards. With b allocated
  // after a, the freed slot is not the last one, so a match shows reuse and not a list that shrank
  // and grew again.
  const int slotOfA = SlotOf(Conn(), static_cast<StatementHandle*>(a));
  ASSERT_EQ(SQL_SUCCESS, SQLFreeStmt(a, SQL_DROP));
  ASSERT_EQ(SQL_SUCCESS, SQLAllocHandle(SQL_HANDLE_STMT, dbc_, &c));
  EXPECT_EQ(slotOfA, SlotOf(Conn(), static_cast<StatementHandle*>(c)));
  EXPECT_EQ(SQL_SUCCESS, SQLFreeHandle(SQL_HANDLE_STMT, b));
  EXPECT_EQ(SQL_SUCCESS, SQLFreeHandle(SQL_HANDLE_STMT, c));
  EXPECT_EQ(2, LiveStatements(Conn()));
}

// With hstmt_ set to null, TearDown skips the statement and goes on to free the connection, which
// has to take both statements, the descriptor and the column binding with it.
TEST_F(StatementLife, StatementsLeftOpenAreFreedWithTheirConnection) {
  SQLHSTMT extra;
  SQLHDESC desc;
  ASSERT_EQ(SQL_SUCCESS, SQLAllocHandle(SQL_HANDLE_STMT, dbc_, &extra));
  ASSERT_EQ(SQL_SUCCESS, SQLAllocHandle(SQL_HANDLE_DESC, dbc_, &desc));
  SQLINTEGER v;
  ASSERT_EQ(SQL_SUCCESS, SQLBindCol(extra, 1, SQL_C_SLONG, &v, 0, nullptr));
  // Nothing is freed explicitly: the sanitizer build catches what leaks.
  hstmt_ = nullptr;
}

TEST_F(StatementLife, CloseCursorNeedsAnOpenResult) {
  EXPECT_EQ(SQL_ERROR, SQLCloseCursor(hstmt_));
  EXPECT_EQ(20130, FirstMessage(hstmt_));
  // Setting the state by hand stands for an open result. The close puts it back to kResultNone,
  // which is why the second close fails with 20130 again.
  Stmt()->resultState = kResultSet;
  EXPECT_EQ(SQL_SUCCESS, SQLCloseCursor(hstmt_));
  EXPECT_EQ(kResultNone, Stmt()->resultState);
  // The successful call has also cleared the 20130 record left by the failed one.
  EXPECT_EQ(0, FirstMessage(hstmt_));
  EXPECT_EQ(SQL_ERROR, SQLCloseCursor(hstmt_));
  EXPECT_EQ(20130, FirstMessage(hstmt_));
}

TEST_F(StatementLife, CloseKeepsTheTextOnlyOfAPreparedStatement) {
  StatementHandle* s = Stmt();
  SQLINTEGER v;
  ASSERT_EQ(SQL_SUCCESS, SQLBindCol(hstmt_, 1, SQL_C_SLONG, &v, 0, nullptr));
  ASSERT_EQ(SQL_SUCCESS, SQLBindParameter(hstmt_, 1, SQL_PARAM_INPUT, SQL_C_SLONG, SQL_INTEGER, 0,
                                          0, &v, 0, nullptr));
  s->text = TextBuffer(s, "select ?");
  // As a prepare leaves it: the plan and its text are kept across resets.
  s->flags |= kStmtPrepared | kStmtKeepText;
  s->resultState = kResultSet;
  EXPECT_EQ(SQL_SUCCESS, SQLFreeStmt(hstmt_, SQL_CLOSE));
  EXPECT_NE(nullptr, s->text);
  EXPECT_EQ(kResultNone, s->resultState);
  // A parameter binding makes a record in both the APD and the IPD, and closing leaves these as
  // well as the column binding alone.
  EXPECT_EQ(1, DescRecordCount(&s->ard));
  EXPECT_EQ(1, DescRecordCount(&s->apd));
  EXPECT_EQ(1, DescRecordCount(&s->ipd));

  s->flags &= ~kStmtPrepared;
  // No result is open by now, yet SQL_CLOSE succeeds where SQLCloseCursor would report 20130. It
  // still drops the text, since the statement no longer counts as prepared.
  EXPECT_EQ(SQL_SUCCESS, SQLFreeStmt(hstmt_, SQL_CLOSE));
  EXPECT_EQ(nullptr, s->text);
  EXPECT_EQ(1, DescRecordCount(&s->ard));
  EXPECT_EQ(1, DescRecordCount(&s->apd));
}

TEST_F(StatementLife, UnbindAndResetParamsEachDropOnlyTheirBindings) {
  StatementHandle* s = Stmt();
  SQLINTEGER v;
  SQLLEN ind;
  ASSERT_EQ(SQL_SUCCESS, SQLBindCol(hstmt_, 2, SQL_C_SLONG, &v, 0, &ind));
  ASSERT_EQ(SQL_SUCCESS, SQLBindParameter(hstmt_, 1, SQL_PARAM_INPUT, SQL_C_SLONG, SQL_INTEGER, 0,
                                          0, &v, 0, nullptr));
  s->text = TextBuffer(s, "select ?");
  s->resultState = kResultSet;
  // Neither option may change the statement's flags, so both calls are compared with this one
  // snapshot.
  const uint32_t flagsBefore = s->flags;

  EXPECT_EQ(SQL_SUCCESS, SQLFreeStmt(hstmt_, SQL_UNBIND));
  EXPECT_EQ(0, DescRecordCount(&s->ard));
  EXPECT_EQ(1, DescRecordCount(&s->apd));
  EXPECT_EQ(kResultSet, s->resultState);  // the result stays readable
  EXPECT_NE(nullptr, s->text);
  EXPECT_EQ(flagsBefore, s->flags);

  // The unbind emptied the ARD, so a column is bound again; otherwise the count of 1 below could
  // not show that SQL_RESET_PARAMS spares columns.
  ASSERT_EQ(SQL_SUCCESS, SQLBindCol(hstmt_, 1, SQL_C_SLONG, &v, 0, &ind));
  EXPECT_EQ(SQL_SUCCESS, SQLFreeStmt(hstmt_, SQL_RESET_PARAMS));
  EXPECT_EQ(1, DescRecordCount(&s->ard));
  EXPECT_EQ(0, DescRecordCount(&s->apd));
  EXPECT_EQ(0, DescRecordCount(&s->ipd));
  EXPECT_EQ(kResultSet, s->resultState);
  EXPECT_EQ(flagsBefore, s->flags);
}

TEST_F(StatementLife, ResetParamsIsRefusedWhileDataAtExecutionIsAwaited) {
  SQLINTEGER v;
  ASSERT_EQ(SQL_SUCCESS, SQLBindParameter(hstmt_, 1, SQL_PARAM_INPUT, SQL_C_SLONG, SQL_INTEGER, 0,
                                          0, &v, 0, nullptr));
  // Setting the flag puts the statement in the middle of a data-at-execution exchange. The refusal
  // must leave the parameter record in place, and the flag is taken back before TearDown frees the
  // statement.
  Stmt()->flags |= kStmtDataAtExecAwaited;
  EXPECT_EQ(SQL_ERROR, SQLFreeStmt(hstmt_, SQL_RESET_PARAMS));
  EXPECT_EQ(20163, FirstMessage(hstmt_));
  EXPECT_EQ(1, DescRecordCount(&Stmt()->apd));
  Stmt()->flags &= ~kStmtDataAtExecAwaited;
}

TEST_F(StatementLife, UnknownOptionDoesNothing) {
  SQLINTEGER v;
  ASSERT_EQ(SQL_SUCCESS, SQLBindCol(hstmt_, 1, SQL_C_SLONG, &v, 0, nullptr));
  // The defined options run from SQL_CLOSE, 0, to SQL_RESET_PARAMS, 3, so 4 is the first value
  // outside them.
  EXPECT_EQ(SQL_SUCCESS, SQLFreeStmt(hstmt_, 4));
  EXPECT_EQ(1, DescRecordCount(&Stmt()->ard));
}

TEST_F(StatementLife, CancellerWaitingIsLetInFirst) {
  // A waiting canceller holds the cancel lock; an entry point must not get
  // past it until the canceller is done.
  StatementHandle* s = Stmt();
  // The test thread plays the canceller: it owns the lock and announces itself before the caller
  // thread exists, so the caller is certain to meet both.
  CritSecEnter(&s->cancelLock);
  s->cancelWaiting = 1;
  std::atomic<bool> entered{false};
  std::atomic<pid_t> callerTid{0};
  std::thread caller([&] {
    // Published before the driver call so that the test thread knows which kernel thread to watch;
    // 0 means the caller has not started yet.
    callerTid = gettid();
    SQLFreeStmt(hstmt_, SQL_UNBIND);
    entered = true;
  });
  // Released only once the caller sleeps in the kernel, that is waits on
  // the lock, rather than after a guessed time.
  while (callerTid.load() == 0) std::this_thread::yield();
  EXPECT_TRUE(marl::test::WaitUntilBlocked(callerTid.load()));
  EXPECT_FALSE(entered.load());
  // Cleared while the lock is still held, so the caller finds no canceller waiting once it gets
  // the lock.
  s->cancelWaiting = 0;
  CritSecLeave(&s->cancelLock);
  caller.join();
  EXPECT_TRUE(entered.load());
  // The entry point has given up its ownership of the statement on the way out.
  EXPECT_EQ(0, s->ownerThread);
}

TEST_F(StatementLife, GeneratedProcedureInsideATransactionIsQueuedForDisconnect) {
  // A TDS 4.2 connection to an old server with a transaction open.
  Conn()->flags |= kConnTransactionOpen;
  Conn()->attributes[ConnectionAttributeSlot(SQL_ATTR_AUTOCOMMIT)] = 0;
  // The leading # marks a temporary procedure. Freeing the three statements must therefore queue
  // the first and third names, which sit at positions 1 and 2.
  const char16_t* names[] = {u"odbc_p1", u"#odbc_p2", u"odbc_p3"};
  for (const char16_t* name : names) {
    SQLHSTMT h;
    ASSERT_EQ(SQL_SUCCESS, SQLAllocHandle(SQL_HANDLE_STMT, dbc_, &h));
    auto* s = static_cast<StatementHandle*>(h);
    for (int i = 0; name[i] != 0; ++i) s->procedureName[i] = name[i];
    s->planState = 1;
    ASSERT_EQ(SQL_SUCCESS, SQLFreeHandle(SQL_HANDLE_STMT, h));
  }
  ElementArray* queued = Conn()->queuedDrops;
  ASSERT_NE(nullptr, queued);
  ASSERT_EQ(2, queued->count);  // a temporary procedure goes with the session
  char16_t first[16] = {}, second[16] = {};
  // 30 bytes are 15 units, so the last of the 16 zeroed units stays zero and ends the string.
  std::memcpy(first, ElementAt(queued, 1), 30);
  std::memcpy(second, ElementAt(queued, 2), 30);
  EXPECT_EQ(std::u16string(u"odbc_p1"), std::u16string(first));
  EXPECT_EQ(std::u16string(u"odbc_p3"), std::u16string(second));
  // Freeing the statements has not ended the open transaction.
  EXPECT_NE(0, Conn()->flags & kConnTransactionOpen);
}

TEST_F(StatementLife, WireHeldByAnotherStatementMakesTheConnectionBusy) {
  SQLHSTMT other;
  ASSERT_EQ(SQL_SUCCESS, SQLAllocHandle(SQL_HANDLE_STMT, dbc_, &other));
  auto* holder = static_cast<StatementHandle*>(other);
  ConnectionHandle* conn = Conn();
  EXPECT_EQ(0, IsConnectionBusy(conn, Stmt()));
  // Busy takes both an active statement other than the one asking and the kWireHeld flag. Further
  // down, clearing the flag alone makes the connection free although activeStatement still points
  // to holder.
  conn->io.activeStatement = holder;
  conn->io.wireFlags |= kWireHeld;
  EXPECT_EQ(1, IsConnectionBusy(conn, Stmt()));
  // A server cursor shares the wire.
  holder->flags |= kStmtCursorOpen;
  EXPECT_EQ(0, IsConnectionBusy(conn, Stmt()));
  holder->flags &= ~kStmtCursorOpen;
  conn->io.wireFlags &= ~kWireHeld;
  EXPECT_EQ(0, IsConnectionBusy(conn, Stmt()));
  // Freeing a statement lets go of the connection's references to it.
  conn->io.reportingStatement = holder;
  ASSERT_EQ(SQL_SUCCESS, SQLFreeHandle(SQL_HANDLE_STMT, other));
  // activeStatement has pointed to holder since the start of the test, so the free has two
  // references to clear. They are read through conn because holder is gone.
  EXPECT_EQ(nullptr, conn->io.activeStatement);
  EXPECT_EQ(nullptr, conn->io.reportingStatement);
}

// Statements and explicit descriptors allocated and freed on many threads
// at once must leave the connection's lists intact.
TEST_F(StatementLife, ConcurrentAllocateAndFreeKeepTheListsIntact) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 200;
  // The workers only count failures, and the test thread checks the total after joining them all.
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        SQLHSTMT h = nullptr;
        SQLHDESC d = nullptr;
        if (SQLAllocHandle(SQL_HANDLE_STMT, dbc_, &h) != SQL_SUCCESS) ++failures;
        if (SQLAllocHandle(SQL_HANDLE_DESC, dbc_, &d) != SQL_SUCCESS) ++failures;
        SQLINTEGER v;
        // Spreads the bindings over columns 1 to 7, so record counts differ between threads:
        // thread 3 in round 5 binds column 2.
        if (SQLBindCol(h, 1 + (i + t) % 7, SQL_C_SLONG, &v, 0, nullptr) != SQL_SUCCESS) ++failures;
        if (SQLFreeHandle(SQL_HANDLE_DESC, d) != SQL_SUCCESS) ++failures;
        if (SQLFreeHandle(SQL_HANDLE_STMT, h) != SQL_SUCCESS) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(0, failures.load());
  // The workers freed all they allocated, which leaves the internal statement and the fixture's
  // own.
  EXPECT_EQ(2, LiveStatements(Conn()));
  // Freed descriptors keep their table entry, marked kDescEntryFree, for the next allocation. A
  // thread holds one at a time, so 1600 allocations need no more than 8 entries.
  ElementArray* table = Conn()->descriptors;
  for (int i = 1; i <= table->count; ++i) {
    auto* entry = static_cast<DescriptorTableEntry*>(ElementAt(table, i));
    EXPECT_EQ(kDescEntryFree, entry->state) << "entry " << i;
  }
  // Descriptor headers are reused, so at most one per thread was ever made.
  EXPECT_LE(table->count, kThreads);
}
