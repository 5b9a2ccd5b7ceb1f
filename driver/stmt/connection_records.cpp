// Connection records: a connection is built with its buffers, converters,
// attribute defaults and its internal statement, and freed with every
// statement and descriptor it still owns.
#include "driver/stmt/connection_records.h"

#include <unicode/ucnv.h>

#include <cstring>
#include <functional>

#include "driver/core/attribute_numbers.h"
#include "driver/core/critical_section.h"
#include "driver/core/codepage_convert.h"
#include "driver/core/diagnostics.h"
#include "driver/core/growable_buffers.h"
#include "driver/core/handles.h"
#include "driver/core/heap.h"
#include "driver/core/server_capabilities.h"
#include "driver/messages/message_numbers.h"
#include "driver/stmt/descriptors.h"
#include "driver/stmt/statement.h"
#include "driver/stmt/statement_entries.h"

namespace {

// ConnectionHandle::lifeCalls counts connects and disconnects under way in
// its low bits and, in units of this, walks over the environment that are
// ending the connection's transaction.
constexpr int32_t kLifeCallWalk = 1 << 16;

struct AttributeDefault {
  int32_t attribute;
  int64_t value;
};

constexpr AttributeDefault kConnectionDefaults[] = {
    {SQL_ATTR_ACCESS_MODE, SQL_MODE_READ_WRITE},
    {SQL_ATTR_AUTOCOMMIT, SQL_AUTOCOMMIT_ON},
    {SQL_ATTR_LOGIN_TIMEOUT, 15},
    {SQL_ATTR_TXN_ISOLATION, SQL_TXN_READ_COMMITTED},
    {kAttrProceduresForPrepare, 1},
    {kAttrConnectionDead, 1},
    {kAttrPerfQueryInterval, 30000},
    {kAttrQuotedIdentifiers, 1},
    {kAttrAnsiNulls, 1},
    {kAttrConcatNullYieldsNull, 1},
    {kAttrKeptOverDisconnect, 2},
};

// Slots of string-valued attributes whose values live in the connection heap.
constexpr int32_t kStringAttributes[] = {kAttrRemotePasswords,  kAttrClientId,   kAttrReplicationServer,
                                         kAttrRemoteUserServer, kAttrAttachFile, SQL_ATTR_CURRENT_CATALOG,
                                         SQL_ATTR_TRACEFILE};

void CloseConverter(UConverter** converter) {
  if (*converter != nullptr) {
    ucnv_close(*converter);
    *converter = nullptr;
  }
}

UConverter* OpenConverter(ConnectionHandle* connection, const char* name) {
  UErrorCode error = U_ZERO_ERROR;
  UConverter* converter = ucnv_open(name, &error);
  if (U_FAILURE(error)) {
    PostConversionError(connection, error);
    return nullptr;
  }
  return converter;
}

void WipeWide(SQLWCHAR* text, size_t units) {
  volatile SQLWCHAR* p = text;
  for (size_t i = 0; i < units; ++i) p[i] = 0;
}

// Takes the connection out of its environment's list and drops the
// environment's references to its converters; returns once no walk over the
// environment's connections is at it.
void UnregisterConnection(ConnectionHandle* connection) {
  EnvironmentHandle* environment = connection->environment;
  if (environment == nullptr) return;
  SectionLock hold(&environment->lock);
  if (ElementArray* list = environment->connections) {
    for (int i = 1; i <= list->count; ++i) {
      ConnectionHandle* held = nullptr;
      GetElement(list, &held, i);
      if (held == connection) {
        ClearElement(environment, list, i);
        break;
      }
    }
  }
  // The environment keeps only references; drop those that point here.
  if (connection->utf8Converter != nullptr && environment->utf8Converter == connection->utf8Converter)
    environment->utf8Converter = nullptr;
  if (connection->latin1Converter != nullptr && environment->latin1Converter == connection->latin1Converter)
    environment->latin1Converter = nullptr;
  if (connection->clientConverter != nullptr && environment->clientConverter == connection->clientConverter)
    environment->clientConverter = nullptr;
  while (connection->environmentWalks > 0) pthread_cond_wait(&environment->walkLeft, &environment->lock.mutex);
}

}  // namespace

