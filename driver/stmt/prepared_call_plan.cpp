/*
 * Replays the wire request of a prepared procedure call instead of translating its text again.
 * BeginCallPlan hangs a recorder on the statement, the translation notes in it where each marker's
 * value lies, and EndCallPlan cuts those spans out of the finished request and keeps the rest with
 * the text, bindings and settings it depended on. On a later execution WriteFromCallPlan compares
 * that record with the statement's present state and, if nothing differs, interleaves the kept
 * bytes with freshly written values. A plan belongs to one statement and is dropped as soon as a
 * new recording begins.
 */
#include "driver/stmt/prepared_call_plan.h"

#include <cstring>
#include <new>

#include "driver/core/attribute_numbers.h"
#include "driver/core/diagnostics.h"
#include "driver/core/driver_process.h"
#include "driver/core/growable_buffers.h"
#include "driver/core/handles.h"
#include "driver/stmt/descriptors.h"
#include "driver/stmt/parameter_values.h"
#include "driver/stmt/rpc_parameter_values.h"
#include "driver/stmt/statement.h"
#include "driver/messages/message_numbers.h"

namespace {

// What the translation of a call reads of one marker's bindings. Built
// field by field into zeroed storage, so that memcmp compares values only.
struct MarkerKey {
  // Only the shape of a binding is kept, not its buffer addresses or the value itself, so moving a
  // buffer does not by itself invalidate the plan. A field that influences the translation must be
  // added both here and in KeyOf, or a stale plan would still compare equal.
  int32_t appLength, appOctetLength;
  int16_t appType, appScale, appSubcode;
  uint16_t appFlags;
  int32_t ipdLength, ipdOctetLength, ipdDeclaredSize;
  int16_t ipdType, ipdScale, ipdSubcode, ipdDeclaredType, ipdKind;
  // Compared as a whole array, units after the terminator included; a difference there merely
  // costs another translation.
  SQLWCHAR ipdName[kParamNameUnits + 1];
};

// The connection and statement settings the translation of a call reads.
struct SettingsKey {
  int64_t noScan;
  int64_t quotedIdentifiers;
  uint32_t capabilities;
  uint32_t qiBehaviorNew;
};

struct PreparedCallPlan {
  std::vector<SQLWCHAR> source;      // the statement text the plan was made from
  std::vector<SQLWCHAR> translated;  // what the translation left of it
  std::vector<uint8_t> fixed;        // the request without the marker values
  std::vector<int32_t> valueAt;      // where marker m's value goes in fixed
  std::vector<MarkerKey> markers;
  SettingsKey settings;
  uint16_t currentParameter;         // the first output marker, else 1
};

// A descriptor set as current takes precedence over the one embedded in the statement.
DescriptorHandle* ApdOf(StatementHandle* stmt) {
  return stmt->currentApd != nullptr ? stmt->currentApd : &stmt->apd;
}

SettingsKey SettingsOf(const StatementHandle* stmt) {
  SettingsKey k;
  std::memset(&k, 0, sizeof k);
  k.noScan = GetStatementAttributeValue(stmt, SQL_ATTR_NOSCAN);
  k.quotedIdentifiers = GetConnectionAttributeSlot(stmt->connection, kAttrQuotedIdentifiers);
  k.capabilities = stmt->connection->capabilityFlags;
  k.qiBehaviorNew = QiBehaviorNew() ? 1 : 0;
  return k;
}

// False when the marker has no records to read.
bool KeyOf(const DescriptorHandle* apd, const DescriptorHandle* ipd, int marker, MarkerKey* k) {
  std::memset(k, 0, sizeof *k);
  const AppDescRecord* app = AppRecordAt(apd, marker);
  const auto* imp = static_cast<const ParamDescRecord*>(DescRecordAt(ipd, marker));
  if (app == nullptr || imp == nullptr) return false;
  k->appLength = app->head.length;
  k->appOctetLength = app->head.octetLength;
  k->appType = app->head.type;
  k->appScale = app->head.scale;
  k->appSubcode = app->head.intervalCode;
  k->appFlags = app->bindFlags;
  k->ipdLength = imp->head.length;
  k->ipdOctetLength = imp->head.octetLength;
  k->ipdDeclaredSize = imp->declaredSize;
  k->ipdType = imp->head.type;
  k->ipdScale = imp->head.scale;
  k->ipdSubcode = imp->head.intervalCode;
  k->ipdDeclaredType = imp->declaredType;
  k->ipdKind = imp->paramType;
  std::memcpy(k->ipdName, imp->name, sizeof k->ipdName);
  return true;
}

PreparedCallPlan* PlanOf(StatementHandle* stmt) { return static_cast<PreparedCallPlan*>(stmt->callPlan); }

// Whether the plan was made for what the statement holds now.
bool PlanFits(StatementHandle* stmt, const PreparedCallPlan& plan) {
  const ByteBuffer* text = stmt->text;
  // The buffer counts bytes and the plan UTF-16 units, hence the halving: 80 bytes used match a
  // source of 40 units.
  if (text == nullptr || size_t(text->used / 2) != plan.source.size() ||
      std::memcmp(text->data, plan.source.data(), plan.source.size() * sizeof(SQLWCHAR)) != 0)
    return false;
  DescriptorHandle* apd = ApdOf(stmt);
  if (apd->arraySize > 1) return false;
  const SettingsKey now = SettingsOf(stmt);
  if (std::memcmp(&now, &plan.settings, sizeof now) != 0) return false;
  const int markers = int(plan.markers.size());
  // Surplus records are accepted, but a marker without one would leave nothing to compare or to
  // take a value from.
  if (DescRecordCount(apd) < markers || DescRecordCount(&stmt->ipd) < markers) return false;
  for (int m = 1; m <= markers; ++m) {
    MarkerKey k;
    if (!KeyOf(apd, &stmt->ipd, m, &k) || std::memcmp(&k, &plan.markers[size_t(m - 1)], sizeof k) != 0)
      return false;
  }
  return true;
}

// A value given at execution time makes the call go as text: the
// translation decides that, not the plan.
bool AnyValueAtExecution(StatementHandle* stmt, int markers) {
  // Call this only after PlanFits, which has established that every marker has its records; they
  // are used here without a null check.
  DescriptorHandle* apd = ApdOf(stmt);
  const int64_t set = stmt->currentSet > 0 ? stmt->currentSet : 1;
  for (int m = 1; m <= markers; ++m) {
    const auto* imp = static_cast<const ParamDescRecord*>(DescRecordAt(&stmt->ipd, m));
    // A pure output parameter sends no input value, so its length indicator is not consulted.
    if (imp->paramType == SQL_PARAM_OUTPUT) continue;
    int64_t length = 0;
    LocateBoundBuffer(apd, m, imp->head.type, set, nullptr, nullptr, &length, 0);
    // Deferred values are announced by SQL_DATA_AT_EXEC (-2) or by SQL_LEN_DATA_AT_EXEC(n), which
    // is -100 - n: 20 bytes give -120. SQL_NULL_DATA (-1) and SQL_NTS (-3) match neither test and
    // stay with the plan.
    if (length == SQL_DATA_AT_EXEC || length <= SQL_LEN_DATA_AT_EXEC_OFFSET) return true;
  }
  return false;
}

}  // namespace

