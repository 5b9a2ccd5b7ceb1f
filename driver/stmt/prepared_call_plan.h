// The request plan of a prepared statement that executes as a procedure
// call (the call of its server plan, or a prepared call escape): what the
// translation of the call text made of it, kept on the statement so that a
// later execution with the same text, parameter bindings and settings
// writes the request from the kept bytes and the current values, without
// translating the text again. Anything that changes what the translation
// reads (the text, a binding's C type, SQL type, length, precision, scale,
// kind or name, the parameter array size, the quoted-identifier settings)
// makes the next execution translate again and keep a new plan.
#pragma once

#include <sql.h>
#include <sqlucode.h>

#include <cstdint>
#include <utility>
#include <vector>

struct StatementHandle;

// While a plan is being recorded, the call translation notes where each
// marker's value lies in the request it builds (byte offsets, value
// start and end, in marker order).
struct CallPlanRecorder {
  std::vector<std::pair<int32_t, int32_t>> values;
  // False once the text held more than one call, or a return-value marker.
  bool plain = true;
};

// Writes the statement's call request from its plan, when there is one for
// the current text, bindings and settings: *text and *length then point at
// the translated text (owned by the plan). Returns 0 or 1 (written; 1: a
// warning posted), -1 (failed, diagnostic posted), or 2 (no usable plan:
// the caller translates as usual).
int WriteFromCallPlan(StatementHandle* statement, const SQLWCHAR** text, int32_t* length);

// Before translating the statement's call text: returns the recorder the
// call translation fills, or null when no plan can be made for the
// statement now (a parameter array, say).
CallPlanRecorder* BeginCallPlan(StatementHandle* statement);

// After the translation of source (the statement's text) into translated:
// keeps a plan when it gave a single call request without a warning (rc 0)
// and the recorder saw every marker; otherwise drops any plan. Always ends
// the recording.
void EndCallPlan(StatementHandle* statement, const SQLWCHAR* source, int32_t sourceLength,
                 const SQLWCHAR* translated, int32_t translatedLength, int rc);

// Frees the statement's plan (with the statement).
void FreeCallPlan(StatementHandle* statement);