int AllocConnection(EnvironmentHandle* environment, ConnectionHandle** out) {
  ClearEnvironmentRecords(environment);
  // From the process heap, the environment's own; a shortage is told on the
  // environment under its lock.
  auto* connection = static_cast<ConnectionHandle*>(HandleAlloc(nullptr, sizeof(ConnectionHandle)));
  *out = connection;
  if (connection == nullptr) {
    SectionLock hold(&environment->lock);
    PostDiagMessage(environment, kMsgOutOfMemory);
    return SQL_ERROR;
  }

  CritSecInit(&connection->wireLock);
  CritSecInit(&connection->attentionLock);
  CritSecInit(&connection->transactionLock);
  pthread_cond_init(&connection->statementWalkLeft, nullptr);
  connection->head.tag.handleType = kHandleConnection;
  connection->environment = environment;

  bool ok = false;
  connection->heap = DrvHeapCreate(0, kConnectionHeapInitialSize, 0);
  if (connection->heap != 0) {
    connection->descriptors = NewElementArray(connection, 20, 5, 16);
    connection->readBuffer = static_cast<uint8_t*>(HandleAlloc(connection, kReadBufferSize));
    connection->conversionBuffer =
        static_cast<uint8_t*>(HandleAlloc(connection, kConversionBufferSize));
    connection->tokenBuffer = static_cast<uint8_t*>(HandleAlloc(connection, kTokenBufferSize));
    connection->tokenBufferCapacity = kTokenBufferSize;
    ok = connection->descriptors && connection->readBuffer && connection->conversionBuffer &&
         connection->tokenBuffer;
  }
  if (ok) {
    connection->packetSize = kInitialPacketSize;
    // The environment's first slot holds SQL_ATTR_ODBC_VERSION.
    if (EnvironmentAttribute(environment, 0) == SQL_OV_ODBC2)
      connection->flags |= kConnOdbc2;
    for (const AttributeDefault& d : kConnectionDefaults)
      connection->attributes[ConnectionAttributeSlot(d.attribute)] = d.value;
    connection->attentionAcknowledged = 0;
    connection->messageConverter = nullptr;
    connection->codePagesKnown = 0;
    connection->infoOption = 1;
    connection->textSizeSent = 4096;
    connection->userTypes = static_cast<uint8_t*>(HandleAlloc(connection, kUserTypeBlockSize));
    connection->capabilityFlags = kInitialCapabilityFlags;
    // Wide buffers hold UTF-16 unless the application asks for UTF-8: the
    // driver manager defines SQLWCHAR as a 16-bit unit.
    connection->applicationWideCharMode = kWideCharUtf16;
    ok = connection->userTypes != nullptr;
  }
  if (ok) {
    InitStatementOptions(connection->defaultStatementAttributes);
    connection->internalStatement = AllocStatementRecord(connection);
    connection->secondInternalStatement = nullptr;
    if (connection->internalStatement == nullptr) ok = false;
  }
  if (ok) {
    connection->utf8Converter = OpenConverter(connection, "UTF-8");
    connection->latin1Converter = OpenConverter(connection, "ISO-8859-1");
    ok = connection->utf8Converter != nullptr && connection->latin1Converter != nullptr;
  }
  if (ok) {
    // Slot and converter references under the environment's lock: other
    // threads allocate and free connections of this environment meanwhile.
    SectionLock hold(&environment->lock);
    if (environment->connections == nullptr)
      environment->connections = NewElementArray(environment, 2, 5, sizeof(ConnectionHandle*));
    ElementArray* grown = nullptr;
    if (environment->connections != nullptr) {
      int slot = FirstEmptySlot(environment->connections);
      grown = SetElement(environment, environment->connections, slot, &connection);
      if (grown != nullptr) environment->connections = grown;
    }
    ok = grown != nullptr;
    if (ok) {
      environment->utf8Converter = connection->utf8Converter;
      environment->latin1Converter = connection->latin1Converter;
    }
  }
  if (!ok) {
    // A half-built connection is freed completely; its diagnostics go with it.
    FreeConnection(connection);
    *out = nullptr;
    return SQL_ERROR;
  }
  return SQL_SUCCESS;
}

