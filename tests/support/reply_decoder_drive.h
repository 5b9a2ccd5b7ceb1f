// Feeds one byte string to every reply decoder, the way a hostile server
// could: the first byte picks the connection's shape, the rest is the body.
// Used by the fuzz target and by the malformed-reply unit test.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "driver/tds/column_metadata.h"
#include "driver/tds/compute_rows.h"
#include "driver/tds/login_exchange.h"
#include "driver/tds/reply_tokens.h"

inline void DriveReplyDecoders(const uint8_t* data, size_t size) {
  if (size < 1) return;
  const uint8_t shape = data[0];
  ++data;
  --size;
  TokenDecodeContext ctx;
  ctx.capabilities = (shape & 1) ? (kSrvTds70 | 0x0800) : (shape & 2) ? kSrvServer65 : 0;
  ctx.serverMajor = static_cast<uint8_t>(shape >> 4);
  ctx.reportDateTimeType = (shape & 4) != 0;
  const uint16_t count = static_cast<uint16_t>(shape >> 3);

  std::vector<ColumnInfo> columns;
  TableNameList tables;
  ColumnInfo column{};
  DecodeTypeInfo(ctx, data, size, column, &tables);
  ReadColumnName(ctx, data, size, column);
  DecodeColumnMetadata(ctx, data, size, count, columns, &tables);
  {
    SpanByteReader reader(data, size);
    std::vector<uint8_t> body;
    if (ReadColumnMetadataBody(reader, count, body) == 0)
      DecodeColumnMetadata(ctx, body.data(), body.size(), count, columns, &tables);
  }
  if (DecodeColumnNames(ctx, data, size, columns) == 0)
    DecodeColumnFormats(ctx, data, size, columns, &tables);

  ServerMessage message;
  ValidateLoginErrorLayout(data, size);
  ParseServerMessage(ctx, ctx.Unicode(), data, size, message);
  std::vector<EnvChangeEntry> env;
  if (ParseEnvChange(ctx, ctx.Unicode(), data, size, env) == 0)
    for (const EnvChangeEntry& e : env) {
      PacketSizeFromEnvChange(e);
      DescribeCharset(e.newValue);
    }
  LoginAck ack;
  ParseLoginAck(ctx, data, size, ack);
  int32_t status;
  ParseReturnStatus(data, size, status);
  ReturnValue rv;
  if (ParseReturnValue(ctx, data, size, rv) == 0 && !rv.isNull &&
      (rv.type.tdsType == kTdsDecimalN || rv.type.tdsType == kTdsNumericN)) {
    uint8_t numeric[19];
    DecimalToNumeric(static_cast<uint8_t>(rv.type.head.length), static_cast<uint8_t>(rv.type.head.scale),
                     rv.value, rv.valueLength, numeric);
  }

  ComputeList list;
  {
    SpanByteReader reader(data, size);
    std::vector<uint8_t> body;
    if (ReadAltMetadataBody(reader, count, ctx.Unicode(), body) == 0)
      DecodeAltMetadata(ctx, body.data(), body.size(), count, list);
  }
  DecodeAltMetadata(ctx, data, size, count, list);
  ReadAltName(ctx, data, size, list);
  ReadAltFmt(ctx, data, size, list);
  FindComputeInfo(list, static_cast<int16_t>(count));
  BeginAltRow(list, static_cast<int16_t>(count), (shape & 8) != 0);

  DoneToken done;
  ParseDone(data, size, done);
  uint16_t orderCount = 0;
  std::vector<ColumnInfo> ordered(count);
  ApplyOrderToken(ordered, data, size, ctx.Unicode(), orderCount);
  DecodeTableNames(ctx, ctx.Unicode(), data, size, tables);
  ApplyColumnInfo(ctx, ctx.Unicode(), data, size, ordered);

  // The login answer: the body split into tokens {type, u16 length, bytes}.
  LoginExchange login;
  login.BeginAttempt(shape & 1 ? 0 : 1);
  size_t pos = 0;
  while (pos + 3 <= size) {
    const uint8_t token = data[pos];
    size_t length = data[pos + 1] | (data[pos + 2] << 8);
    pos += 3;
    if (length > size - pos) length = size - pos;
    LoginStep step = ProcessLoginToken(login, token, data + pos, length);
    pos += length;
    if (step == LoginStep::kNextAttempt)
      login.BeginAttempt(login.attempt);
    else if (step != LoginStep::kContinue)
      break;
  }
}
