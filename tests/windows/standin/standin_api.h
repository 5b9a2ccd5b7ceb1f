// The control interface of the stand-in SQLSRV32.DLL, reached by tests with
// GetProcAddress(GetModuleHandleW(L"SQLSRV32.DLL"), name).
#pragma once

#include <windows.h>

struct StandinCall {
  char function[40];
  void* handle;       // the handle argument as the stand-in received it
  void* handle2;      // a second handle (SQLCopyDesc's target, SQLAllocHandle's output)
  long long args[8];  // the other integer and pointer arguments, in order
  wchar_t text[256];  // the first text argument, if any
};

// Clears the call log, the queued results and failures and the info answers.
using StandinReset = void (*)();
// The next call of function answers rc (once).
using StandinSetNextResult = void (*)(const char* function, short rc);
// The next SQLAllocHandle of the type fails with SQL_ERROR.
using StandinFailNextAlloc = void (*)(short type);
// Queues a record for handle: the next call on it (other than a diagnostic
// call) clears its records and posts the queued ones.
using StandinQueueDiag = void (*)(void* handle, const wchar_t* state, int native, const wchar_t* text);
// The SQLGetInfoW answer for an information type (text).
using StandinSetInfo = void (*)(unsigned short info, const wchar_t* text);
// Calls of function so far; the last one into *out (1 when there was one).
using StandinCallCount = int (*)(const char* function);
using StandinLastCall = int (*)(const char* function, StandinCall* out);
// 1 when p is a live handle the stand-in handed out.
using StandinIsPlatformHandle = int (*)(const void* p);
// Live handles of a type.
using StandinLiveHandles = int (*)(short type);
// A function called (with context) at the start of every SQLGetDiagRecW,
// on the calling thread and outside the stand-in's lock; null removes it.
// standinReset removes it too.
using StandinSetDiagHook = void (*)(void (*hook)(void*), void* context);

// The SQL_ATTR_ODBC_VERSION every environment reports (3 until set; kept
// across standinReset).
using StandinSetOdbcVersion = void (*)(int version);
// The full text of the last SQLExecDirectW into out (capacity units with
// the terminator); answers its length. standinExecCount counts the calls.
using StandinExecText = int (*)(wchar_t* out, int capacity);
using StandinExecCount = int (*)();
// ---- parameters (standin_params.cpp) ----

// One parameter row as the stand-in received it at execution.
struct StandinParamRow {
  int param;            // parameter number
  int row;              // row of the parameter set, from 0
  short cType;          // the APD record's type
  short sqlType;        // the IPD record's type
  short ioType;         // the IPD record's parameter type
  int hasIndicator;
  long long indicator;  // the row's length/indicator as read
  int length;           // bytes in value (-1 for a null row)
  unsigned char value[64];
  void* valueAddress;   // where the row's value was read
  void* indicatorAddress;
};

// SQLNumParams and SQLDescribeParam answers for a statement prepared with
// this text: parameter number is described as (sqlType, size, digits); the
// count is the highest number scripted.
using StandinScriptParam = void (*)(const wchar_t* text, int number, short sqlType, unsigned long long size,
                                    short digits);
// The output value execution writes for an output parameter bound as
// SQL_C_CHAR, at a row of the set (null text: SQL_NULL_DATA).
using StandinScriptOutput = void (*)(int number, int row, const char* text);
// The rows of the last execution: copies up to capacity, answers the count.
using StandinParamRows = int (*)(StandinParamRow* out, int capacity);
