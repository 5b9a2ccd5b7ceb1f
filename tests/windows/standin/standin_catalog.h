// The stand-in's scripted environment version and its record of the full
// texts executed (the call log keeps only their first 255 units).
#pragma once

#include <windows.h>
#include <sql.h>
#include <sqlext.h>

// SQLExecDirectW notes its text here.
void standinNoteExecText(const SQLWCHAR* text, SQLINTEGER length);
// SQLGetEnvAttr answers SQL_ATTR_ODBC_VERSION from here: 1 when it wrote
// the value.
int standinAnswerEnvAttr(SQLINTEGER attribute, SQLPOINTER value);
