#!/usr/bin/env python3
"""Patching benchmark: orv-patch against curl (and bsdtar) on loopback nginx.

bench.py ORV_PATCH [--reps N] [--big-mb M] [--small N] [--zip-mb M] [--cases abc]

(a) one big file: orv-patch vs `curl -o`                  target >= 95% of curl's throughput
(b) many 4 KB files: orv-patch vs one curl process over
    one kept-alive connection                             target <= 1.2 x curl's time
(c) a patch of ZIP archives, downloaded and unpacked:
    orv-patch vs curl then bsdtar                         target: faster
Each side runs --reps times in alternation; the best time counts. Every timed run
starts with nothing dirty in the page cache (os.sync() first, untimed), so that no
side pays for writing back what the other left behind. orv-patch also runs with
ORV_BENCH_NO_SYNC=1 (no sync to disk at all, as curl and bsdtar): that column shows
what durability costs and is not a result.
"""
import argparse
import os
import random
import shutil
import subprocess
import sys
import tempfile
import time
import zipfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "update"))
import patchset  # noqa: E402
from servers import Nginx  # noqa: E402


def timed(cmd, **kw):
    os.sync()
    t = time.monotonic()
    subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL, **kw)
    return time.monotonic() - t


NO_SYNC = dict(os.environ, ORV_BENCH_NO_SYNC="1")


def mixed(rng, size):
    """Half random bytes, half text-like runs: compresses to about 60%."""
    out = bytearray()
    words = [rng.randbytes(rng.randint(3, 9)).hex().encode() for _ in range(500)]
    while len(out) < size:
        out += rng.randbytes(4096)
        out += b" ".join(rng.choice(words) for _ in range(400))
    return bytes(out[:size])


def write_manifest(srv, names):
    with open(os.path.join(srv, "update1.htm"), "w") as f:
        f.write("10050\n" + "".join("10095 %s\n" % n for n in names))


def run_orv(orv_patch, work, base_url, env=None):
    inst = os.path.join(work, "inst")
    shutil.rmtree(inst, ignore_errors=True)
    patchset.make_installation(inst, base_url)
    return timed([orv_patch, "--dir", inst], env=env)


def best_of(reps, fns):
    """Runs each function reps times, alternating; returns the best time of each."""
    best = [float("inf")] * len(fns)
    for _ in range(reps):
        for i, fn in enumerate(fns):
            best[i] = min(best[i], fn())
    return best


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("orv_patch")
    ap.add_argument("--reps", type=int, default=3)
    ap.add_argument("--big-mb", type=int, default=1024)
    ap.add_argument("--small", type=int, default=2000)
    ap.add_argument("--zip-mb", type=int, default=300)
    ap.add_argument("--cases", default="abc", help="which of the cases a, b, c to run")
    args = ap.parse_args()
    orv = os.path.abspath(args.orv_patch)
    print("%-28s %10s %10s %10s  %s" % ("case", "orv-patch", "(no sync)", "peer", "result"),
          flush=True)
    work = tempfile.mkdtemp(prefix="orv-bench-", dir=os.environ.get("TMPDIR", "/var/tmp"))
    results = []

    def report(name, a, nosync, b, text, ok):
        results.append((name, a, b, text, ok))
        print("%-28s %9.2fs %9.2fs %9.2fs  %s  %s"
              % (name, a, nosync, b, text, "met" if ok else "MISSED"), flush=True)
    try:
        srv = os.path.join(work, "srv")
        os.makedirs(srv)
        with Nginx(srv) as nginx:
            base = "http://127.0.0.1:%d/" % nginx.port
            out = os.path.join(work, "out")

            def fresh_out():
                shutil.rmtree(out, ignore_errors=True)
                os.makedirs(out)

            for case, run in (("a", big), ("b", small), ("c", archives)):
                if case in args.cases:
                    run(args, srv, base, out, orv, work, fresh_out, report)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    sys.exit(0 if all(r[4] for r in results) else 1)


