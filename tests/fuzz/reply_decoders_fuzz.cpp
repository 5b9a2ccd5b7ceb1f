// libFuzzer target over the reply decoders, one token at a time and as whole
// replies of many tokens and deep nesting; tests/fuzz/run_fuzzers.sh builds
// and runs it (./dev.sh test does). By hand:
//   clang++ -std=c++20 -g -fsanitize=fuzzer,address,undefined -I. -Itests/support \
//     tests/fuzz/reply_decoders_fuzz.cpp driver/tds/column_metadata.cpp \
//     driver/tds/reply_tokens.cpp driver/tds/compute_rows.cpp \
//     driver/tds/login_exchange.cpp driver/tds/login_record.cpp -o reply_decoders_fuzz
//   ./reply_decoders_fuzz -max_total_time=60
#include <cstddef>
#include <cstdint>

#include "reply_decoder_drive.h"

// A made-up reply stays within this many bytes: thousands of tokens, yet
// each input costs well under a millisecond, so long inputs get their turn.
constexpr size_t kFuzzStreamBytes = 64 * 1024;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  DriveReplyDecoders(data, size);
  DriveReplyStream(data, size, kFuzzStreamBytes);
  return 0;
}
