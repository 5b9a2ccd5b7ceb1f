// Allocating and freeing handles of every type.
#pragma once

#include <sql.h>

// Bodies of SQLAllocHandle and SQLFreeHandle.
int DrvAllocHandle(SQLSMALLINT handleType, SQLHANDLE input, SQLHANDLE* out);
int DrvFreeHandle(SQLSMALLINT handleType, SQLHANDLE handle);
