// The word that opens every handle record the driver hands out or keeps.
#pragma once

#include <cstdint>

enum HandleType : uint32_t {
  kHandleEnvironment = 1,
  kHandleConnection = 2,
  kHandleStatement = 3,
  kHandleImplParamDescriptor = 4,
  kHandleImplRowDescriptor = 5,
  kHandleAppDescriptor = 6,
  kHandleAttributeRecord = 7,  // the connection keyword record
};

// The type word every handle record opens with: the first member of each
// record (inside its HandleHeader for types 1 to 6), so a pointer to any
// handle record is also a pointer to its HandleTag.
struct HandleTag {
  uint32_t handleType;
};

// Type word of a handle record; 0 for null.
inline uint32_t HandleTypeOf(const void* handle) {
  return handle == nullptr ? 0u : static_cast<const HandleTag*>(handle)->handleType;
}

// Records of types 1 to 6 carry a diagnostic list right after the type word.
inline bool HandleHasDiagnostics(const void* handle) {
  uint32_t type = HandleTypeOf(handle);
  return type >= kHandleEnvironment && type <= kHandleAppDescriptor;
}
