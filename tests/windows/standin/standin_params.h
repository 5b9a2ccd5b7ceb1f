// Inside the stand-in: the parameter side of descriptors and statements
// (application and implementation parameter descriptors, parameter set
// size, scripted parameter descriptions, the rows seen at execution). The
// entry points of standin.cpp hand over to these; they take a lock of their
// own and never call back into standin.cpp.
#pragma once

#include <windows.h>
#include <sql.h>
#include <sqlext.h>

#include <map>

namespace standin {

void paramsReset();
// A handle was freed: its descriptor or statement state goes.
void paramsForget(const void* handle);
// SQLBindParameter on a statement whose current APD and whose IPD are given.
SQLRETURN paramsBind(void* apd, void* ipd, SQLUSMALLINT n, SQLSMALLINT io, SQLSMALLINT cType, SQLSMALLINT sqlType,
                     SQLULEN size, SQLSMALLINT digits, SQLPOINTER value, SQLLEN length, SQLLEN* indicator);
// SQLFreeStmt(SQL_RESET_PARAMS).
void paramsUnbind(void* apd, void* ipd);
// Statement attributes kept in the APD; true when the attribute is one.
bool paramsGetStmtAttr(void* apd, SQLINTEGER attribute, SQLPOINTER value);
bool paramsSetStmtAttr(void* apd, SQLINTEGER attribute, SQLPOINTER value);
SQLRETURN paramsGetDescField(void* desc, SQLSMALLINT record, SQLSMALLINT field, SQLPOINTER value,
                             SQLINTEGER length, SQLINTEGER* outLength);
SQLRETURN paramsSetDescField(void* desc, SQLSMALLINT record, SQLSMALLINT field, SQLPOINTER value,
                             SQLINTEGER length);
void paramsPrepared(const void* stmt, const SQLWCHAR* text, SQLINTEGER length);
SQLRETURN paramsNumParams(const void* stmt, SQLSMALLINT* n);
SQLRETURN paramsDescribe(const void* stmt, SQLUSMALLINT n, SQLSMALLINT* type, SQLULEN* size, SQLSMALLINT* digits,
                         SQLSMALLINT* nullable);
// Execution: logs every parameter row and writes the scripted outputs.
void paramsExecute(void* apd, void* ipd);

// ---- the same store seen as a row descriptor (the row side) ----

// A descriptor's header and records 1..count as they stand.
struct DescCopy {
  struct Rec {
    SQLSMALLINT type = 0;  // concise
    SQLPOINTER data = nullptr;
    SQLLEN* indicator = nullptr;
    SQLLEN* octetLengthPtr = nullptr;
    SQLLEN octetLength = 0;
  };
  SQLULEN arraySize = 1;
  SQLULEN bindType = 0;
  SQLLEN* bindOffset = nullptr;
  SQLUSMALLINT* arrayStatus = nullptr;
  int count = 0;
  std::map<int, Rec> records;
};
DescCopy descCopy(const void* desc);
// SQLBindCol on the statement's current ARD (null value: unbound).
void descBindCol(void* ard, int n, SQLSMALLINT cType, SQLPOINTER value, SQLLEN length, SQLLEN* indicator);
// SQLFreeStmt(SQL_UNBIND).
void descUnbindColumns(void* ard);

}  // namespace standin
