// Fetch and SQLGetData rewrite: for the duration of a fetch, result columns
// of the server's 2008 date and time types that the application bound as a
// structure, binary or default data are rebound in the application row
// descriptor (ARD) to the mapper's own storage with a C type the platform
// driver can deliver; afterwards the values are converted into the
// application's buffers and its bindings are put back exactly. With
// PadVarbinary on, fetched varbinary values are padded to the column size.
// Each step runs with the statement's list installed.
#pragma once

#include "windows/mapper/mapper.h"

// Rebinds the marked columns: 0, or 1 on failure (nothing is left rebound
// that restoreFetchBindings would not put back; the platform fetch must not
// run). minimumRows is the rows the platform may deliver beyond the ARD's
// array size (SQLExtendedFetch's rowset size), else 0.
int prepareFetchBindings(HstmtTable* stmt, SQLULEN minimumRows);

// Converts the fetched rows of the rebound columns into the application's
// buffers. rows and status are the row count and status array of this
// fetch (null: the statement attributes'). 0, or 1 when a value could not
// be delivered; *warned is set when a warning was posted.
int convertFetchedDateTimes(HstmtTable* stmt, const SQLULEN* rows, const SQLUSMALLINT* status, int* warned);

// Puts the application's bindings, row counter and status array back:
// 0, or 1 when a descriptor or attribute call failed (the others are still
// put back).
int restoreFetchBindings(HstmtTable* stmt);
