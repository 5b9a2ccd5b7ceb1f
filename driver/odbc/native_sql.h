// The body of SQLNativeSqlW: the application's text as the driver would send
// it, after escape translation.
#pragma once

#include <sql.h>
#include <sqlucode.h>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// capacity and *outLength count characters. SQL_SUCCESS, SQL_SUCCESS_WITH_INFO
// (the text was cut to the capacity, 01004) or SQL_ERROR.
int NativeSql(SQLHDBC connection, SQLWCHAR* text, SQLINTEGER length, SQLWCHAR* out,
              SQLINTEGER capacity, SQLINTEGER* outLength);

int NativeSql(SQLHDBC, SQLWCHAR*, SQLINTEGER, SQLWCHAR*, SQLINTEGER, SQLINTEGER*);
