/*
 * Stores and reads integer settings on an environment handle. Both entry points check the handle
 * type before casting, clear the old diagnostic records, then let SlotOf turn the attribute number
 * into a slot shared by set and get.
 */
#include "driver/odbc/environment_attributes.h"

#include <cstdint>

#include "driver/core/handles.h"

namespace {

constexpr SQLINTEGER kAttrDriverUnicodeType = 1065;

// Slot of an environment attribute, or -1.
int SlotOf(SQLINTEGER attribute) {
  if (attribute == 0) attribute = SQL_ATTR_CONNECTION_POOLING;
  // Attributes 200 to 202 map to slots 0 to 2, so 201 gives slot 1.
  if (attribute >= SQL_ATTR_ODBC_VERSION && attribute <= SQL_ATTR_CP_MATCH)
    return attribute - SQL_ATTR_ODBC_VERSION;
  return -1;
}

}  // namespace

int DrvSetEnvAttr(SQLHENV handle, SQLINTEGER attribute, SQLPOINTER value, SQLINTEGER) {
  if (HandleTypeOf(handle) != kHandleEnvironment) return SQL_INVALID_HANDLE;
  auto* environment = static_cast<EnvironmentHandle*>(handle);
  ClearEnvironmentRecords(environment);
  // The integer travels in the pointer itself: a value of (SQLPOINTER)3 stores 3 and is never
  // dereferenced.
  if (const int slot = SlotOf(attribute); slot >= 0)
    SetEnvironmentAttribute(environment, slot, static_cast<int64_t>(reinterpret_cast<intptr_t>(value)));
  return SQL_SUCCESS;
}

int DrvGetEnvAttr(SQLHENV handle, SQLINTEGER attribute, SQLPOINTER value, SQLINTEGER,
                            SQLINTEGER* stringLength) {
  if (HandleTypeOf(handle) != kHandleEnvironment) return SQL_INVALID_HANDLE;
  auto* environment = static_cast<EnvironmentHandle*>(handle);
  ClearEnvironmentRecords(environment);
  int32_t answer = 0;
  // Answered before the slot lookup, since 1065 has no slot and would read as 0.
  if (attribute == kAttrDriverUnicodeType) {
    answer = 1;
  } else if (const int slot = SlotOf(attribute); slot >= 0) {
    answer = static_cast<int32_t>(EnvironmentAttribute(environment, slot));
  }
  if (value != nullptr) *static_cast<int32_t*>(value) = answer;
  if (stringLength != nullptr) *stringLength = 4;
  return SQL_SUCCESS;
}
