#!/usr/bin/env bash
# Builds orv-patch (release) and runs the patching benchmark against nginx on
# loopback. Extra arguments go to bench.py (e.g. --reps 1 --big-mb 256).
set -euo pipefail
cd "$(dirname "$0")/../.."
cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DORV_GUI=OFF -DORV_TESTS=OFF >/dev/null
cmake --build build/bench -j"${JOBS:-2}" --target orv-patch >/dev/null
exec python3 bench/patch/bench.py build/bench/tools/orv-patch "$@"