def big(args, srv, base, out, orv, work, fresh_out, report):
    """(a) one big file."""
    rng = random.Random(1)
    block = rng.randbytes(1 << 20)
    with open(os.path.join(srv, "big.bin"), "wb") as f:
        for _ in range(args.big_mb):
            f.write(block)
    write_manifest(srv, ["big.bin"])

    def curl_big():
        fresh_out()
        return timed(["curl", "-sS", "-o", os.path.join(out, "big.bin"), base + "big.bin"])

    orv_t, nosync_t, curl_t = best_of(args.reps, [
        lambda: run_orv(orv, work, base), lambda: run_orv(orv, work, base, NO_SYNC),
        curl_big])
    mb = args.big_mb
    report("(a) %d MB file" % mb, orv_t, nosync_t, curl_t,
           "throughput %.0f%% of curl (%.0f vs %.0f MB/s), target >= 95%%"
           % (100 * curl_t / orv_t, mb / orv_t, mb / curl_t), curl_t / orv_t >= 0.95)
    os.remove(os.path.join(srv, "big.bin"))


def small(args, srv, base, out, orv, work, fresh_out, report):
    """(b) many small files."""
    rng = random.Random(2)
    names = ["f%05d" % i for i in range(args.small)]
    for n in names:
        with open(os.path.join(srv, n), "wb") as f:
            f.write(rng.randbytes(4096))
    # A manifest holds at most 8192 bytes and the list 512 files, so the
    # launcher takes the set in rounds of 500, one version each.
    rounds = [names[i:i + 500] for i in range(0, len(names), 500)]

    def orv_small(env=None):
        inst = os.path.join(work, "inst")
        shutil.rmtree(inst, ignore_errors=True)
        patchset.make_installation(inst, base)
        t = 0.0
        for r, part in enumerate(rounds):
            with open(os.path.join(srv, "update1.htm"), "w") as f:
                f.write("10050\n" + "".join("%d %s\n" % (10095 + r, n) for n in part))
            t += timed([orv, "--dir", inst], env=env)
        return t

    cfg = os.path.join(work, "curl.cfg")
    with open(cfg, "w") as f:
        for n in names:
            f.write('url = "%s%s"\noutput = "%s/%s"\n' % (base, n, out, n))

    def curl_small():
        fresh_out()
        return timed(["curl", "-sS", "-K", cfg])

    orv_t, nosync_t, curl_t = best_of(args.reps, [
        orv_small, lambda: orv_small(NO_SYNC), curl_small])
    report("(b) %d x 4 KB files" % args.small, orv_t, nosync_t, curl_t,
           "%.2f x curl's time, target <= 1.2" % (orv_t / curl_t), orv_t <= 1.2 * curl_t)
    for n in names:
        os.remove(os.path.join(srv, n))


def archives(args, srv, base, out, orv, work, fresh_out, report):
    """(c) ZIP archives."""
    rng = random.Random(3)
    zips = []
    per_zip = 30
    for z in range(max(1, args.zip_mb // per_zip)):
        name = "data_pack%02d.zip" % z
        with zipfile.ZipFile(os.path.join(srv, name), "w", zipfile.ZIP_DEFLATED) as zf:
            for e in range(6):
                zf.writestr("pack%02d_entry%d.dat" % (z, e), mixed(rng, per_zip * (1 << 20) // 6))
        zips.append(name)
    write_manifest(srv, zips)
    total = sum(os.path.getsize(os.path.join(srv, n)) for n in zips)
    zcfg = os.path.join(work, "curl-zip.cfg")
    with open(zcfg, "w") as f:
        for n in zips:
            f.write('url = "%s%s"\noutput = "%s/%s"\n' % (base, n, out, n))

    def curl_bsdtar():
        fresh_out()
        t = timed(["curl", "-sS", "-K", zcfg])
        for n in zips:
            t += timed(["bsdtar", "-xf", n], cwd=out)
        return t

    orv_t, nosync_t, peer_t = best_of(args.reps, [
        lambda: run_orv(orv, work, base), lambda: run_orv(orv, work, base, NO_SYNC),
        curl_bsdtar])
    report("(c) %d MB of ZIP archives" % (total >> 20), orv_t, nosync_t, peer_t,
           "%.2f x curl+bsdtar's time, target < 1" % (orv_t / peer_t), orv_t < peer_t)



if __name__ == "__main__":
    main()
