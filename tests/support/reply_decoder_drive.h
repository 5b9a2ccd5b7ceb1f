// Feeds one byte string to every reply decoder, the way a hostile server
// could: the first byte picks the connection's shape, the rest is the body.
// DriveReplyStream makes a whole reply of the string instead: many tokens,
// nested many levels deep. Used by the fuzz target and by the
// malformed-reply unit test.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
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

// Most bytes a made-up reply grows to.
inline constexpr size_t kMaxStreamBytes = 4u << 20;

// Builds a reply from a short input and walks it token by token
// {type, u16 length, body} through the decoders and the login exchange.
// After the shape byte: a 16-bit repeat count (up to 8,191) and two cut
// points that split the rest into opening, core and closing; the reply is
// the opening repeated, the core once, the closing repeated. So one ERROR
// token as opening gives thousands of messages, and an opening and closing
// pair (procedure levels, nested result sets) a reply nested thousands of
// levels deep. Whatever the reply holds, the login keeps a bounded number of
// messages.
// maxBytes bounds the reply (the fuzz target keeps it small so that each
// input costs little); the buffer is kept from one call to the next.
inline void DriveReplyStream(const uint8_t* data, size_t size, size_t maxBytes = kMaxStreamBytes) {
  if (size < 5) return;
  const uint8_t shape = data[0];
  const size_t repeat = (data[1] | (data[2] << 8)) & 0x1FFF;
  const size_t body = size - 5;
  const size_t cut1 = body == 0 ? 0 : data[3] % (body + 1);
  const size_t cut2 = body == 0 ? 0 : cut1 + data[4] % (body - cut1 + 1);
  const uint8_t* rest = data + 5;
  static thread_local std::vector<uint8_t> reply;
  reply.clear();
  for (size_t i = 0; i < repeat && reply.size() + cut1 <= maxBytes; ++i)
    reply.insert(reply.end(), rest, rest + cut1);
  reply.insert(reply.end(), rest + cut1, rest + cut2);
  for (size_t i = 0; i < repeat && reply.size() + (body - cut2) <= maxBytes; ++i)
    reply.insert(reply.end(), rest + cut2, rest + body);

  TokenDecodeContext ctx;
  ctx.capabilities = (shape & 1) ? (kSrvTds70 | 0x0800) : (shape & 2) ? kSrvServer65 : 0;
  ctx.serverMajor = static_cast<uint8_t>(shape >> 4);
  const bool unicode = ctx.Unicode();
  LoginExchange login;
  login.BeginAttempt(shape & 1 ? 0 : 1);
  login.forced70 = true;  // no second attempt: the whole reply is read
  bool loggingIn = true;
  std::vector<ColumnInfo> columns;
  TableNameList tables;
  ComputeList compute;
  size_t pos = 0;
  while (pos + 3 <= reply.size()) {
    const uint8_t token = reply[pos];
    size_t length = reply[pos + 1] | (reply[pos + 2] << 8);
    pos += 3;
    if (length > reply.size() - pos) length = reply.size() - pos;
    const uint8_t* p = reply.data() + pos;
    pos += length;
    switch (token) {
      case kTokError:
      case kTokInfo: {
        ServerMessage m;
        ParseServerMessage(ctx, unicode, p, length, m);
        break;
      }
      case kTokEnvChange: {
        std::vector<EnvChangeEntry> env;
        ParseEnvChange(ctx, unicode, p, length, env);
        break;
      }
      case kTokDone:
      case kTokDoneProc:
      case kTokDoneInProc: {
        DoneToken done;
        ParseDone(p, length, done);
        break;
      }
      case kTokReturnStatus: {
        int32_t status;
        ParseReturnStatus(p, length, status);
        break;
      }
      case kTokReturnValue: {
        ReturnValue rv;
        ParseReturnValue(ctx, p, length, rv);
        break;
      }
      case kTokColMetadata:
        if (length >= 2) DecodeColumnMetadata(ctx, p + 2, length - 2, uint16_t(p[0] | (p[1] << 8)), columns, &tables);
        break;
      case kTokAltMetadata:
        if (length >= 2) DecodeAltMetadata(ctx, p + 2, length - 2, uint16_t(p[0] | (p[1] << 8)), compute);
        break;
      case kTokColName:
        DecodeColumnNames(ctx, p, length, columns);
        break;
      case kTokColFmt:
        DecodeColumnFormats(ctx, p, length, columns, &tables);
        break;
      default:
        break;
    }
    if (loggingIn) {
      const LoginStep step = ProcessLoginToken(login, token, p, length);
      if (login.diagnostics.size() > kLoginRecordLimit + 1 || login.envChanges.size() > kLoginRecordLimit)
        std::abort();  // the login's memory grows with the reply
      loggingIn = step == LoginStep::kContinue;
    }
  }
}
