// Scripted answers of the stand-in SQLSRV32.DLL, matched by statement text
// on any statement: result columns and rows, parameter descriptions and an
// execution failure. The stand-in also keeps one active result per
// connection: executing while another statement of the connection has a
// result pending fails with "connection busy" (HY000).
#pragma once

#include <windows.h>

#include "standin_api.h"

struct StandinColumn {
  const wchar_t* name;
  short type;
  unsigned long long size;
  short digits;
  short nullable;
};

struct StandinParam {
  short type;
  unsigned long long size;
  short digits;
  short nullable;
};

struct StandinScript {
  const wchar_t* sql;  // the exact text executed or prepared
  int columns;
  StandinColumn column[8];
  int rows;
  const wchar_t* cell[16][8];  // [row][column]; null is SQL NULL
  int params;
  StandinParam param[8];
  const wchar_t* errorState;  // set: the execution fails with this record
  int errorNative;
  const wchar_t* errorText;
};

// Adds a script (copied); a later one for the same text replaces it.
using StandinAddScript = void (*)(const StandinScript* script);
// The whole text of the last SQLExecDirectW or SQLPrepareW (function) call:
// its length, -1 when there was none; at most capacity - 1 units copied.
using StandinLastText = long long (*)(const char* function, wchar_t* out, long long capacity);
// The call log in order: its size, and entry i.
using StandinCallTotal = int (*)();
using StandinCallAt = int (*)(int index, StandinCall* out);
