// Values of text, ntext and image columns supplied at execution time on a
// TDS 7 connection (long-data mode). The INSERT or UPDATE is held back and
// rewritten: each such value is collected on the server as an orphan text
// (sp_createorphan, then WRITETEXT BULK or UPDATETEXT BULK followed by
// bulk-load messages that carry the pieces as SQLPutData delivers them),
// and once every value is in, the held statement, whose placeholders now
// name the orphans, is sent with "exec sp_droporphans commit tran" at its
// end. No value is ever held whole in the driver.
#pragma once

#include <sql.h>

#include <cstdint>

struct StatementHandle;
struct ParamDescRecord;
struct DaeParameter;
struct LiteralSettings;

// A value announced longer than this goes as an orphan text.
inline constexpr int64_t kLongValueThreshold = 409600;

// Execution's pre-step for a statement with values at execution time (one
// parameter set, text form): when the statement qualifies, it is rewritten
// and held, long-data mode is set, the first such value is due and the
// result is SQL_NEED_DATA; nothing is sent. 0: the statement does not
// qualify (literal mode goes on). -1: failure, posted.
int PrepareLongDataStatement(StatementHandle* statement, const SQLWCHAR* text, int32_t length, int timeout,
                             const LiteralSettings* settings);

// One SQLPutData piece of the current value (length -1: NULL, only as the
// first piece). 0, or a driver message number (nothing posted), or -1
// (posted).
int PutLongDataPiece(StatementHandle* statement, const ParamDescRecord* ipd, DaeParameter* param, int16_t cType,
                     const void* data, int64_t length, bool first);

// The current value is complete: its bulk message ends. SQL_NEED_DATA when a
// further value is due (it is the current parameter then), else the result
// of the held statement. A driver message number when the value was shorter
// than announced (nothing posted); -1 with diagnostics posted.
int CompleteLongDataValue(StatementHandle* statement, DaeParameter* param);

// Drops the orphan texts of the session and commits the transaction the
// driver began for them when it is still open (@@trancount above
// outerLevel, the level before it began), on the internal statement.
int DropOrphans(StatementHandle* statement, int32_t outerLevel, int timeout);

// TDS 4.2: the savepoint of the unit that writes a statement's rows and
// their long values, inside a transaction the driver begins.
inline constexpr char16_t kRowUnitSavepoint[] = u"marl_long_values";

// Ends that unit when it is still open (@@trancount above outerLevel):
// committed, or rolled back to its savepoint first (a cancel, a failure),
// on the internal statement. 0, or -1 with diagnostics on the statement.
int EndRowUnit(StatementHandle* statement, int32_t outerLevel, bool commit, int timeout);
