// Entry bodies of descriptor fields and records.
// Each calls the function that does the work.
#include "driver/odbc/entries.h"

#include "driver/stmt/descriptor_fields.h"
#include "driver/stmt/descriptors.h"
#include "driver/stmt/statement_entries.h"

// Forwards five ODBC descriptor calls to the descriptor functions, passing the arguments on in the
// order received and returning the int result unchanged. No state is kept between calls, and
// handle checks and diagnostics are left to the called functions.
int OdbcGetDescField(SQLHDESC hdesc, SQLSMALLINT iRecord, SQLSMALLINT iField, SQLPOINTER rgbValue, SQLINTEGER cbValueMax, SQLINTEGER* pcbValue) {
  return GetDescriptorField(hdesc, iRecord, iField, rgbValue, cbValueMax, pcbValue);
}

int OdbcSetDescField(SQLHDESC DescriptorHandle, SQLSMALLINT RecNumber, SQLSMALLINT FieldIdentifier, SQLPOINTER Value, SQLINTEGER BufferLength) {
  return SetDescriptorField(DescriptorHandle, RecNumber, FieldIdentifier, Value, BufferLength);
}

int OdbcGetDescRec(SQLHDESC hdesc, SQLSMALLINT iRecord, SQLWCHAR* szName, SQLSMALLINT cbNameMax, SQLSMALLINT* pcbName, SQLSMALLINT* pfType, SQLSMALLINT* pfSubType, SQLLEN* pLength, SQLSMALLINT* pPrecision, SQLSMALLINT* pScale, SQLSMALLINT* pNullable) {
  return GetDescriptorRecord(hdesc, iRecord, szName, cbNameMax, pcbName, pfType, pfSubType, pLength, pPrecision, pScale, pNullable);
}

// StringLength and Indicator have the same pointer type, so exchanging them would still compile.
// Keep their order in step with SetDescriptorRecord.
int OdbcSetDescRec(SQLHDESC DescriptorHandle, SQLSMALLINT RecNumber, SQLSMALLINT Type, SQLSMALLINT SubType, SQLLEN Length, SQLSMALLINT Precision, SQLSMALLINT Scale, SQLPOINTER Data, SQLLEN* StringLength, SQLLEN* Indicator) {
  return SetDescriptorRecord(DescriptorHandle, RecNumber, Type, SubType, Length, Precision, Scale, Data, StringLength, Indicator);
}

// Source comes first, then target. Both are SQLHDESC, so the compiler can't catch a swap.
int OdbcCopyDesc(SQLHDESC SourceDescHandle, SQLHDESC TargetDescHandle) {
  return CopyDescriptor(SourceDescHandle, TargetDescHandle);
}
