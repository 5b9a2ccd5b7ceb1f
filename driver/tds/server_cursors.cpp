// Server cursors through the sp_cursor procedures. Not built yet: nothing
// opens a server cursor, so the questions below answer "no cursor" and the
// operations on an open cursor report that they are not implemented.
#include "driver/api/api_services.h"
#include "driver/tds/tds_services.h"

int NeedsServerCursor(StatementHandle*) { return 0; }

int IsCursorable(StatementHandle*, const SQLWCHAR*, int32_t) { return 0; }

int CloseServerCursor(StatementHandle* stmt) { return PostNotImplemented(stmt); }

int GetCursorRowInfo(StatementHandle* statement, int64_t*) { return PostNotImplemented(statement); }

int FetchRowset(StatementHandle* statement, int, SQLULEN*, SQLUSMALLINT*, SQLLEN, int) {
  return PostNotImplemented(statement);
}

int SetCursorNameOption(StatementHandle* statement, const SQLWCHAR*, int32_t) {
  return PostNotImplemented(statement);
}
