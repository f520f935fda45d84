#!/usr/bin/env python3
"""Transfer benchmark: orv-patch's parallel downloads against one curl process.

bench.py ORV_PATCH [--publish ORV_PUBLISH] [--reps N] [--big-mb M]

(a) 200 files of 32 KB through a proxy adding 50 ms each way: orv-patch vs one
    curl process fetching them all over one kept-alive connection; target <= 0.35 x
(b) 2,000 files of 4 KB on plain loopback, the same peer;  target <= 0.8 x (syncs included)
(c) one file of --big-mb MB (1024) on plain loopback vs `curl -o`; target >= 95 % of
    curl's throughput
With --publish, (a) runs once more as a signed set (update1.sig beside the
manifest, the key trusted): the list gives every size, so no HEAD request
precedes the downloads as the space check of an unsigned set needs.
Each side runs --reps times in alternation; the best time counts. Every timed run
starts with nothing dirty in the page cache (os.sync() first, untimed).
"""
import argparse
import os
import random
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "update"))
import patchset  # noqa: E402
from servers import Nginx  # noqa: E402


def timed(cmd, **kw):
    os.sync()
    t = time.monotonic()
    subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL, **kw)
    return time.monotonic() - t


def write_files(srv, names, size, seed):
    rng = random.Random(seed)
    for n in names:
        with open(os.path.join(srv, n), "wb") as f:
            f.write(rng.randbytes(size))


def remove_files(srv, names):
    for n in names:
        os.remove(os.path.join(srv, n))


def runs_of(reps, fns):
    """Each of `fns` run `reps` times, alternating; every time of each."""
    times = [[] for _ in fns]
    for _ in range(reps):
        for i, fn in enumerate(fns):
            times[i].append(fn())
    return times


def best_of(reps, fns):
    return [min(t) for t in runs_of(reps, fns)]


