// Handle records, the heap layer and the recursive locks.
#include <gtest/gtest.h>

#include <signal.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "driver/core/critical_section.h"
#include "driver/core/driver_process.h"
#include "driver/core/handles.h"
#include "driver/core/heap.h"
#include "driver/core/growable_buffers.h"
#include "driver/odbc/handle_allocation.h"
#include "driver/stmt/connection_records.h"

namespace {

// Checks connection handles, the heap functions, the recursive locks and the signal setup of the
// process. The handle tests hold one of these guards, which allocates an environment, stores the
// ODBC version in its first attribute slot and frees it at the end of the scope. Connections made
// from it read that version at allocation, and the tests free them before the guard goes.
struct Environment {
  explicit Environment(int version) {
    EXPECT_EQ(AllocEnvironment(&env), SQL_SUCCESS);
    env->attributes[0] = version;
  }
  ~Environment() { FreeEnvironment(env); }
  EnvironmentHandle* env = nullptr;
};

TEST(Handles, NewConnectionCarriesTheDefaultsAndTheVersionFlag) {
  for (int version : {SQL_OV_ODBC2, SQL_OV_ODBC3}) {
    Environment e(version);
    ConnectionHandle* dbc = nullptr;
    ASSERT_EQ(DrvAllocHandle(SQL_HANDLE_DBC, e.env, reinterpret_cast<SQLHANDLE*>(&dbc)), SQL_SUCCESS);
    EXPECT_EQ((dbc->flags & kConnOdbc2) != 0, version == SQL_OV_ODBC2);
    EXPECT_EQ(GetConnectionAttributeSlot(dbc, SQL_ATTR_LOGIN_TIMEOUT), 15);
    EXPECT_EQ(GetConnectionAttributeSlot(dbc, SQL_ATTR_AUTOCOMMIT), 1);
    EXPECT_EQ(GetConnectionAttributeSlot(dbc, SQL_ATTR_TXN_ISOLATION), 2);
    EXPECT_EQ(GetConnectionAttributeSlot(dbc, 1227), 2) << "1227 shares the slot of 108";
    EXPECT_EQ(GetConnectionAttributeSlot(dbc, 1213), 30000);
    EXPECT_EQ(GetConnectionAttributeSlot(dbc, 1219), 0) << "calls are not serialised";
    EXPECT_EQ(dbc->packetSize, 8192);
    EXPECT_EQ(dbc->capabilityFlags, 0x2FF8u);
    EXPECT_EQ(dbc->textSizeSent, 4096);
    EXPECT_NE(dbc->utf8Converter, nullptr);
    // Both handles hold the same converter pointer, so freeing the connection has to clear the one
    // in the environment as well.
    EXPECT_EQ(e.env->utf8Converter, dbc->utf8Converter);
    EXPECT_EQ(DrvFreeHandle(SQL_HANDLE_DBC, dbc), SQL_SUCCESS);
    EXPECT_EQ(e.env->utf8Converter, nullptr) << "no reference to a closed converter is kept";
  }
}

TEST(Handles, AttributeSlots) {
  struct Case {
    int32_t attribute;
    int slot;
  };
  // 101 to 113 map to 0 to 12, and 1200 to 1240 start at 15, so 1240 gives 55. By that rule 1227
  // would give 42, but it goes to 7, which is 108 - 101. 1241 and 100 lie just outside the ranges.
  for (const Case& c : {Case{101, 0}, Case{113, 12}, Case{10001, 14}, Case{1200, 15},
                        Case{1227, 7}, Case{1240, 55}, Case{1241, -1}, Case{100, -1}, Case{0, -1}}) {
    EXPECT_EQ(ConnectionAttributeSlot(c.attribute), c.slot) << c.attribute;
  }
}

TEST(Handles, FreedConnectionSlotIsReused) {
  Environment e(SQL_OV_ODBC3);
  ConnectionHandle* c[4] = {};
  for (int i = 0; i < 3; ++i) ASSERT_EQ(AllocConnection(e.env, &c[i]), SQL_SUCCESS);
  ASSERT_EQ(FreeConnection(c[1]), SQL_SUCCESS);
  // The freed slot 2 is the first empty one, so the new connection lands there instead of in slot
  // 4 and the count stays 3.
  ASSERT_EQ(AllocConnection(e.env, &c[3]), SQL_SUCCESS);
  ConnectionHandle* slot2 = nullptr;
  GetElement(e.env->connections, &slot2, 2);
  EXPECT_EQ(slot2, c[3]);
  EXPECT_EQ(e.env->connections->count, 3);
  // c[1] is left out because it was already freed above.
  for (ConnectionHandle* h : {c[0], c[2], c[3]}) FreeConnection(h);
}

TEST(Handles, WrongHandlesAndTypesAreRefused) {
  Environment e(SQL_OV_ODBC3);
  // A non-null start value, so the null check below proves that the refused call cleared the
  // output.
  SQLHANDLE out = reinterpret_cast<SQLHANDLE>(1);
  EXPECT_EQ(DrvAllocHandle(SQL_HANDLE_DBC, nullptr, &out), SQL_INVALID_HANDLE);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(DrvAllocHandle(99, e.env, &out), SQL_ERROR);
  // An environment passed as a connection must be refused without being freed, since the guard
  // still frees it afterwards.
  EXPECT_EQ(DrvFreeHandle(SQL_HANDLE_DBC, e.env), SQL_INVALID_HANDLE);
  EXPECT_EQ(DrvFreeHandle(7, e.env), SQL_ERROR);
  EXPECT_EQ(DrvAllocHandle(SQL_HANDLE_ENV, nullptr, nullptr), SQL_ERROR);
}

// The first argument is the result so far. An error stays whatever follows, and information
// survives a later success but gives way to an error or to no data.
TEST(Handles, CombiningResultsKeepsErrorsAndInformation) {
  EXPECT_EQ(CombineResults(SQL_SUCCESS, SQL_SUCCESS_WITH_INFO), SQL_SUCCESS_WITH_INFO);
  EXPECT_EQ(CombineResults(SQL_SUCCESS_WITH_INFO, SQL_SUCCESS), SQL_SUCCESS_WITH_INFO);
  EXPECT_EQ(CombineResults(SQL_SUCCESS_WITH_INFO, SQL_ERROR), SQL_ERROR);
  EXPECT_EQ(CombineResults(SQL_SUCCESS_WITH_INFO, SQL_NO_DATA), SQL_NO_DATA);
  EXPECT_EQ(CombineResults(SQL_ERROR, SQL_SUCCESS), SQL_ERROR);
  EXPECT_EQ(CombineResults(SQL_ERROR, SQL_SUCCESS_WITH_INFO), SQL_ERROR);
}

TEST(Heap, BlocksKnowTheirSizeAndGrowZeroFilled) {
  auto* block = static_cast<uint8_t*>(DrvHeapAlloc(kProcessHeap, 0, 5));
  ASSERT_NE(block, nullptr);
  std::memcpy(block, "abcde", 5);
  EXPECT_EQ(DrvHeapSize(kProcessHeap, 0, block), 5);
  Environment e(SQL_OV_ODBC3);
  // The block came from the plain heap call and is resized through a handle, so both layers must
  // agree on the block layout.
  block = static_cast<uint8_t*>(HandleReAlloc(e.env, block, 4096));
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(std::memcmp(block, "abcde", 5), 0);
  // Starts at 5, behind the copied text. The fatal assertion stops at the first non-zero byte
  // instead of reporting thousands.
  for (int i = 5; i < 4096; ++i) ASSERT_EQ(block[i], 0) << i;
  EXPECT_EQ(DrvHeapSize(kProcessHeap, 0, block), 4096);
  // Null is no failure here: the block is gone, so no free follows.
  EXPECT_EQ(DrvHeapReAlloc(kProcessHeap, 1, block, 0), nullptr) << "size 0 frees";
}

TEST(Heap, ShortMemoryIsNotedOnTheHandle) {
  Environment e(SQL_OV_ODBC3);
  // The shift is done in 64 bits because 1 << 40 does not fit an int. It asks for one tebibyte,
  // which is expected to fail.
  EXPECT_EQ(HandleAlloc(e.env, int64_t{1} << 40), nullptr);
  EXPECT_EQ(e.env->head.diag.flags, kDiagOutOfMemory | kDiagHasRecords);
  // With no handle there is nowhere to note a failure, yet allocation must still work.
  void* block = HandleAlloc(nullptr, 16);
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(HandleReAlloc(nullptr, block, int64_t{1} << 40), nullptr);
  HandleFree(nullptr, block);  // the old block is still ours
}

TEST(CriticalSections, RecursiveForTheOwnerBusyForOthers) {
  CriticalSection cs;
  ASSERT_EQ(CritSecInit(&cs), 0);
  ASSERT_EQ(CritSecEnter(&cs), 0);
  EXPECT_EQ(CritSecTryEnter(&cs), 0) << "the owner may enter again";
  int other = -1;
  // The attempt needs a second thread, because the owner would get in again. Joining before the
  // check makes the write to other visible here.
  std::thread([&] { other = CritSecTryEnter(&cs); }).join();
  EXPECT_EQ(other, EBUSY);
  EXPECT_EQ(CritSecLeave(&cs), 0);
  EXPECT_EQ(CritSecLeave(&cs), 0);
  std::thread([&] {
    other = CritSecTryEnter(&cs);
    // The thread that got the lock has to leave it itself; otherwise the section would still be
    // held when it is deleted below.
    if (other == 0) CritSecLeave(&cs);
  }).join();
  EXPECT_EQ(other, 0) << "free after as many leaves as enters";
  EXPECT_EQ(CritSecDelete(&cs), 0);
  EXPECT_EQ(CritSecEnter(nullptr), EINVAL);
  EXPECT_EQ(CritSecTryEnter(nullptr), EINVAL);
  EXPECT_EQ(CritSecDelete(nullptr), EINVAL);
}

// Just an address that differs from SIG_DFL and SIG_IGN; no test raises the signal.
void CountPipe(int) {}

TEST(DriverProcess, SigpipeIsIgnoredOnlyWhereTheApplicationLeftTheDefault) {
  // Signal dispositions belong to the whole process, so each case runs in a child and reports
  // through its exit code. The test process keeps its own setting.
  EXPECT_EXIT(
      {
        signal(SIGPIPE, SIG_DFL);
        DriverProcessInit();
        struct sigaction now;
        sigaction(SIGPIPE, nullptr, &now);
        std::exit(now.sa_handler == SIG_IGN ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
  EXPECT_EXIT(
      {
        signal(SIGPIPE, CountPipe);
        DriverProcessInit();
        struct sigaction now;
        sigaction(SIGPIPE, nullptr, &now);
        std::exit(now.sa_handler == CountPipe ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
