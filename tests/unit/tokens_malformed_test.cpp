// Damaged replies: valid token bodies with bytes changed, lengths inflated
// and tails cut off go through every decoder. Any read past a body shows up
// under the sanitizer build; the decoders must also keep failing cleanly.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "reply_decoder_drive.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Shape byte 0x19: TDS 7.0, three columns; then a COLMETADATA body.
const Bytes kColMetadata = {
    0x19, 0, 0, 0, 0, 56, 2, 'i', 0, 'd', 0,                              // int4 "id"
    0, 0, 1, 0, 231, 20, 0, 2, 'n', 0, 'm', 0,                            // nvarchar(10) "nm"
    0, 0, 1, 0, 99, 0xFE, 0xFF, 0xFF, 0x7F, 2, 0, 'd', 0, 't', 0, 0,      // ntext, table "dt"
};
// Shape byte 0x01: ENVCHANGE database and packet size, TDS 7.0.
const Bytes kEnvChange = {
    0x01, 1, 4, 'p', 0, 'u', 0, 'b', 0, 's', 0, 0,
    4, 4, '8', 0, '1', 0, '9', 0, '2', 0, 4, '4', 0, '0', 0, '9', 0, '6', 0,
};
// Shape byte 0x11: a login answer as {token, u16 length, body} triples.
const Bytes kLoginAnswer = {
    0x11,
    0xAD, 16, 0, 1, 7, 0, 0, 0, 3, 'S', 0, 'Q', 0, 'L', 0, 8, 0, 1, 0xF4,
    0xE3, 11, 0, 1, 4, 'p', 0, 'u', 0, 'b', 0, 's', 0, 0,
    0xFD, 8, 0, 0, 0, 0, 0, 0, 0, 0, 0,
};
// Shape byte 0x11: an ALTMETADATA of two columns (count 2) BY one column.
const Bytes kAltMetadata = {
    0x11, 1, 0, 1, 2, 0,
    0x4D, 3, 0, 0, 0, 1, 0, 38, 4, 0,
    0x4F, 4, 0, 0, 0, 1, 0, 108, 17, 38, 6, 0,
};

TEST(MalformedReplies, FixturesAreValid) {
  TokenDecodeContext ctx;
  ctx.capabilities = kSrvTds70;
  std::vector<ColumnInfo> columns;
  EXPECT_EQ(0, DecodeColumnMetadata(ctx, kColMetadata.data() + 1, kColMetadata.size() - 1, 3, columns, nullptr));
  std::vector<EnvChangeEntry> env;
  EXPECT_EQ(0, ParseEnvChange(ctx, true, kEnvChange.data() + 1, kEnvChange.size() - 1, env));
  ComputeList list;
  EXPECT_EQ(0, DecodeAltMetadata(ctx, kAltMetadata.data() + 1, kAltMetadata.size() - 1, 2, list));
  LoginExchange login;
  login.BeginAttempt(0);
  LoginStep step = LoginStep::kContinue;
  for (size_t pos = 1; pos + 3 <= kLoginAnswer.size() && step == LoginStep::kContinue;) {
    const size_t length = kLoginAnswer[pos + 1];
    step = ProcessLoginToken(login, kLoginAnswer[pos], kLoginAnswer.data() + pos + 3, length);
    pos += 3 + length;
  }
  EXPECT_EQ(LoginStep::kLoggedIn, step);
}

TEST(MalformedReplies, DecodersSurviveDamagedBodies) {
  std::mt19937 random(20261214);
  for (const Bytes* fixture : {&kColMetadata, &kEnvChange, &kLoginAnswer, &kAltMetadata}) {
    DriveReplyDecoders(fixture->data(), fixture->size());
    for (int round = 0; round < 3000; ++round) {
      Bytes b = *fixture;
      const int edits = 1 + int(random() % 4);
      for (int e = 0; e < edits; ++e) {
        const size_t at = 1 + random() % (b.size() - 1);
        switch (random() % 4) {
          case 0: b[at] = uint8_t(random()); break;
          case 1: b[at] = 0xFF; break;             // a length as long as it can be
          case 2: b.resize(at); break;             // a body cut short
          case 3: b[at] = uint8_t(b[at] + 1); break;
        }
        if (b.size() < 2) break;
      }
      // Heap copies of exactly the damaged size, so any overrun is caught.
      std::unique_ptr<uint8_t[]> exact(new uint8_t[b.size()]);
      std::copy(b.begin(), b.end(), exact.get());
      DriveReplyDecoders(exact.get(), b.size());
    }
  }
}

TEST(MalformedReplies, CutBodiesAreErrorsNotPartialResults) {
  // Every proper prefix of a valid COLMETADATA body is refused, and a
  // refused body leaves the previous columns in place.
  TokenDecodeContext ctx;
  ctx.capabilities = kSrvTds70;
  const uint8_t* body = kColMetadata.data() + 1;
  const size_t length = kColMetadata.size() - 1;
  std::vector<ColumnInfo> columns(1);
  for (size_t cut = 0; cut < length; ++cut) {
    std::unique_ptr<uint8_t[]> exact(new uint8_t[cut + 1]);
    std::copy(body, body + cut, exact.get());
    EXPECT_EQ(-1, DecodeColumnMetadata(ctx, exact.get(), cut, 3, columns, nullptr)) << cut;
    EXPECT_EQ(1u, columns.size());
  }
  EXPECT_EQ(0, DecodeColumnMetadata(ctx, body, length, 3, columns, nullptr));
  EXPECT_EQ(3u, columns.size());
}

}  // namespace
