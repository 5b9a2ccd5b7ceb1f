// Between the stand-in's entry points and its scripted answers.
#pragma once

#include <windows.h>
#include <sql.h>
#include <sqlext.h>
#include <sqlucode.h>

#include <optional>
#include <string>
#include <vector>

#include "standin_script_api.h"

namespace standin {

// Provided by standin.cpp.
void* parentOf(const void* handle);
void* statementOfIrd(const void* desc);
void postDiag(const void* handle, const wchar_t* state, int native, const wchar_t* text);

// Provided by standin_script.cpp; rc is the answer the call would give
// (a queued result), returned unchanged unless the script answers.
void scriptReset();
SQLRETURN scriptExecDirect(void* stmt, const SQLWCHAR* text, long long length, SQLRETURN rc);
SQLRETURN scriptPrepare(void* stmt, const SQLWCHAR* text, long long length, SQLRETURN rc);
SQLRETURN scriptExecute(void* stmt, SQLRETURN rc);
SQLRETURN scriptNumResultCols(void* stmt, SQLSMALLINT* n, SQLRETURN rc);
SQLRETURN scriptDescribeCol(void* stmt, SQLUSMALLINT col, SQLWCHAR* name, SQLSMALLINT length,
                            SQLSMALLINT* nameLength, SQLSMALLINT* type, SQLULEN* size, SQLSMALLINT* digits,
                            SQLSMALLINT* nullable, SQLRETURN rc);
SQLRETURN scriptColAttribute(void* stmt, SQLUSMALLINT col, SQLUSMALLINT field, SQLPOINTER text, SQLSMALLINT length,
                             SQLSMALLINT* outLength, SQLLEN* numeric, SQLRETURN rc);
// The next rowset of up to want rows of a scripted result: SQL_SUCCESS
// with the rows (copied) and the columns, SQL_NO_DATA past the last row,
// SQL_ERROR (24000) without a result. *known is false for a statement that
// runs no script (nothing is read then).
using ScriptRow = std::vector<std::optional<std::wstring>>;
SQLRETURN scriptRowset(void* stmt, size_t want, std::vector<StandinColumn>* columns, std::vector<ScriptRow>* rows,
                       bool* known);
SQLRETURN scriptGetData(void* stmt, SQLUSMALLINT col, SQLSMALLINT type, SQLPOINTER value, SQLLEN length,
                        SQLLEN* indicator, SQLRETURN rc);
// 1 when the statement runs a scripted text.
bool scriptKnows(void* stmt);
SQLRETURN scriptNumParams(void* stmt, SQLSMALLINT* n, SQLRETURN rc);
SQLRETURN scriptDescribeParam(void* stmt, SQLUSMALLINT n, SQLSMALLINT* type, SQLULEN* size, SQLSMALLINT* digits,
                              SQLSMALLINT* nullable, SQLRETURN rc);
SQLRETURN scriptMoreResults(void* stmt, SQLRETURN rc);
// Ends the statement's result (drop: the statement is gone).
void scriptClose(void* stmt, bool drop);
SQLRETURN scriptGetDescField(void* desc, SQLSMALLINT record, SQLSMALLINT field, SQLPOINTER value, SQLINTEGER length,
                             SQLINTEGER* outLength, SQLRETURN rc);
SQLRETURN scriptGetDescRec(void* desc, SQLSMALLINT record, SQLWCHAR* name, SQLSMALLINT nameMax,
                           SQLSMALLINT* nameLength, SQLSMALLINT* type, SQLSMALLINT* subtype, SQLLEN* length,
                           SQLSMALLINT* precision, SQLSMALLINT* scale, SQLSMALLINT* nullable, SQLRETURN rc);

}  // namespace standin