int WriteFromCallPlan(StatementHandle* stmt, const SQLWCHAR** text, int32_t* length) {
  PreparedCallPlan* plan = PlanOf(stmt);
  if (plan == nullptr || !PlanFits(stmt, *plan)) return 2;
  const int markers = int(plan->markers.size());
  // The last exit with 2. Up to here the statement has not been modified, so the caller can still
  // translate as usual.
  if (AnyValueAtExecution(stmt, markers)) return 2;

  // The statement's state as the translation of the call leaves it.
  stmt->firstDefaultParameter = 0;
  stmt->returnStatusMarker = 0;
  stmt->kindFlags = uint16_t((stmt->kindFlags & ~kKindRpcCall) | kKindProcedureCall);
  const int records = DescRecordCount(&stmt->ipd);
  // Records beyond the marker count are visited too, so that they do not keep a batchStatement
  // mark from an earlier execution.
  for (int i = 1; i <= records; ++i) {
    ParamDescRecord* imp = ParamRecordAt(&stmt->ipd, i);
    imp->batchStatement = i <= markers ? 1 : 0;
    imp->returnsStatus = 0;
  }

  ByteBuffer* rpc = nullptr;
  auto fail = [&](bool post) {
    if (post) PostDiagMessage(stmt, kMsgOutOfMemory);
    FreeByteBuffer(stmt, &rpc);
    stmt->kindFlags &= uint16_t(~kKindRpcCall);
    return -1;
  };
  // Allows 64 bytes per value plus 64 spare; 82 fixed bytes and two markers reserve 82 + 128 + 64
  // = 274. The sum is formed in 64 bits so that the limit check precedes the narrowing.
  const int64_t reserve = int64_t(plan->fixed.size()) + 64 * int64_t(markers) + 64;
  if (reserve > INT32_MAX / 2 || NewByteBuffer(stmt, &rpc, int32_t(reserve), 100) != 0) return fail(true);
  static const SQLWCHAR kMarker[] = {'?', 0};
  DescriptorHandle* apd = ApdOf(stmt);
  bool warned = false;
  int32_t from = 0;
  // One round more than there are markers: the extra one copies the fixed bytes after the last
  // value and leaves. With valueAt 40 and 52 and 82 fixed bytes, the copies are 0-40, 40-52 and
  // 52-82, with a value written after each of the first two.
  for (int m = 1; m <= markers + 1; ++m) {
    const int32_t to = m <= markers ? plan->valueAt[size_t(m - 1)] : int32_t(plan->fixed.size());
    if (to > from && AppendBytes(stmt, &rpc, plan->fixed.data() + from, to - from, 0) != 0) return fail(true);
    from = to;
    if (m > markers) break;
    stmt->currentParameter = uint16_t(m);
    const int rc = ParameterToLiteral(stmt, kMarker, 1, apd, m, &rpc, nullptr);
    // No out-of-memory message is added here, unlike for the buffer failures above.
    if (rc == -1) return fail(false);
    if (rc == 1) warned = true;
  }

  // The statement takes the request over, as after a translation.
  ByteBuffer* old = stmt->keptRequests[0];
  // The three slots can share one buffer; it is freed only when neither of the others still points
  // to it.
  if (old != nullptr && old != stmt->keptRequests[1] && old != stmt->keptRequests[2])
    FreeByteBuffer(stmt, &stmt->keptRequests[0]);
  stmt->keptRequests[0] = rpc;
  stmt->kindFlags |= kKindRpcCall;
  stmt->markerCount = uint16_t(markers);
  // The loop used this field as its cursor, so the value recorded after the translation is put
  // back.
  stmt->currentParameter = plan->currentParameter;
  *text = plan->translated.data();
  *length = int32_t(plan->translated.size());
  return warned ? 1 : 0;
}

