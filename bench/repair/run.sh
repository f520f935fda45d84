#!/usr/bin/env bash
# Builds orv-patch and orv-publish (release) and runs the repair benchmark against
# nginx on loopback, bounded in time. Extra arguments go to bench.py (e.g.
# --plain-mb 100 --zip-mb 200 --reps 1).
set -euo pipefail
cd "$(dirname "$0")/../.."
cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DORV_GUI=OFF -DORV_TESTS=OFF >/dev/null
cmake --build build/bench -j"${JOBS:-2}" --target orv-patch orv-publish >/dev/null
exec timeout 1800 python3 bench/repair/bench.py build/bench/tools/orv-patch \
  build/bench/tools/orv-publish "$@"
