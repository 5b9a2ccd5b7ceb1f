// Entry bodies of environment, connection and statement attributes.
// Each calls the function that does the work.
#include "driver/odbc/entries.h"

#include "driver/odbc/environment_attributes.h"
#include "driver/core/handles.h"
#include "driver/stmt/statement_entries.h"
#include "driver/odbc/connection_attributes.h"
#include "driver/odbc/statement_attributes.h"
#include "driver/odbc/scroll_fetch.h"

// Value is an integer carried in the pointer for some attributes and an address for others, as
// ODBC defines it, so it is passed on unread.
int OdbcSetEnvAttr(SQLHENV EnvironmentHandle, SQLINTEGER Attribute, SQLPOINTER Value, SQLINTEGER StringLength) {
  return DrvSetEnvAttr(EnvironmentHandle, Attribute, Value, StringLength);
}

int OdbcGetEnvAttr(SQLHENV EnvironmentHandle, SQLINTEGER Attribute, SQLPOINTER Value, SQLINTEGER BufferLength, SQLINTEGER* StringLength) {
  return DrvGetEnvAttr(EnvironmentHandle, Attribute, Value, BufferLength, StringLength);
}

int OdbcSetConnectAttr(SQLHDBC hdbc, SQLINTEGER fAttribute, SQLPOINTER rgbValue, SQLINTEGER cbValue) {
  return SetConnectionAttribute(hdbc, fAttribute, rgbValue, cbValue);
}

// Takes the same untyped pointer as OdbcSetConnectAttr. Nothing in the arguments tells narrow text
// from wide, so the choice of entry is what carries that, and the two must keep separate callees.
int OdbcSetConnectAttrAnsi(SQLHDBC hdbc, SQLINTEGER fAttribute, SQLPOINTER rgbValue, SQLINTEGER cbValue) {
  return SetConnectionAttributeAnsi(hdbc, fAttribute, rgbValue, cbValue);
}

int OdbcGetConnectAttr(SQLHDBC hdbc, SQLINTEGER fAttribute, SQLPOINTER rgbValue, SQLINTEGER cbValueMax, SQLINTEGER* pcbValue) {
  return GetConnectionAttribute(hdbc, fAttribute, rgbValue, cbValueMax, pcbValue);
}

int OdbcSetStmtAttr(SQLHSTMT hstmt, SQLINTEGER fAttribute, SQLPOINTER rgbValue, SQLINTEGER cbValueMax) {
  return SetStatementAttribute(hstmt, fAttribute, rgbValue, cbValueMax);
}

int OdbcGetStmtAttr(SQLHSTMT hstmt, SQLINTEGER fAttribute, SQLPOINTER rgbValue, SQLINTEGER cbValueMax, SQLINTEGER* pcbValue) {
  return GetStatementAttribute(hstmt, fAttribute, rgbValue, cbValueMax, pcbValue);
}

// crowKeyset is signed because ODBC gives it negative values for cursor kinds, such as -1 for
// keyset-driven and -2 for dynamic, besides positive keyset sizes; a cast to an unsigned type
// would lose them.
int OdbcSetScrollOptions(SQLHSTMT hstmt, SQLUSMALLINT fConcurrency, SQLLEN crowKeyset, SQLUSMALLINT crowRowset) {
  return DrvSetScrollOptions(hstmt, fConcurrency, crowKeyset, crowRowset);
}
