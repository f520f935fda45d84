#!/usr/bin/env bash
# Installs what is missing, builds the normal, the AddressSanitizer+UBSan and the
# ThreadSanitizer variants and runs the tests of each (the ThreadSanitizer build only
# the test programs labelled "threads"), then fuzzes every parser of outside input
# for a bounded time.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
JOBS=${JOBS:-2}
FUZZ_SECONDS=${FUZZ_SECONDS:-100}

bash scripts/setup.sh
bash scripts/format-check.sh
bash scripts/check-layers.sh

export QT_QPA_PLATFORM=offscreen
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:strict_string_checks=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1

configure() {  # dir, extra cmake args...
  local dir=$1; shift
  cmake -S "$ROOT" -B "$dir" -G Ninja -DORV_WERROR=ON "$@" >/dev/null
}

TOTAL=0
run_ctest() {  # dir, extra ctest args...
  local dir=$1; shift
  (cd "$dir" && ctest --output-on-failure -j"$JOBS" --timeout 900 "$@") | tee "$dir/ctest.log"
  local n
  n=$(sed -n 's/.*tests passed, 0 tests failed out of \([0-9]*\).*/\1/p' "$dir/ctest.log" | tail -1)
  TOTAL=$((TOTAL + ${n:-0}))
}

echo "== normal build"
# Optimised as shipped, without debug information (the sanitizer builds have it):
# the build takes a good part of the run.
configure build/normal -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -DNDEBUG" \
  -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 -DNDEBUG"
cmake --build build/normal -j"$JOBS"
run_ctest build/normal

echo "== AddressSanitizer + UndefinedBehaviorSanitizer build"
# Line tables only (-g1): the reports keep their file:line, and the build is a
# fifth faster than with full debug information.
DEBUG_LINES=(-DCMAKE_CXX_FLAGS_DEBUG=-g1 -DCMAKE_C_FLAGS_DEBUG=-g1)
configure build/asan -DCMAKE_BUILD_TYPE=Debug -DORV_ASAN=ON "${DEBUG_LINES[@]}"
cmake --build build/asan -j"$JOBS"
run_ctest build/asan

if [ "$FUZZ_SECONDS" -gt 0 ]; then
  echo "== fuzzing the parsers of outside input for ${FUZZ_SECONDS}s"
  bash scripts/fuzz.sh "$FUZZ_SECONDS"
fi

echo "== ThreadSanitizer build (tests with threads)"
configure build/tsan -DCMAKE_BUILD_TYPE=Debug -DORV_TSAN=ON -DORV_GUI=OFF "${DEBUG_LINES[@]}"
# Only the programs whose tests carry the label (with what they depend on).
mapfile -t THREADED < <(grep -rhoE --include=CMakeLists.txt \
  'gtest_discover_tests\([A-Za-z0-9_]+[^)]*LABELS threads' tests |
  sed -E 's/gtest_discover_tests\(([A-Za-z0-9_]+).*/\1/' | sort -u)
[ "${#THREADED[@]}" -gt 0 ] || { echo "no threaded test programs found" >&2; exit 1; }
cmake --build build/tsan -j"$JOBS" --target "${THREADED[@]}"
run_ctest build/tsan -L threads

echo "total: ${TOTAL} passed, 0 failed"
