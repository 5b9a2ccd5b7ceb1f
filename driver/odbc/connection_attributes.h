// Connection attributes: SQLSetConnectAttrW and SQLGetConnectAttrW, with the
// statement attributes set on a connection for all its statements.
#pragma once


#include <sql.h>
#include <sqlext.h>
#include <sqlucode.h>

#include <cstdint>

#include "driver/core/attribute_numbers.h"
#include "driver/messages/message_numbers.h"

struct ConnectionHandle;


// Bodies of SQLSetConnectAttrW and SQLGetConnectAttrW.
int SetConnectionAttribute(SQLHDBC connection, SQLINTEGER attribute, SQLPOINTER value,
                           SQLINTEGER stringLength);
int GetConnectionAttribute(SQLHDBC connection, SQLINTEGER attribute, SQLPOINTER value,
                           SQLINTEGER bufferLength, SQLINTEGER* stringLength);
// Body of SQLSetConnectAttr, the one ANSI entry: unixODBC replays the
// standard text attributes set before connecting in their 8-bit form, to
// the ANSI entry when the driver has one, else unconverted to
// SQLSetConnectAttrW. The catalog's text is widened here and passed to the
// wide body; everything else goes on unchanged.
int SetConnectionAttributeAnsi(SQLHDBC connection, SQLINTEGER attribute, SQLPOINTER value,
                               SQLINTEGER stringLength);