int FreeConnection(ConnectionHandle* connection) {
  // Out of the environment first, before any lock of the connection: the
  // environment's lock comes before them.
  UnregisterConnection(connection);
  const bool serialised = IsConnectionSerialised(connection);
  if (serialised) CritSecEnter(&connection->serialisationLock);

  CloseConverter(&connection->clientConverter);
  CloseConverter(&connection->serverConverter);
  connection->clientAsciiVerdict.store(0, std::memory_order_relaxed);
  connection->serverAsciiVerdict.store(0, std::memory_order_relaxed);
  CloseConverter(&connection->messageConverter);
  connection->messageCodePage = 0;
  CloseConverter(&connection->secondClientConverter);
  CloseConverter(&connection->utf8Converter);
  CloseConverter(&connection->latin1Converter);

  if (connection->head.diag.flags & kDiagHasRecords) ClearDiagRecords(connection);

  ReleaseConnectionChildren(connection);
  if (connection->internalStatement != nullptr) FreeStatement(connection->internalStatement, SQL_DROP);
  if (connection->secondInternalStatement != nullptr)
    FreeStatement(connection->secondInternalStatement, SQL_DROP);
  connection->internalStatement = nullptr;
  connection->secondInternalStatement = nullptr;

  FreeElementArray(connection, &connection->statements);
  HandleFree(connection, connection->readBuffer);
  HandleFree(connection, connection->conversionBuffer);
  HandleFree(connection, connection->tokenBuffer);
  connection->readBuffer = connection->conversionBuffer = connection->tokenBuffer = nullptr;
  FreeElementArray(connection, &connection->descriptors);
  FreeElementArray(connection, &connection->queuedDrops);
  HandleFree(connection, connection->userTypes);
  connection->userTypes = nullptr;
  for (int32_t attribute : kStringAttributes) {
    int slot = ConnectionAttributeSlot(attribute);
    if (slot >= 0 && connection->attributes[slot] != 0) {
      HandleFree(connection, reinterpret_cast<void*>(connection->attributes[slot]));
      connection->attributes[slot] = 0;
    }
  }

  CritSecDelete(&connection->attentionLock);
  CritSecDelete(&connection->wireLock);
  CritSecDelete(&connection->transactionLock);
  pthread_cond_destroy(&connection->statementWalkLeft);
  if (serialised) {
    CritSecLeave(&connection->serialisationLock);
    CritSecDelete(&connection->serialisationLock);
  }

  WipeWide(connection->password, sizeof(connection->password) / sizeof(SQLWCHAR));
  DrvHeapDestroy(connection->heap);
  HandleFree(connection->environment, connection);
  return SQL_SUCCESS;
}

void ForEachConnection(EnvironmentHandle* environment, const std::function<void(ConnectionHandle*)>& visit,
                       bool connectedOnly) {
  for (int index = 1;; ++index) {
    ConnectionHandle* connection = nullptr;
    {
      SectionLock hold(&environment->lock);
      const ElementArray* list = environment->connections;
      for (; list != nullptr && index <= list->count; ++index) {
        GetElement(list, &connection, index);
        // The state is written only inside a connect, which counts itself
        // under this lock before and after.
        if (connection != nullptr &&
            (!connectedOnly || ((connection->lifeCalls & (kLifeCallWalk - 1)) == 0 &&
                                connection->state == kConnConnected)))
          break;
        connection = nullptr;
      }
      // A connect or disconnect that starts meanwhile waits for the visit.
      if (connection != nullptr && connectedOnly) connection->lifeCalls += kLifeCallWalk;
      if (connection == nullptr) return;
      ++connection->environmentWalks;
    }
    visit(connection);
    SectionLock hold(&environment->lock);
    if (connectedOnly) connection->lifeCalls -= kLifeCallWalk;
    if (--connection->environmentWalks == 0 || connectedOnly) pthread_cond_broadcast(&environment->walkLeft);
  }
}

ConnectionLifeCall::ConnectionLifeCall(ConnectionHandle* connection) : connection_(connection) {
  EnvironmentHandle* environment = connection_->environment;
  if (environment == nullptr) return;
  SectionLock hold(&environment->lock);
  // Not while a walk over the environment ends this connection's transaction.
  while (connection_->lifeCalls >= kLifeCallWalk) pthread_cond_wait(&environment->walkLeft, &environment->lock.mutex);
  ++connection_->lifeCalls;
}

ConnectionLifeCall::~ConnectionLifeCall() {
  if (connection_->environment == nullptr) return;
  SectionLock hold(&connection_->environment->lock);
  --connection_->lifeCalls;
}

ClientConverterNotice::~ClientConverterNotice() {
  if (converter_ == nullptr || environment_ == nullptr) return;
  SectionLock hold(&environment_->lock);
  environment_->clientConverter = converter_;
}
