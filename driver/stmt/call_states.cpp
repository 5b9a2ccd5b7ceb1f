#include "driver/stmt/call_states.h"

#include "driver/core/handles.h"
#include "driver/messages/message_numbers.h"
#include "driver/stmt/descriptors.h"
#include "driver/stmt/statement.h"

namespace {

// The states that restrict calls. A statement in none allows every call
// of the table.
enum State : uint8_t { kDataAwaited, kAsyncUnderWay, kStateCount };

constexpr int kCallCount = static_cast<int>(StateCall::kCount);

// Message of the call in the state; 0 allowed. While a value is awaited
// (SQLParamData or SQLPutData next) the parameters' records and the
// transaction stay as they are; while an asynchronous call runs on, so do
// they.
constexpr int kRefusal[kStateCount][kCallCount] = {
    /* data at execution awaited */ {kMsgFunctionSequence, kMsgFunctionSequence, kMsgFunctionSequence},
    /* asynchronous call under way */ {kMsgFunctionSequence, kMsgFunctionSequence, kMsgFunctionSequence},
};

bool InState(const StatementHandle* stmt, State state) {
  const uint32_t flags = stmt->flags.load();
  switch (state) {
    case kDataAwaited: return (flags & kStmtDataAtExecAwaited) != 0;
    case kAsyncUnderWay: return (flags & kStmtAsyncPending) == kStmtAsyncPending;
    default: return false;
  }
}

}  // namespace

int StatementStateRefuses(const StatementHandle* stmt, StateCall call) {
  if (stmt == nullptr) return 0;
  for (int s = 0; s < kStateCount; ++s)
    if (InState(stmt, static_cast<State>(s)) && kRefusal[s][static_cast<int>(call)] != 0)
      return kRefusal[s][static_cast<int>(call)];
  return 0;
}

int DescriptorStateRefuses(DescriptorHandle* desc, StateCall call) {
  const uint32_t kind = desc->head.tag.handleType;
  if (desc->statement != nullptr) {
    StatementHandle* stmt = desc->statement;
    const bool describesParameters =
        (kind == kHandleImplParamDescriptor && desc == &stmt->ipd) ||
        (kind == kHandleAppDescriptor && desc == &stmt->apd && stmt->currentApd == desc);
    return describesParameters ? StatementStateRefuses(stmt, call) : 0;
  }
  // An explicit descriptor: every statement that has it as its APD.
  ConnectionHandle* conn = desc->connection;
  if (conn == nullptr || kind != kHandleAppDescriptor) return 0;
  SectionLock wire(&conn->wireLock);
  const ElementArray* list = conn->statements;
  for (int i = 1; list != nullptr && i <= list->count; ++i) {
    StatementHandle* stmt = nullptr;
    GetElement(list, &stmt, i);
    if (stmt != nullptr && stmt->currentApd == desc)
      if (const int msg = StatementStateRefuses(stmt, call); msg != 0) return msg;
  }
  return 0;
}

int ConnectionStateRefuses(ConnectionHandle* conn, StateCall call) {
  SectionLock wire(&conn->wireLock);
  const ElementArray* list = conn->statements;
  for (int i = 1; list != nullptr && i <= list->count; ++i) {
    StatementHandle* stmt = nullptr;
    GetElement(list, &stmt, i);
    if (stmt != nullptr && stmt != conn->internalStatement)
      if (const int msg = StatementStateRefuses(stmt, call); msg != 0) return msg;
  }
  return 0;
}
