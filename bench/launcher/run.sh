#!/bin/bash
# The launcher's start-to-window time (silent and local server) and its memory with
# the notice page loaded, in one run. Usage: bash bench/launcher/run.sh [RUNS]
set -euo pipefail
cd "$(dirname "$0")/../.."
build=build/launcher-bench
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DORV_TESTS=OFF >/dev/null
ninja -C "$build" -j2 orv-launcher
cc -O2 -o "$build/mapwait" bench/launcher/mapwait.c -lX11
python3 bench/launcher/bench.py "$build/app/orv-launcher" "$build/mapwait" --runs "${1:-3}"
