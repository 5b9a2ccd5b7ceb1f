// COMPUTE clause descriptions.
#include "driver/tds/compute_rows.h"

#include <algorithm>
#include <cstring>

namespace {

// Keeps the descriptions of COMPUTE clauses in a ComputeList. They come in two forms: a combined
// token, which ReadAltMetadataBody collects and DecodeAltMetadata decodes, or a pair, where
// ReadAltName appends an entry with the column names and ReadAltFmt completes that entry later.
// BeginAltRow then finds an entry by id and rewinds its column cursor. The lookup goes by
// position, so entries are expected in the order of their ids, starting at 1.
uint16_t ReadU16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

// TYPE_INFO length bytes that follow the type byte of an aggregate column.
size_t AltTypeExtraBytes(uint8_t t) {
  if ((t >= 0x24 && t <= 0x27) || t == 0x2D || t == 0x2F || t == 0x68 || (t >= 0x6D && t <= 0x6F))
    return 1;
  if (t == 0x6A || t == 0x6C) return 3;
  if (t == 0xA5 || t == 0xA7 || t == 0xAD || t == 0xAF || t == 0xE7 || t == 0xEF) return 2;
  return 0;
}

// An aggregate without a name takes its operator's, such as cnt; an unlisted operator leaves it
// empty. Both op and the name must be read before this call.
void NameAfterOperator(ComputeColumn& c) {
  if (c.info.name[0] != 0) return;
  const char16_t* name = AggregateName(c.op);
  size_t i = 0;
  for (; name[i] != 0 && i < kColumnNameMaxChars; ++i) c.info.name[i] = name[i];
  c.info.name[i] = 0;
}

}  // namespace

const char16_t* AggregateName(uint8_t op) {
  switch (op) {
    case kAggAvg: return u"avg";
    case kAggCount: return u"cnt";
    case kAggMax: return u"max";
    case kAggMin: return u"min";
    case kAggSum: return u"sum";
    case kAggStdev: return u"stdev";
    case kAggStdevp: return u"stdevp";
    case kAggVar: return u"var";
    case kAggVarp: return u"varp";
    default: return u"";
  }
}

// Measures the token as it reads: each aggregate has 8 bytes ending in the type byte, then the
// type's length bytes, a name length and the name. pos starts at zero on each call, so after a
// nonzero result the whole token is read again.
int ReadAltMetadataBody(TokenByteReader& reader, uint16_t count, bool unicode,
                        std::vector<uint8_t>& body) {
  size_t pos = 0;
  auto take = [&](size_t n) -> int {
    if (body.size() < pos + n) body.resize(pos + n);
    int rc = reader.Read(n ? body.data() + pos : nullptr, n);
    if (rc == 0) pos += n;
    return rc;
  };
  int rc = take(3);
  if (rc != 0) return rc;
  if ((rc = take(2 * static_cast<size_t>(body[2]))) != 0) return rc;
  for (unsigned i = 0; i < count; ++i) {
    if ((rc = take(8)) != 0) return rc;
    if ((rc = take(AltTypeExtraBytes(body[pos - 1]) + 1)) != 0) return rc;
    const size_t nameBytes = body[pos - 1] * (unicode ? 2u : 1u);
    if ((rc = take(nameBytes)) != 0) return rc;
  }
  body.resize(pos);
  return 0;
}

