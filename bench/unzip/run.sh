#!/usr/bin/env bash
# ZIP extraction benchmark: orv-unzip -d against Info-ZIP unzip and bsdtar on
#   (a) about 300 MB of mixed compressible data in four large entries, and
#   (b) 8000 small files,
# with zlib's raw inflate alone as the ceiling for (a).
#   bash bench/unzip/run.sh [RUNS]     (best of RUNS, default 3)
# The data is generated once into build/bench-unzip/ and reused.
set -euo pipefail
cd "$(dirname "$0")/../.."
RUNS=${1:-3}
WORK=build/bench-unzip
mkdir -p "$WORK"

cmake -S . -B build/unzip-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DORV_GUI=OFF \
  -DORV_TESTS=OFF >/dev/null
cmake --build build/unzip-bench --target orv-unzip -j2 >/dev/null
g++ -O2 -std=c++20 bench/unzip/rawinflate.cpp -lz -o "$WORK/rawinflate"

if [ ! -f "$WORK/big.zip" ] || [ ! -f "$WORK/small.zip" ]; then
  echo "generating data (once)..."
  rm -rf "$WORK/data" "$WORK/big.zip" "$WORK/small.zip"
  python3 bench/unzip/make_data.py "$WORK/data"
  (cd "$WORK/data" && zip -q -r ../big.zip big && zip -q -r ../small.zip small)
fi

python3 bench/unzip/bench.py "$WORK" build/unzip-bench/tools/orv-unzip "$RUNS"
