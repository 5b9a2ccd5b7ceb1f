// Requests that carry a statement with its parameters as typed server
// variables: on TDS 7 a call of sp_executesql, sp_prepare or one of the
// cursor procedures, whose markers become named parameters declared in a
// declaration list; on TDS 4.2 a batch that creates a temporary procedure
// with the same declarations. Also the call escape that runs such a
// prepared handle or procedure later.
#pragma once

#include <sql.h>
#include <sqlucode.h>

#include <cstdint>

#include "driver/core/growable_buffers.h"

struct StatementHandle;

// Application record flag: the output parameter is written without OUTPUT
// in the statement text.
inline constexpr uint16_t kBindNoOutputKeyword = 0x04;
// Statement kind flag set for the cursor procedures.
inline constexpr uint16_t kKindCursorForm = 0x1000;

// Byte sizes of an sp_executesql request as BuildPrepareRequest lays it
// out: the procedure name with its option flags, then the declaration-list
// parameter, then the statement-text parameter, then the options integer.
struct ExecuteSqlLayout {
  int32_t nameBytes;
  int32_t declarationBytes;
  int32_t textBytes;
};

// Builds the request for procedureName (sp_executesql, sp_prepare,
// sp_cursorprepare, sp_cursoropen or sp_cursorexecute; on TDS 4.2 the
// create-procedure batch) for text (length units) with the statement's
// markers and parameter records into a new *request. Returns 0 (built), 1
// (the statement cannot be sent this way: the caller runs it directly) or
// -1 (diagnostic posted).
int BuildPrepareRequest(StatementHandle* statement, ByteBuffer** request,
                        const SQLWCHAR* procedureName, const SQLWCHAR* text, int32_t length);

// Whether the parameter declarations the driver would write now for the
// statement's markers are the ones its server plan was made with. A plan
// of other declarations would fit every value to the old ones (a longer
// text cut, a wider number refused), so such a plan is not to be used.
bool PlanDeclarationsFit(StatementHandle* statement);

// Forgets the declarations recorded for the statement's plan.
void ForgetPlanDeclarations(StatementHandle* statement);

// Writes the call escape that executes the prepared handle (TDS 7: the
// procedure in the statement's procedure name, the handle and one marker
// per parameter) or the generated procedure (TDS 4.2) into a new *call.
// 0, or -1 when the buffer cannot be made.
int BuildCallEscape(StatementHandle* statement, ByteBuffer** call);

// Measures the pieces of a TDS 7 sp_executesql request. 0, or -1 when the
// buffer does not hold such a request.
int MeasureExecuteSqlRequest(const ByteBuffer* request, ExecuteSqlLayout* layout);