class Bench:
    def __init__(self, orv, work):
        self.orv = orv
        self.work = work
        self.out = os.path.join(work, "out")
        self.results = []

    key_line = ""  # publisher.pub of a signed set

    def orv_run(self, base, srv, names):
        """A manifest holds at most 8192 bytes and 512 files: the set goes in rounds
        of 500, one version each, one run of orv-patch per round."""
        inst = os.path.join(self.work, "inst")
        shutil.rmtree(inst, ignore_errors=True)
        patchset.make_installation(inst, base)
        if self.key_line:
            with open(os.path.join(inst, "publisher.pub"), "w") as f:
                f.write(self.key_line)
        t = 0.0
        for r in range(0, len(names), 500):
            with open(os.path.join(srv, "update1.htm"), "w") as f:
                f.write("10050\n" + "".join("%d %s\n" % (10095 + r // 500, n)
                                            for n in names[r:r + 500]))
            if self.key_line:
                subprocess.run([self.publish, "sign", "--key", self.key, srv], check=True,
                               stdout=subprocess.DEVNULL)
            t += timed([self.orv, "--dir", inst], stderr=subprocess.DEVNULL)
        return t

    def curl_run(self, base, names, parallel=0):
        """One curl process, the URLs in order over one kept-alive connection (or
        `parallel` at a time, over as many)."""
        shutil.rmtree(self.out, ignore_errors=True)
        os.makedirs(self.out)
        config = os.path.join(self.work, "curl.cfg")
        with open(config, "w") as f:
            for n in names:
                f.write('url = "%s%s"\noutput = "%s"\n' % (base, n, os.path.join(self.out, n)))
        if parallel:  # its progress meter ignores -s
            return timed(["curl", "-s", "-Z", "--parallel-max", str(parallel), "-K", config],
                         stderr=subprocess.DEVNULL)
        return timed(["curl", "-sS", "-K", config])

    def report(self, name, orv_t, curl_t, text, ok):
        self.results.append(ok)
        print("%-34s %8.2fs %8.2fs  %s  %s" % (name, orv_t, curl_t, text,
                                                "met" if ok else "MISSED"), flush=True)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("orv_patch")
    ap.add_argument("--publish", help="orv-publish, to run (a) signed as well")
    ap.add_argument("--reps", type=int, default=3)
    ap.add_argument("--big-mb", type=int, default=1024)
    args = ap.parse_args()
    work = tempfile.mkdtemp(prefix="orv-transfer-", dir=os.environ.get("TMPDIR", "/var/tmp"))
    b = Bench(os.path.abspath(args.orv_patch), work)
    print("load before: %s" % open("/proc/loadavg").read().strip(), flush=True)
    print("%-34s %9s %9s" % ("case", "orv-patch", "curl"), flush=True)
    try:
        srv = os.path.join(work, "srv")
        os.makedirs(srv)
        with Nginx(srv) as nginx:
            plain = "http://127.0.0.1:%d/" % nginx.port
            proxy = subprocess.Popen([sys.executable, os.path.join(HERE, "delayproxy.py"),
                                      str(nginx.port), "--delay", "0.05"],
                                     stdout=subprocess.PIPE, text=True)
            try:
                delayed = "http://127.0.0.1:%s/" % proxy.stdout.readline().strip()

                names = ["d%03d" % i for i in range(200)]
                write_files(srv, names, 32 * 1024, 1)
                o, c = best_of(args.reps, [lambda: b.orv_run(delayed, srv, names),
                                           lambda: b.curl_run(delayed, names)])
                b.report("(a) 200 x 32 KB, 50 ms each way", o, c,
                         "%.2f x curl, target <= 0.35" % (o / c), o <= 0.35 * c)
                if args.publish:
                    b.publish = os.path.abspath(args.publish)
                    b.key = os.path.join(work, "k")
                    subprocess.run([b.publish, "keygen", "--secret", b.key, "--public",
                                    b.key + ".pub"], check=True, stdout=subprocess.DEVNULL)
                    with open(b.key + ".pub") as f:
                        b.key_line = f.read()
                    o = best_of(args.reps, [lambda: b.orv_run(delayed, srv, names)])[0]
                    b.report("(a) signed", o, c, "%.2f x curl, target <= 0.35" % (o / c),
                             o <= 0.35 * c)
                    b.key_line = ""
                    os.remove(os.path.join(srv, "update1.sig"))
                remove_files(srv, names)
            finally:
                proxy.terminate()
                proxy.wait()

            names = ["s%04d" % i for i in range(2000)]
            write_files(srv, names, 4096, 2)
            o, c, c4 = best_of(args.reps, [lambda: b.orv_run(plain, srv, names),
                                           lambda: b.curl_run(plain, names),
                                           lambda: b.curl_run(plain, names, parallel=4)])
            b.report("(b) 2,000 x 4 KB, loopback", o, c,
                     "%.2f x curl, target <= 0.8" % (o / c), o <= 0.8 * c)
            # What parallel connections can gain on this machine at all.
            print("    curl, four at a time: %.2fs (%.2f x its one connection)" % (c4, c4 / c),
                  flush=True)
            remove_files(srv, names)

            rng = random.Random(3)
            block = rng.randbytes(1 << 20)
            with open(os.path.join(srv, "big.bin"), "wb") as f:
                for _ in range(args.big_mb):
                    f.write(block)
            ot, ct = runs_of(args.reps, [lambda: b.orv_run(plain, srv, ["big.bin"]),
                                         lambda: b.curl_run(plain, ["big.bin"])])
            o, c = min(ot), min(ct)
            b.report("(c) %d MB file, loopback" % args.big_mb, o, c,
                     "%.0f%% of curl's throughput (%.0f vs %.0f MB/s), target >= 95%%"
                     % (100 * c / o, args.big_mb / o, args.big_mb / c), c / o >= 0.95)
            # The best of each is compared; how far each strays shows what that is worth.
            print("    every run: orv-patch %s, curl %s" % (
                " ".join("%.2f" % t for t in ot), " ".join("%.2f" % t for t in ct)), flush=True)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    print("load after: %s" % open("/proc/loadavg").read().strip(), flush=True)
    sys.exit(0 if all(b.results) else 1)


if __name__ == "__main__":
    main()
