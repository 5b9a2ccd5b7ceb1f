#!/usr/bin/env bash
# Builds the libFuzzer targets with clang under ASan/UBSan and runs each for a
# bounded time, starting from seeds of many tokens and deep nesting and from
# whole replies and statements of several KB. Inputs of any length up to the
# target's limit are tried from the start (-len_control=0), not grown slowly
# from a few bytes. An input that takes longer than PER_INPUT seconds fails
# the run: the decoders and the text scans must cost time in proportion to
# their input. Each run reports its executions a second and the longest
# input it kept.
# Usage: tests/fuzz/run_fuzzers.sh <out-dir> [seconds]
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
OUT=$(mkdir -p "$1" && cd "$1" && pwd)
SECONDS_EACH=${2:-20}
PER_INPUT=10
# A fixed seed makes a run repeatable: a longer local run with the same seed
# passes through every input a shorter one tried.
SEED=${FUZZ_SEED:-1}
cd "$ROOT"

python3 tests/fuzz/make_seeds.py "$OUT/seeds/reply" "$OUT/seeds/text" "$OUT/seeds"
mkdir -p "$OUT/corpus/reply" "$OUT/corpus/text"

run() {  # run <target> <corpus> <seeds> [max input bytes]
  "$OUT/$1" -seed="$SEED" -max_total_time="$SECONDS_EACH" -timeout="$PER_INPUT" -max_len="${4:-4096}" \
    -len_control=0 -print_final_stats=1 -artifact_prefix="$OUT/$1-" "$2" "$3" > "$OUT/$1.log" 2>&1 ||
    { tail -n 40 "$OUT/$1.log"; return 1; }
  grep -E '^(stat::number_of_executed_units|stat::average_exec_per_sec|stat::new_units_added)' "$OUT/$1.log"
  local longest
  longest=$(find "$2" "$3" -type f -printf '%s\n' | sort -n | tail -n 1)
  echo "$1: longest input kept ${longest:-0} bytes"
}

# The driver built with clang, instrumented for the fuzzer.
cmake -S . -B "$OUT/driver" -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_C_COMPILER=clang -DCMAKE_BUILD_TYPE=Debug \
  -DCMAKE_CXX_FLAGS=-O1 -DMARL_SANITIZE=ON -DMARL_FUZZ=ON -DMARL_LTO=OFF > /dev/null
cmake --build "$OUT/driver" -j "${JOBS:-4}" --target statement_text_fuzz reply_decoders_fuzz > "$OUT/driver-build.log" 2>&1 ||
  { tail -n 40 "$OUT/driver-build.log"; exit 1; }
# The reply decoders: every byte sequence a server could send.
cp "$OUT/driver/tests/fuzz/reply_decoders_fuzz" "$OUT/reply_decoders_fuzz"
run reply_decoders_fuzz "$OUT/corpus/reply" "$OUT/seeds/reply" 10240

# Statement text.
cp "$OUT/driver/tests/fuzz/statement_text_fuzz" "$OUT/statement_text_fuzz"
run statement_text_fuzz "$OUT/corpus/text" "$OUT/seeds/text" 10240

# The NTLM challenge parser, from the documented challenge message.
mkdir -p "$OUT/seeds/ntlm" "$OUT/corpus/ntlm"
python3 -c 'import sys; open(sys.argv[1], "wb").write(bytes.fromhex(
  "4e544c4d53535000020000000c000c003800000033828ae20123456789abcdef0000000000000000"
  "2400240044000000060070170000000f530065007200760065007200"
  "02000c0044006f006d00610069006e0001000c00530065007200760065007200""00000000"))' "$OUT/seeds/ntlm/challenge"
cmake --build "$OUT/driver" -j "${JOBS:-4}" --target ntlm_challenge_fuzz > "$OUT/ntlm-build.log" 2>&1 ||
  { tail -n 40 "$OUT/ntlm-build.log"; exit 1; }
cp "$OUT/driver/tests/fuzz/ntlm_challenge_fuzz" "$OUT/ntlm_challenge_fuzz"
run ntlm_challenge_fuzz "$OUT/corpus/ntlm" "$OUT/seeds/ntlm"

# The utility library's readers of outside text: connection strings, INI
# and XML files, the scanners.
cmake --build "$OUT/driver" -j "${JOBS:-4}" --target attribute_string_fuzz ini_reader_fuzz xml_reader_fuzz scanner_fuzz \
  > "$OUT/util-build.log" 2>&1 || { tail -n 40 "$OUT/util-build.log"; exit 1; }
for pair in attribute_string_fuzz:attr ini_reader_fuzz:ini xml_reader_fuzz:xml scanner_fuzz:scan; do
  target=${pair%%:*}
  kind=${pair##*:}
  cp "$OUT/driver/tests/fuzz/$target" "$OUT/$target"
  mkdir -p "$OUT/corpus/$kind"
  run "$target" "$OUT/corpus/$kind" "$OUT/seeds/$kind"
done