CallPlanRecorder* BeginCallPlan(StatementHandle* stmt) {
  // Dropping the old plan first means a failed translation leaves none behind, and lets
  // EndCallPlan overwrite callPlan without leaking.
  FreeCallPlan(stmt);
  if (ApdOf(stmt)->arraySize > 1) return nullptr;
  auto* recorder = new (std::nothrow) CallPlanRecorder;
  stmt->callPlanRecorder = recorder;
  return recorder;
}

// Without a recorder it does nothing, which covers the cases where BeginCallPlan returned null.
void EndCallPlan(StatementHandle* stmt, const SQLWCHAR* source, int32_t sourceLength, const SQLWCHAR* translated,
                 int32_t translatedLength, int rc) {
  auto* recorder = static_cast<CallPlanRecorder*>(stmt->callPlanRecorder);
  stmt->callPlanRecorder = nullptr;
  if (recorder == nullptr) return;
  const ByteBuffer* request = stmt->keptRequests[0];
  const int markers = stmt->markerCount;
  DescriptorHandle* apd = ApdOf(stmt);
  bool usable = rc == 0 && recorder->plain && request != nullptr && (stmt->kindFlags & kKindRpcCall) &&
                stmt->returnStatusMarker == 0 && int(recorder->values.size()) == markers &&
                stmt->text != nullptr && source != nullptr && DescRecordCount(apd) >= markers &&
                DescRecordCount(&stmt->ipd) >= markers;
  // The values lie in order, inside the request.
  int32_t last = 0;
  for (const auto& [start, end] : recorder->values) {
    if (!usable) break;
    // Checked before any copying, since the offsets become pointer ranges below. An empty value
    // (start equal to end) is allowed, an overlap is not.
    usable = start >= last && end >= start && end <= request->used;
    last = end;
  }
  // Running out of memory here only means no plan is kept; the request already built is
  // unaffected.
  PreparedCallPlan* plan = usable ? new (std::nothrow) PreparedCallPlan : nullptr;
  if (plan != nullptr) {
    plan->source.assign(source, source + sourceLength);
    plan->translated.assign(translated, translated + translatedLength);
    plan->settings = SettingsOf(stmt);
    plan->currentParameter = stmt->currentParameter;
    plan->markers.resize(size_t(markers));
    // Copies the stretches between the values. For a 100-byte request with values at 40-48 and
    // 60-70, fixed receives 0-40, 48-60 and 70-100, 82 bytes in all, and valueAt becomes 40 and
    // 52: offsets in the shortened copy, not in the request.
    int32_t from = 0;
    for (int m = 1; m <= markers && plan != nullptr; ++m) {
      const auto [start, end] = recorder->values[size_t(m - 1)];
      plan->fixed.insert(plan->fixed.end(), request->data + from, request->data + start);
      plan->valueAt.push_back(int32_t(plan->fixed.size()));
      from = end;
      if (!KeyOf(apd, &stmt->ipd, m, &plan->markers[size_t(m - 1)])) {
        delete plan;
        plan = nullptr;
      }
    }
    if (plan != nullptr) plan->fixed.insert(plan->fixed.end(), request->data + from, request->data + request->used);
  }
  stmt->callPlan = plan;
  delete recorder;
}

// Also ends a recording still under way. Text pointers handed out by WriteFromCallPlan point into
// the plan and dangle after this call.
void FreeCallPlan(StatementHandle* stmt) {
  delete PlanOf(stmt);
  stmt->callPlan = nullptr;
  delete static_cast<CallPlanRecorder*>(stmt->callPlanRecorder);
  stmt->callPlanRecorder = nullptr;
}
