// Environment attributes: ODBC version, connection pooling, pooling match.
#pragma once

#include <sql.h>
#include <sqlext.h>

// Both always succeed. Attribute 0 is taken as connection pooling (201);
// attributes without a slot are ignored when set and read as 0.
int DrvSetEnvAttr(SQLHENV environment, SQLINTEGER attribute, SQLPOINTER value,
                            SQLINTEGER length);
int DrvGetEnvAttr(SQLHENV environment, SQLINTEGER attribute, SQLPOINTER value,
                            SQLINTEGER bufferLength, SQLINTEGER* stringLength);
