#!/usr/bin/env bash
# Delta patch benchmark, one run: a 100 MB data file with 2% of its 64 KB blocks
# changed and 70 KB inserted, published as an archive (what old launchers fetch)
# and as a delta from the previous version. Prints the zipped file's size, the
# patch's size, `orv-publish delta`'s time and peak memory (/usr/bin/time -v),
# and the time and peak memory to apply the patch to the old file.
#   bash bench/delta/run.sh [LEVEL]     (zstd level, default 3)
# The data is generated once into build/bench-delta/ and reused.
set -euo pipefail
cd "$(dirname "$0")/../.."
LEVEL=${1:-3}
WORK=build/bench-delta
BUILD=build/delta-bench
mkdir -p "$WORK"

cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DORV_GUI=OFF -DORV_TESTS=OFF >/dev/null
cmake --build "$BUILD" --target orv-publish orv_delta -j2 >/dev/null
g++ -O2 -std=c++20 -I. bench/delta/apply.cpp -o "$WORK/apply" \
  "$BUILD/delta/liborv_delta.a" "$BUILD/trust/liborv_trust.a" "$BUILD/unzip/liborv_unzip.a" \
  "$BUILD/platform/liborv_platform.a" -lzstd -lcrypto -lz -lpthread

if [ ! -f "$WORK/old.dat" ] || [ ! -f "$WORK/new.dat" ]; then
  echo "generating data (once)..."
  python3 bench/delta/make_data.py "$WORK/old.dat" "$WORK/new.dat"
fi

# A served set whose version 10001 ships the new file zipped, signed; and the
# installation at 10000 that holds the old one.
rm -rf "$WORK/served" "$WORK/tree" "$WORK/keys" "$WORK/apply-dir" "$WORK/stage"
mkdir -p "$WORK/served" "$WORK/tree/data" "$WORK/keys" "$WORK/apply-dir" "$WORK/stage/data"
printf '10000\n10001 data_big.zip\n' >"$WORK/served/update1.htm"
ln "$WORK/new.dat" "$WORK/stage/data/big.dat"
(cd "$WORK/stage" && zip -q ../served/data_big.zip data/big.dat)
ln "$WORK/old.dat" "$WORK/tree/data/big.dat"
python3 -c 'import sys; sys.stdout.buffer.write((10000).to_bytes(2, "little") + bytes(30))' \
  >"$WORK/tree/Config.bin"
PUBLISH="$BUILD/tools/orv-publish"
"$PUBLISH" keygen --secret "$WORK/keys/k.sec" --public "$WORK/keys/k.pub" >/dev/null
"$PUBLISH" sign --key "$WORK/keys/k.sec" "$WORK/served" >/dev/null

sync
/usr/bin/time -v -o "$WORK/time.txt" \
  "$PUBLISH" delta --key "$WORK/keys/k.sec" --base "$WORK/tree" --level "$LEVEL" "$WORK/served"
"$PUBLISH" verify --public "$WORK/keys/k.pub" "$WORK/served" >/dev/null

cp "$WORK/old.dat" "$WORK/apply-dir/big.dat"
sync
# The fsync that makes the rebuilt file durable is timed apart (strace -T).
strace -f -T -e trace=fsync,fdatasync -o "$WORK/apply.strace" \
  "$WORK/apply" "$WORK/served" "$WORK/apply-dir/big.dat" data/big.dat >"$WORK/apply.txt"
cmp "$WORK/apply-dir/big.dat" "$WORK/new.dat"
sync_s=$(grep -o '<[0-9.]*>' "$WORK/apply.strace" | tr -d '<>' | awk '{s += $1} END {printf "%.3f", s}')

# zstd's command line on the same files, for reference (the field notes' figures).
ref=""
if command -v zstd >/dev/null; then
  rm -f "$WORK/ref.zst"
  start=$(date +%s.%N)
  zstd -q -"$LEVEL" --long=28 --patch-from="$WORK/old.dat" "$WORK/new.dat" -o "$WORK/ref.zst"
  ref="$(stat -c %s "$WORK/ref.zst") bytes in $(python3 -c "print(f'{$(date +%s.%N) - $start:.2f}')") s"
fi

zip_bytes=$(stat -c %s "$WORK/served/data_big.zip")
patch=$(ls "$WORK/served" | grep '\.zst$')
patch_bytes=$(stat -c %s "$WORK/served/$patch")
wall=$(sed -n 's/.*Elapsed (wall clock) time (h:mm:ss or m:ss): //p' "$WORK/time.txt")
rss=$(sed -n 's/.*Maximum resident set size (kbytes): //p' "$WORK/time.txt")
echo
echo "file                 $(stat -c %s "$WORK/new.dat") bytes (old $(stat -c %s "$WORK/old.dat"))"
echo "zipped file          $zip_bytes bytes"
echo "patch (level $LEVEL)      $patch_bytes bytes ($(python3 -c "print(f'{$patch_bytes / $zip_bytes * 100:.2f}')")% of the zipped file)"
echo "orv-publish delta    $wall wall, peak RSS $((rss / 1024)) MB"
awk -v sync_s="$sync_s" '/apply_seconds/ {printf "apply                %s s (of which fsync %s s)", $2, sync_s}
  /apply_peak_rss_kb/ {printf ", peak RSS %d MB", $2 / 1024}
  /decoder_bytes/ {printf " (decoder %d MB)\n", $2 / 1048576}' "$WORK/apply.txt"
[ -n "$ref" ] && echo "zstd --patch-from    $ref (reference)"
