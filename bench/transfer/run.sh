#!/usr/bin/env bash
# Builds orv-patch (release) and runs the transfer benchmark: parallel downloads
# through a 50 ms delay proxy and on plain loopback, against one curl process.
# Extra arguments go to bench.py (e.g. --reps 1 --big-mb 256).
set -euo pipefail
cd "$(dirname "$0")/../.."
cmake -S . -B build/transfer-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DORV_GUI=OFF -DORV_TESTS=OFF >/dev/null
cmake --build build/transfer-bench -j"${JOBS:-2}" --target orv-patch >/dev/null
exec timeout 290 python3 bench/transfer/bench.py build/transfer-bench/tools/orv-patch "$@"
