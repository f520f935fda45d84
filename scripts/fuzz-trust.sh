#!/usr/bin/env bash
# Fuzzes the signed list's parser (and the launcher's other small parsers of
# untrusted text) with libFuzzer (clang, AddressSanitizer and
# UndefinedBehaviorSanitizer) for a bounded time: bash scripts/fuzz-trust.sh [SECONDS].
# Fails when the fuzzer finds a crash; the input is left in build/fuzz-trust/artifacts/
# and belongs, once the bug is fixed, in update/fuzz/corpus/.
set -euo pipefail
cd "$(dirname "$0")/.."
SECS=${1:-60}
JOBS=${JOBS:-2}
BUILD=${BUILD:-build/fuzz-trust}

cmake -S . -B "$BUILD" -G Ninja -DORV_FUZZ=ON -DORV_GUI=OFF -DORV_TESTS=OFF \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_C_COMPILER=clang >/dev/null
cmake --build "$BUILD" --target signedlist_fuzz -j"$JOBS"

# New inputs go to a scratch corpus; the committed seeds are only read.
mkdir -p "$BUILD/corpus" "$BUILD/artifacts"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
if ! "$BUILD/update/fuzz/signedlist_fuzz" -max_total_time="$SECS" -timeout=10 \
    -rss_limit_mb=2048 -max_len=65536 -print_final_stats=1 \
    -artifact_prefix="$BUILD/artifacts/" "$BUILD/corpus" update/fuzz/corpus \
    2>"$BUILD/fuzz.log"; then
  tail -60 "$BUILD/fuzz.log"
  echo "fuzz: the signed list's parser failed; input in $BUILD/artifacts/" >&2
  exit 1
fi
grep -E '^(stat::number_of_executed_units|stat::peak_rss_mb)' "$BUILD/fuzz.log" || true
echo "fuzz: ${SECS}s without a failure"
