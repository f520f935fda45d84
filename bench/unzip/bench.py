#!/usr/bin/env python3
"""Times the extractors on the benchmark's archives; see run.sh."""
import os
import shutil
import subprocess
import sys
import time

work, orv, runs = sys.argv[1], sys.argv[2], int(sys.argv[3])
out = os.path.join(work, "out")

TOOLS = {
    "orv-unzip": lambda a, d: [orv, "-d", d, a],
    # One worker: what the reader does on its own, without a second core.
    "orv -j1": lambda a, d: [orv, "-j", "1", "-d", d, a],
    "unzip": lambda a, d: ["unzip", "-q", "-o", a, "-d", d],
    "bsdtar": lambda a, d: ["bsdtar", "-xf", a, "-C", d],
}


def fresh(d):
    shutil.rmtree(d, ignore_errors=True)
    os.makedirs(d)


def timed(cmd):
    t0 = time.perf_counter()
    subprocess.run(cmd, check=True)
    return time.perf_counter() - t0


def tree_size(d):
    return sum(os.path.getsize(os.path.join(r, f)) for r, _, fs in os.walk(d) for f in fs)


ok = True
for name in ("big", "small"):
    archive = os.path.join(work, name + ".zip")
    best = {t: float("inf") for t in TOOLS}
    # Round robin, so that a busy moment of the shared machine hits every tool.
    for r in range(runs):
        for tool, cmd in TOOLS.items():
            d = os.path.join(out, tool)
            fresh(d)
            best[tool] = min(best[tool], timed(cmd(archive, d)))
    # Every tool must have produced the same tree.
    ref = os.path.join(out, "unzip")
    for tool in TOOLS:
        if tool != "unzip":
            subprocess.run(["diff", "-r", "-q", ref, os.path.join(out, tool)], check=True)
    size = tree_size(ref)
    files = sum(len(fs) for _, _, fs in os.walk(ref))
    peer = min(best[t] for t in TOOLS if not t.startswith("orv"))
    print(f"\n({'a' if name == 'big' else 'b'}) {archive}: {files} files, {size / 1e6:.1f} MB, "
          f"archive {os.path.getsize(archive) / 1e6:.1f} MB, best of {runs}")
    for tool in TOOLS:
        t = best[tool]
        print(f"  {tool:10s} {t:8.3f} s  {size / t / 1e6:8.1f} MB/s  "
              f"ratio to fastest peer {t / peer:5.2f}")
    faster = best["orv-unzip"] < peer
    ok &= faster
    print(f"  orv-unzip faster than every peer: {'yes' if faster else 'NO'}")
    if name == "big":
        raw = subprocess.run([os.path.join(work, "rawinflate"), archive, str(runs)],
                             check=True, capture_output=True, text=True).stdout.split()
        rt = float(raw[0])
        print(f"  zlib raw inflate alone {rt:8.3f} s  {int(raw[1]) / rt / 1e6:8.1f} MB/s")
        print(f"  orv -j1 at {rt / best['orv -j1'] * 100:.0f}% of raw inflate")
        share = rt / best["orv-unzip"]
        ok &= share >= 0.85
        print(f"  orv-unzip at {share * 100:.0f}% of raw inflate (target 85%): "
              f"{'yes' if share >= 0.85 else 'NO'}")
    shutil.rmtree(out, ignore_errors=True)

print("\nall targets met" if ok else "\nsome targets missed")
sys.exit(0 if ok else 1)
