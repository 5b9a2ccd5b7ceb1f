#include "driver/core/handles.h"

#include <atomic>
#include <cstring>
#include <mutex>
#include <unordered_set>

#include "driver/core/attribute_numbers.h"
#include "driver/core/codepage_convert.h"
#include "driver/core/growable_buffers.h"
#include "driver/messages/message_numbers.h"
#include "driver/stmt/statement.h"


int ConnectionAttributeSlot(int32_t attribute) {
  int slot;
  if (attribute == kAttrIsolationNoSnapshot) attribute = SQL_ATTR_TXN_ISOLATION;
  // The ODBC attributes from SQL_ATTR_ACCESS_MODE take slots 0 on, the
  // driver's own slots 15 on.
  if (attribute == SQL_ATTR_AUTO_IPD) {
    slot = 14;
  } else if (attribute >= kFirstDriverAttribute) {
    slot = attribute - kFirstDriverAttribute + 15;
  } else if (attribute >= SQL_ATTR_ACCESS_MODE) {
    slot = attribute - SQL_ATTR_ACCESS_MODE;
  } else {
    return -1;
  }
  return slot < kConnAttrSlotCount ? slot : -1;
}

int64_t GetConnectionAttributeSlot(const ConnectionHandle* connection, int32_t attribute) {
  int slot = ConnectionAttributeSlot(attribute);
  // Read while the application may set it from another thread (autocommit
  // during another statement's request): a whole value, old or new.
  return slot < 0 ? 0 : __atomic_load_n(&connection->attributes[slot], __ATOMIC_RELAXED);
}

bool IsConnectionSerialised(const ConnectionHandle* connection) {
  return connection != nullptr && GetConnectionAttributeSlot(connection, kAttrSerialiseCalls) == 1;
}

void EnterConnectionSerialisation(ConnectionHandle* connection) {
  if (IsConnectionSerialised(connection)) CritSecEnter(&connection->serialisationLock);
}

void LeaveConnectionSerialisation(ConnectionHandle* connection) {
  if (IsConnectionSerialised(connection)) CritSecLeave(&connection->serialisationLock);
}

void ClearConnectionDiagnosticsForChild(ConnectionHandle* connection) {
  SectionLock wire(&connection->wireLock);
  if (connection->head.diag.flags & kDiagHasRecords) ClearDiagRecords(connection);
}

CriticalSection* DiagListLock(void* handle) {
  switch (HandleTypeOf(handle)) {
    case kHandleConnection:
      return &static_cast<ConnectionHandle*>(handle)->wireLock;
    case kHandleEnvironment:
      return &static_cast<EnvironmentHandle*>(handle)->lock;
    default:
      return nullptr;
  }
}

ConnectionHandle* OwningConnection(const void* handle) {
  switch (HandleTypeOf(handle)) {
    case kHandleConnection:
      return const_cast<ConnectionHandle*>(static_cast<const ConnectionHandle*>(handle));
    case kHandleStatement:
      return StatementConnection(static_cast<const StatementHandle*>(handle));
    case kHandleImplParamDescriptor:
    case kHandleImplRowDescriptor:
    case kHandleAppDescriptor:
      return DescriptorConnection(static_cast<const DescriptorHandle*>(handle));
    default:
      return nullptr;
  }
}

EnvironmentHandle* OwningEnvironment(const void* handle) {
  if (HandleTypeOf(handle) == kHandleEnvironment)
    return const_cast<EnvironmentHandle*>(static_cast<const EnvironmentHandle*>(handle));
  ConnectionHandle* connection = OwningConnection(handle);
  return connection != nullptr ? connection->environment : nullptr;
}

bool IsOdbc2Environment(const EnvironmentHandle* environment) {
  return environment != nullptr && EnvironmentAttribute(environment, 0) == SQL_OV_ODBC2;
}

// Every connection reads the ODBC version while the driver manager may set
// it again for the next connect: the slots are read and written atomically.
int64_t EnvironmentAttribute(const EnvironmentHandle* environment, int slot) {
  return std::atomic_ref<int64_t>(const_cast<int64_t&>(environment->attributes[slot]))
      .load(std::memory_order_relaxed);
}

