#include "driver/odbc/pending_entries.h"

#include "driver/core/diagnostics.h"
#include "driver/core/handle_types.h"
#include "driver/stmt/statement.h"

// Stubs for work that has not landed yet. Each one reports plainly that the
// function is not available in this build; none of them pretends to work.




























