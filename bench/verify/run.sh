#!/usr/bin/env bash
# The full check's speed over 1 GB of installed files against sha256sum and cat,
# cold and warm. Extra arguments go to bench.py (e.g. --reps 1 --mb 256).
# The files are generated once into build/bench-verify/ and reused.
set -euo pipefail
cd "$(dirname "$0")/../.."
WORK=build/bench-verify
mkdir -p "$WORK"
cmake -S . -B build/verify-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DORV_GUI=OFF \
  -DORV_TESTS=OFF >/dev/null
cmake --build build/verify-bench -j"${JOBS:-2}" --target orv_update >/dev/null
B=build/verify-bench
g++ -O2 -std=c++20 -I. bench/verify/verifybench.cpp -o "$WORK/verifybench" \
  $B/update/liborv_update.a $B/repair/liborv_repair.a $B/transfer/liborv_transfer.a \
  $B/delta/liborv_delta.a $B/trust/liborv_trust.a $B/unzip/liborv_unzip.a \
  $B/config/liborv_config.a $B/platform/liborv_platform.a -lcurl -lcrypto -lzstd -lz -pthread
exec timeout 1800 python3 bench/verify/bench.py "$WORK/verifybench" "$WORK" "$@"
