#!/usr/bin/env python3
"""The full check's speed over installed files, against sha256sum and against
reading the files (cat > /dev/null, and a plain reader that reads them as the
check does, 64 KB at a time, without hashing), warm (in the page cache) and cold
(each file's pages dropped with posix_fadvise first: only this benchmark's files,
not the whole machine's cache).

    bench.py VERIFYBENCH WORKDIR [--mb 1024] [--reps 2]

Exits non-zero when a target is missed: cold, the full check (two threads) at
least 80% of the plain reader's throughput (two threads) and of cat's; warm and
cold, faster than sha256sum.
"""
import argparse
import os
import subprocess
import sys
import time


def files_under(root):
    out = []
    for d, _, names in os.walk(root):
        for n in names:
            if not n.startswith("."):  # the launcher's own record
                out.append(os.path.join(d, n))
    return sorted(out)


def timed(cmd, **kw):
    start = time.monotonic()
    subprocess.run(cmd, check=True, **kw)
    return time.monotonic() - start


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("tool")
    ap.add_argument("work")
    ap.add_argument("--mb", type=int, default=1024)
    ap.add_argument("--reps", type=int, default=2)
    args = ap.parse_args()

    work = os.path.abspath(args.work)
    install = os.path.join(work, "install")
    stamp = os.path.join(work, "made-%d" % args.mb)
    if not os.path.exists(stamp):
        print("generating %d MB (once)..." % args.mb, flush=True)
        subprocess.run(["rm", "-rf", install, os.path.join(work, "list.txt")], check=True)
        os.makedirs(install, exist_ok=True)
        subprocess.run([args.tool, "gen", work, str(args.mb)], check=True)
        open(stamp, "w").close()
    files = files_under(install)
    total = sum(os.path.getsize(f) for f in files)
    listing = os.path.join(work, "files.txt")
    with open(listing, "w") as f:
        f.write("".join(p + "\0" for p in files))

    def xargs(*cmd):
        with open(listing, "rb") as names, open(os.devnull, "wb") as null:
            return timed(["xargs", "-0", "-n", "256"] + list(cmd), stdin=names, stdout=null)

    def tool(mode, threads):
        start = time.monotonic()
        out = subprocess.run([args.tool, mode, work, str(threads)], check=True,
                             capture_output=True, text=True).stdout.split()
        elapsed = time.monotonic() - start  # the process's start and end too
        if int(out[2]) != total:
            sys.exit("%s read %s bytes of %d" % (mode, out[2], total))
        return elapsed

    sides = [
        ("cat > /dev/null", lambda: xargs("cat")),
        ("sha256sum", lambda: xargs("sha256sum")),
        ("plain reader, 64 KB reads, 2 threads", lambda: tool("read", 2)),
        ("plain reader, 64 KB reads, 1 thread", lambda: tool("read", 1)),
        ("full check, 2 threads", lambda: tool("verify", 2)),
        ("full check, 1 thread", lambda: tool("verify", 1)),
    ]
    best = {}
    for cache in ("cold", "warm"):
        for rep in range(args.reps):
            for name, run in sides:  # round robin, so that load spreads over all
                if cache == "cold":
                    subprocess.run([args.tool, "evict", work], check=True)
                else:
                    xargs("cat")  # every file in the page cache
                t = run()
                key = (cache, name)
                best[key] = min(best.get(key, t), t)

    mb = total / 1e6
    print("%d files, %.1f MB; load average %s" % (len(files), mb, os.getloadavg()[0]))
    print("| | cold | MB/s | warm | MB/s |")
    print("| --- | ---: | ---: | ---: | ---: |")
    for name, _ in sides:
        c, w = best[("cold", name)], best[("warm", name)]
        print("| %s | %.2f s | %.0f | %.2f s | %.0f |" % (name, c, mb / c, w, mb / w))

    missed = []
    full, sha = "full check, 2 threads", "sha256sum"
    for base in ("plain reader, 64 KB reads, 2 threads", "cat > /dev/null"):
        share = best[("cold", base)] / best[("cold", full)]
        print("cold: the full check at %.0f%% of the throughput of %s (target 80%%)"
              % (100 * share, base))
        if share < 0.8:
            missed.append("cold full check below 80%% of %s" % base)
    for cache in ("cold", "warm"):
        ratio = best[(cache, full)] / best[(cache, sha)]
        print("%s: the full check takes %.2f x sha256sum's time (target below 1)" % (cache, ratio))
        if ratio >= 1:
            missed.append("%s full check not faster than sha256sum" % cache)
    if missed:
        sys.exit("missed: " + "; ".join(missed))


if __name__ == "__main__":
    main()
