// Descriptor field access: bodies of SQLSetDescFieldW, SQLGetDescFieldW and
// SQLGetDescRecW (record number, field and buffer length already narrowed).
#pragma once

#include <sql.h>
#include <sqlext.h>
#include <sqlucode.h>
#include <cstdint>
#include <string>
#include <vector>

int SetDescFieldInternal(SQLHDESC descriptor, SQLSMALLINT record, SQLSMALLINT field,
                         SQLPOINTER value, SQLINTEGER bufferLength);
int GetDescFieldInternal(SQLHDESC descriptor, SQLSMALLINT record, SQLSMALLINT field,
                         SQLPOINTER value, SQLINTEGER bufferLength, SQLINTEGER* stringLength);
int GetDescRecInternal(SQLHDESC descriptor, SQLSMALLINT record, SQLWCHAR* name,
                       SQLSMALLINT bufferLength, SQLSMALLINT* nameLength, SQLSMALLINT* type,
                       SQLSMALLINT* subtype, SQLLEN* length, SQLSMALLINT* precision,
                       SQLSMALLINT* scale, SQLSMALLINT* nullable);

int GetDescFieldInternal(SQLHDESC, SQLSMALLINT, SQLSMALLINT, SQLPOINTER, SQLINTEGER, SQLINTEGER*);

int SetDescFieldInternal(SQLHDESC, SQLSMALLINT, SQLSMALLINT, SQLPOINTER, SQLINTEGER);

int GetDescRecInternal(SQLHDESC, SQLSMALLINT, SQLWCHAR*, SQLSMALLINT, SQLSMALLINT*, SQLSMALLINT*,
                       SQLSMALLINT*, SQLLEN*, SQLSMALLINT*, SQLSMALLINT*, SQLSMALLINT*);
