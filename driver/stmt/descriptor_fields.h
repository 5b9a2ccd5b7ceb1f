// Descriptor field access: bodies of SQLSetDescFieldW, SQLGetDescFieldW and
// SQLGetDescRecW (record number, field and buffer length already narrowed).
#pragma once

#include <sql.h>
#include <sqlext.h>
#include <sqlucode.h>
#include <cstdint>
#include <string>
#include <vector>

// Declares the calls that write or read one descriptor field, or read a record's main fields at
// once. All three take an untyped SQLHDESC and give their outcome as an int, so results travel
// through the caller's pointers. Which members of a record a field call touches depends on the
// record number and field identifier passed with the handle.
int SetDescriptorField(SQLHDESC descriptor, SQLSMALLINT record, SQLSMALLINT field,
                         SQLPOINTER value, SQLINTEGER bufferLength);
int GetDescriptorField(SQLHDESC descriptor, SQLSMALLINT record, SQLSMALLINT field,
                         SQLPOINTER value, SQLINTEGER bufferLength, SQLINTEGER* stringLength);
int GetDescriptorRecord(SQLHDESC descriptor, SQLSMALLINT record, SQLWCHAR* name,
                       SQLSMALLINT bufferLength, SQLSMALLINT* nameLength, SQLSMALLINT* type,
                       SQLSMALLINT* subtype, SQLLEN* length, SQLSMALLINT* precision,
                       SQLSMALLINT* scale, SQLSMALLINT* nullable);

int GetDescriptorField(SQLHDESC, SQLSMALLINT, SQLSMALLINT, SQLPOINTER, SQLINTEGER, SQLINTEGER*);

int SetDescriptorField(SQLHDESC, SQLSMALLINT, SQLSMALLINT, SQLPOINTER, SQLINTEGER);

int GetDescriptorRecord(SQLHDESC, SQLSMALLINT, SQLWCHAR*, SQLSMALLINT, SQLSMALLINT*, SQLSMALLINT*,
                       SQLSMALLINT*, SQLLEN*, SQLSMALLINT*, SQLSMALLINT*, SQLSMALLINT*);
