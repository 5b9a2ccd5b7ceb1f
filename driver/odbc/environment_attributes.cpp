#include "driver/odbc/environment_attributes.h"

#include <cstdint>

#include "driver/core/handles.h"

namespace {

constexpr SQLINTEGER kAttrDriverUnicodeType = 1065;

int64_t* SlotOf(EnvironmentHandle* environment, SQLINTEGER attribute) {
  if (attribute == 0) attribute = SQL_ATTR_CONNECTION_POOLING;
  if (attribute >= SQL_ATTR_ODBC_VERSION && attribute <= SQL_ATTR_CP_MATCH)
    return &environment->attributes[attribute - SQL_ATTR_ODBC_VERSION];
  return nullptr;
}

}  // namespace

int DrvSetEnvAttr(SQLHENV handle, SQLINTEGER attribute, SQLPOINTER value, SQLINTEGER) {
  if (HandleTypeOf(handle) != kHandleEnvironment) return SQL_INVALID_HANDLE;
  auto* environment = static_cast<EnvironmentHandle*>(handle);
  if (environment->head.diag.flags & kDiagHasRecords) ClearDiagRecords(environment);
  if (int64_t* slot = SlotOf(environment, attribute))
    *slot = static_cast<int64_t>(reinterpret_cast<intptr_t>(value));
  return SQL_SUCCESS;
}

int DrvGetEnvAttr(SQLHENV handle, SQLINTEGER attribute, SQLPOINTER value, SQLINTEGER,
                            SQLINTEGER* stringLength) {
  if (HandleTypeOf(handle) != kHandleEnvironment) return SQL_INVALID_HANDLE;
  auto* environment = static_cast<EnvironmentHandle*>(handle);
  if (environment->head.diag.flags & kDiagHasRecords) ClearDiagRecords(environment);
  int32_t answer = 0;
  if (attribute == kAttrDriverUnicodeType) {
    answer = 1;
  } else if (int64_t* slot = SlotOf(environment, attribute)) {
    answer = static_cast<int32_t>(*slot);
  }
  if (value != nullptr) *static_cast<int32_t*>(value) = answer;
  if (stringLength != nullptr) *stringLength = 4;
  return SQL_SUCCESS;
}
