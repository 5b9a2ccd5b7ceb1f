// Which calls each state of a statement allows: the one table that entry
// points consult for callers without a driver manager (a driver manager
// refuses these itself). Refused calls get HY010 and change nothing.
#pragma once

#include <cstdint>

struct ConnectionHandle;
struct DescriptorHandle;
struct StatementHandle;

enum class StateCall : uint8_t {
  kChangeParamDescriptor,  // SQLSetDescField, SQLSetDescRec, SQLCopyDesc into an APD or IPD
  kBindParameter,          // SQLBindParameter
  kEndTransaction,         // SQLEndTran of the statement's connection or environment
  kCount
};

// 0 when the statement's state allows the call, else the message to post.
int StatementStateRefuses(const StatementHandle* statement, StateCall call);

// The statements a descriptor describes parameters for (it is their
// current APD, or their IPD): 0 when every one allows the call.
int DescriptorStateRefuses(DescriptorHandle* descriptor, StateCall call);

// Every statement of the connection: 0 when every one allows the call.
int ConnectionStateRefuses(ConnectionHandle* connection, StateCall call);
