#!/usr/bin/env bash
# Fuzzes every parser of outside input with libFuzzer (clang, AddressSanitizer and
# UndefinedBehaviorSanitizer) for a bounded time in all (two at a time):
#   bash scripts/fuzz.sh [SECONDS]
# The ZIP reader gets two fifths of the time; the unpacking planner, the manifest's
# reader, the signed and pre-load lists' parser, the delta decoder and the
# byteranges reader share the rest. Fails when a fuzzer finds a crash; the input is
# left in build/fuzz/artifacts/ and belongs, once the bug is fixed, in the target's
# seed folder (named below).
set -euo pipefail
cd "$(dirname "$0")/.."
SECS=${1:-60}
JOBS=${JOBS:-2}
BUILD=build/fuzz

cmake -S . -B "$BUILD" -G Ninja -DORV_FUZZ=ON -DORV_GUI=OFF -DORV_TESTS=OFF \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_C_COMPILER=clang >/dev/null
cmake --build "$BUILD" -j"$JOBS" --target unzip_fuzz unzip_plan_fuzz manifest_fuzz \
  signedlist_fuzz delta_fuzz byteranges_fuzz

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

# run BINARY SECONDS MAX_LEN SEEDS: new inputs go to a scratch corpus; the committed
# seeds are only read.
run() {
  local binary=$1 secs=$2 maxlen=$3 seeds=$4
  local name corpus log
  name=$(basename "$binary")
  corpus="$BUILD/corpus-$name"
  log="$BUILD/$name.log"
  [ "$secs" -gt 0 ] || return 0
  mkdir -p "$corpus" "$BUILD/artifacts"
  if ! "$BUILD/$binary" -max_total_time="$secs" -timeout=10 -rss_limit_mb=2048 \
      -max_len="$maxlen" -print_final_stats=1 -artifact_prefix="$BUILD/artifacts/$name-" \
      "$corpus" "$seeds" 2>"$log"; then
    tail -60 "$log"
    echo "fuzz: $name failed; input in $BUILD/artifacts/" >&2
    exit 1
  fi
  grep -E '^(stat::number_of_executed_units|stat::peak_rss_mb)' "$log" || true
  echo "fuzz: $name ${secs}s without a failure"
}

READER_SECS=$(( SECS * 2 / 5 ))
EACH=$(( (SECS - READER_SECS) / 5 ))
# Two fuzzers at a time, one per core: each target gets its share of SECS, and the
# whole takes a little over half of SECS.
(
  run manifest/manifest_fuzz "$EACH" 12288 manifest/fuzz/corpus
  run trust/signedlist_fuzz "$EACH" 65536 trust/fuzz/corpus
  run delta/delta_fuzz "$EACH" 65536 delta/fuzz/corpus
) &
lane=$!
trap 'kill "$lane" 2>/dev/null || true' EXIT
run unzip/fuzz/unzip_fuzz "$READER_SECS" 16384 unzip/fuzz/corpus
run unzip/fuzz/unzip_plan_fuzz "$EACH" 4096 unzip/fuzz/plan_corpus
run transfer/byteranges_fuzz "$EACH" 16384 transfer/fuzz/corpus
wait "$lane"
trap - EXIT
echo "fuzz: ${SECS}s of fuzzing in all, two at a time, without a failure"