void SetEnvironmentAttribute(EnvironmentHandle* environment, int slot, int64_t value) {
  SectionLock hold(&environment->lock);
  std::atomic_ref<int64_t>(environment->attributes[slot]).store(value, std::memory_order_relaxed);
}

void ClearEnvironmentRecords(EnvironmentHandle* environment) {
  SectionLock hold(&environment->lock);
  if (environment->head.diag.flags & kDiagHasRecords) ClearDiagRecords(environment);
}

namespace {

// Environments allocated and not yet freed. An environment handle is
// looked up here, under this lock, before a connection's allocation reads
// it, so that a free on another thread cannot take it away under the
// allocation; the lock is held only for the look-up and the list.
std::mutex& EnvironmentsLock() {
  static std::mutex lock;
  return lock;
}
std::unordered_set<const void*>& LiveEnvironments() {
  static auto* live = new std::unordered_set<const void*>;
  return *live;
}

}  // namespace

bool ReserveConnection(const void* handle) {
  std::lock_guard<std::mutex> registry(EnvironmentsLock());
  if (LiveEnvironments().count(handle) == 0) return false;
  auto* environment = static_cast<EnvironmentHandle*>(const_cast<void*>(handle));
  SectionLock hold(&environment->lock);
  ++environment->connectionsComing;
  return true;
}

void EndConnectionReservation(EnvironmentHandle* environment) {
  SectionLock hold(&environment->lock);
  --environment->connectionsComing;
}

int AllocEnvironment(EnvironmentHandle** out) {
  if (out == nullptr) return SQL_ERROR;
  auto* environment =
      static_cast<EnvironmentHandle*>(HandleAlloc(nullptr, sizeof(EnvironmentHandle)));
  *out = environment;
  if (environment == nullptr) return SQL_ERROR;
  if (CritSecInit(&environment->lock) != 0) {
    HandleFree(nullptr, environment);
    *out = nullptr;
    return SQL_ERROR;
  }
  if (pthread_cond_init(&environment->walkLeft, nullptr) != 0) {
    CritSecDelete(&environment->lock);
    HandleFree(nullptr, environment);
    *out = nullptr;
    return SQL_ERROR;
  }
  environment->head.tag.handleType = kHandleEnvironment;
  std::lock_guard<std::mutex> registry(EnvironmentsLock());
  LiveEnvironments().insert(environment);
  return SQL_SUCCESS;
}

int FreeEnvironment(EnvironmentHandle* environment) {
  {
    // Out of the registry in the same step as the last look at its
    // connections: an allocation on it either came first (and is seen
    // here) or finds it gone.
    std::lock_guard<std::mutex> registry(EnvironmentsLock());
    SectionLock hold(&environment->lock);
    if (environment->head.diag.flags & kDiagHasRecords) ClearDiagRecords(environment);
    // A connection still allocated keeps its environment: freeing it now
    // would leave the connection's own free to a freed record.
    bool held = environment->connectionsComing > 0;
    if (const ElementArray* list = environment->connections) {
      for (int i = 1; i <= list->count && !held; ++i) {
        ConnectionHandle* connection = nullptr;
        GetElement(list, &connection, i);
        held = connection != nullptr;
      }
    }
    if (held) {
      PostDiagMessage(environment, kMsgFunctionSequence);
      return SQL_ERROR;
    }
    LiveEnvironments().erase(environment);
    environment->head.tag.handleType = 0;
  }
  FreeElementArray(environment, &environment->connections);
  pthread_cond_destroy(&environment->walkLeft);
  CritSecDelete(&environment->lock);
  HandleFree(nullptr, environment);
  return SQL_SUCCESS;
}

int32_t ApplicationWideCharMode(const ConnectionHandle* connection) {
  return connection->applicationWideCharMode == kWideCharUtf16 ? kWideCharUtf16 : kWideCharUtf8;
}
