#!/usr/bin/env bash
# The launcher's side of delta patches, one run: orv-patch updating a 100 MB file
# through its delta and through the archive (bytes nginx sent, wall time), and
# `orv-publish delta`'s time and peak memory. Release build in build/delta-bench.
#   bash bench/delta/update.sh [BIG_MB]
set -euo pipefail
cd "$(dirname "$0")/../.."
BUILD=build/delta-bench
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DORV_GUI=OFF -DORV_TESTS=OFF >/dev/null
cmake --build "$BUILD" --target orv-patch orv-publish -j2 >/dev/null
mkdir -p build/bench-delta
python3 bench/delta/update_bench.py "$BUILD/tools/orv-patch" "$BUILD/tools/orv-publish" \
  --big-mb "${1:-100}" --work build/bench-delta
