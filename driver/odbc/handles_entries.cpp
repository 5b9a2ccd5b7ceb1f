// Entry bodies of allocating and freeing handles.
// Each calls the function that does the work.
#include "driver/odbc/entries.h"

#include "driver/core/handle_types.h"
#include "driver/stmt/statement_entries.h"
#include "driver/odbc/handle_allocation.h"

int OdbcAllocHandle(SQLSMALLINT HandleType, SQLHANDLE InputHandle, SQLHANDLE* OutputHandle) {
  return DrvAllocHandle(HandleType, InputHandle, OutputHandle);
}

int OdbcFreeHandle(SQLSMALLINT HandleType, SQLHANDLE Handle) {
  return DrvFreeHandle(HandleType, Handle);
}
