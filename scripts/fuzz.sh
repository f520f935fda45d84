#!/usr/bin/env bash
# Fuzzes the ZIP reader and the unpacking planner with libFuzzer (clang,
# AddressSanitizer and UndefinedBehaviorSanitizer) for a bounded time in all:
#   bash scripts/fuzz.sh [SECONDS]
# Two thirds of the time go to the reader, the rest to the planner. Fails when a
# fuzzer finds a crash; the input is left in build/fuzz/artifacts/ and belongs, once
# the bug is fixed, in unzip/fuzz/corpus/ (reader) or unzip/fuzz/plan_corpus/
# (planner).
set -euo pipefail
cd "$(dirname "$0")/.."
SECS=${1:-60}
JOBS=${JOBS:-2}
BUILD=build/fuzz

cmake -S . -B "$BUILD" -G Ninja -DORV_FUZZ=ON -DORV_GUI=OFF -DORV_TESTS=OFF \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_C_COMPILER=clang >/dev/null
cmake --build "$BUILD" --target unzip_fuzz unzip_plan_fuzz -j"$JOBS"

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

# run NAME SECONDS MAX_LEN SEEDS: new inputs go to a scratch corpus; the committed
# seeds are only read.
run() {
  local name=$1 secs=$2 maxlen=$3 seeds=$4
  local corpus="$BUILD/corpus-$name" log="$BUILD/$name.log"
  mkdir -p "$corpus" "$BUILD/artifacts"
  if ! "$BUILD/unzip/fuzz/$name" -max_total_time="$secs" -timeout=10 -rss_limit_mb=2048 \
      -max_len="$maxlen" -print_final_stats=1 -artifact_prefix="$BUILD/artifacts/$name-" \
      "$corpus" "$seeds" 2>"$log"; then
    tail -60 "$log"
    echo "fuzz: $name failed; input in $BUILD/artifacts/" >&2
    exit 1
  fi
  grep -E '^(stat::number_of_executed_units|stat::peak_rss_mb)' "$log" || true
  echo "fuzz: $name ${secs}s without a failure"
}

READER_SECS=$(( SECS * 2 / 3 ))
PLAN_SECS=$(( SECS - READER_SECS ))
if [ "$READER_SECS" -gt 0 ]; then
  run unzip_fuzz "$READER_SECS" 16384 unzip/fuzz/corpus
fi
if [ "$PLAN_SECS" -gt 0 ]; then
  run unzip_plan_fuzz "$PLAN_SECS" 4096 unzip/fuzz/plan_corpus
fi
echo "fuzz: ${SECS}s in all without a failure"
