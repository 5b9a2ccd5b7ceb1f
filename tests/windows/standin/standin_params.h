// Inside the stand-in: the parameter side of descriptors and statements
// (application and implementation parameter descriptors, parameter set
// size, scripted parameter descriptions, the rows seen at execution). The
// entry points of standin.cpp hand over to these; they take a lock of their
// own and never call back into standin.cpp.
#pragma once

#include <windows.h>
#include <sql.h>
#include <sqlext.h>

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

}  // namespace standin
