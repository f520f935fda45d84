#!/usr/bin/env bash
# Outside CI: runs the lock race of the two-runs test for many rounds (default 20):
# an update at a capped speed, and a plain run, --verify and --repair started while
# it runs; each round must leave Config.bin at the update's version.
#   bash scripts/soak-lock-race.sh [ROUNDS] [BUILD_DIR]
set -euo pipefail
cd "$(dirname "$0")/.."
ROUNDS=${1:-20}
BUILD=${2:-build/normal}
cmake --build "$BUILD" -j2 --target two_runs_tests orv-patch >/dev/null
ORV_LOCK_RACE_ROUNDS=$ROUNDS "$BUILD/tests/update/two_runs_tests" \
  --gtest_filter='TwoRuns.RunsThatWaitedNeverPutTheOldVersionBack'