int DecodeAltMetadata(const TokenDecodeContext& ctx, const uint8_t* body, size_t length,
                      uint16_t count, ComputeList& list) {
  if (length < 3) return -1;
  ComputeInfo info;
  info.computeId = static_cast<int16_t>(ReadU16(body));
  info.byCount = body[2];
  info.columnCount = count;
  info.declaredColumns = static_cast<uint8_t>(count);
  size_t pos = 3;
  if (length - pos < 2 * static_cast<size_t>(info.byCount)) return -1;
  for (unsigned i = 0; i < info.byCount; ++i, pos += 2) info.byColumns.push_back(ReadU16(body + pos));
  info.columns.reserve(std::min<size_t>(count, (length - pos) / 8));  // eight bytes at least each
  for (unsigned i = 0; i < count; ++i) {
    if (length - pos < 8) return -1;
    ComputeColumn c{};
    c.op = body[pos];
    c.operand = ReadU16(body + pos + 1);
    const size_t extra = AltTypeExtraBytes(body[pos + 7]);
    // The TYPE_INFO starts at the user type; it must be exactly the bytes
    // the type announces.
    const size_t typeStart = pos + 3;
    if (length - typeStart < 5 + extra) return -1;
    // Only the announced bytes are passed, so the type cannot run into the name. Text, ntext and
    // image count no extra bytes and fail here, because their description needs at least 11.
    const int used = DecodeTypeInfo(ctx, body + typeStart, 5 + extra, c.info, nullptr);
    if (used != static_cast<int>(5 + extra)) return -1;
    pos = typeStart + 5 + extra;
    const int n = ReadColumnName(ctx, body + pos, length - pos, c.info);
    if (n < 0) return -1;
    pos += static_cast<size_t>(n);
    NameAfterOperator(c);
    info.columns.push_back(c);
  }
  // The entry joins the list only when the body is used up exactly, so a malformed token leaves
  // the list unchanged.
  if (pos != length) return -1;
  list.infos.push_back(std::move(info));
  return 0;
}

int ReadAltName(const TokenDecodeContext& ctx, const uint8_t* body, size_t length,
                ComputeList& list) {
  if (length < 2) return -1;
  ComputeInfo info;
  info.computeId = static_cast<int16_t>(ReadU16(body));
  size_t pos = 2;
  while (pos < length) {
    ComputeColumn c{};
    const int n = ReadColumnName(ctx, body + pos, length - pos, c.info);
    if (n < 0) return -1;
    pos += static_cast<size_t>(n);
    info.columns.push_back(c);
  }
  if (info.columns.size() > 0xFFFF) return -1;
  info.columnCount = static_cast<uint16_t>(info.columns.size());
  list.infos.push_back(std::move(info));
  return 0;
}

int ReadAltFmt(const TokenDecodeContext& ctx, const uint8_t* body, size_t length,
               ComputeList& list) {
  if (length < 3) return -1;
  ComputeInfo* found = FindComputeInfo(list, static_cast<int16_t>(ReadU16(body)));
  if (found == nullptr) return -1;
  // Decoding into a copy leaves the stored entry as it was when a later field turns out malformed.
  ComputeInfo info = *found;
  info.declaredColumns = body[2];
  size_t pos = 3;
  for (ComputeColumn& c : info.columns) {
    if (length - pos < 2) return -1;
    c.op = body[pos];
    // The operand is one byte here but two in the combined token.
    c.operand = body[pos + 1];
    pos += 2;
    const int used = DecodeTypeInfo(ctx, body + pos, length - pos, c.info, nullptr);
    if (used < 0) return -1;
    pos += static_cast<size_t>(used);
    NameAfterOperator(c);
  }
  if (length - pos < 1) return -1;
  info.byCount = body[pos++];
  if (length - pos != info.byCount) return -1;
  info.byColumns.clear();
  for (unsigned i = 0; i < info.byCount; ++i) info.byColumns.push_back(body[pos + i]);
  *found = std::move(info);
  return 0;
}

// Id 3 is looked for at index 2. An id past the end tries the last entry, so a list holding only
// id 4 still finds it; the id must match in either case. The pointer holds until the list grows or
// is cleared.
ComputeInfo* FindComputeInfo(ComputeList& list, int16_t computeId) {
  if (list.infos.empty()) return nullptr;
  size_t index = computeId > 1 ? static_cast<size_t>(computeId - 1) : 0;
  if (index >= list.infos.size()) index = list.infos.size() - 1;
  ComputeInfo& info = list.infos[index];
  return info.computeId == computeId ? &info : nullptr;
}

ComputeInfo* LastComputeInfo(ComputeList& list) {
  return list.infos.empty() ? nullptr : &list.infos.back();
}

ComputeInfo* BeginAltRow(ComputeList& list, int16_t computeId, bool fetching) {
  ComputeInfo* info = FindComputeInfo(list, computeId);
  if (info == nullptr) return nullptr;
  info->columnCursor = 0;
  // The cursor restarts in either case, but a fetch leaves the current id alone.
  if (!fetching) list.currentComputeId = computeId;
  return info;
}

void FreeComputeInfoList(ComputeList& list) {
  list.currentComputeId = 0;
  list.infos.clear();
}
