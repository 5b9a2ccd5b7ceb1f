#!/usr/bin/env bash
# Builds the libFuzzer targets with clang under ASan/UBSan and runs each for a
# bounded time. Usage: tests/fuzz/run_fuzzers.sh <out-dir> [seconds]
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
OUT=$1
SECONDS_EACH=${2:-30}
mkdir -p "$OUT"
cd "$ROOT"

# The named message numbers are generated, as in the CMake build.
mkdir -p "$OUT/generated/driver/messages"
python3 driver/messages/make_catalog_source.py driver/messages/messages.tsv \
  "$OUT/generated/driver/messages/marl27.msg" "$OUT/generated/driver/messages/message_numbers.h"

# The reply decoders: every byte sequence a server could send.
clang++ -std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
  -I. -I"$OUT/generated" -Itests/support \
  tests/fuzz/reply_decoders_fuzz.cpp driver/tds/column_metadata.cpp \
  driver/tds/reply_tokens.cpp driver/tds/compute_rows.cpp \
  driver/tds/login_exchange.cpp driver/tds/login_record.cpp \
  -o "$OUT/reply_decoders_fuzz"
mkdir -p "$OUT/corpus"
"$OUT/reply_decoders_fuzz" -max_total_time="$SECONDS_EACH" -print_final_stats=1 \
  -artifact_prefix="$OUT/" "$OUT/corpus" 2>&1 | tail -n 12
