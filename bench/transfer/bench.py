#!/usr/bin/env python3
"""Transfer benchmark: orv-patch's downloads against curl, every target in one run.

bench.py ORV_PATCH [--publish ORV_PUBLISH] [--reps N] [--big-mb M] [--cases abcd]

(a) 200 files of 32 KB through a proxy adding 50 ms each way: orv-patch vs one
    curl process fetching them all over one kept-alive connection; target <= 0.35 x
    (with --publish once more as a signed set: the list gives every size, so no HEAD
    precedes the downloads)
(b) 2,000 files of 4 KB on plain loopback, the same peer: a signed set (needs
    --publish) target <= 1.0 x and at most 20 system calls a file; an unsigned set,
    HEADs included, target <= 1.3 x. System calls a file are counted by
    syscalls.py: two runs under `strace -f -c`, 500 files and 20, the difference
    divided by 480 (the process start, the manifest, the list, Config.bin and the
    final sync cost the same in both and drop out)
(c) one file of --big-mb MB (1024) on plain loopback: wall time <= 1.1 x `curl -o F`
    then `sync F` (the same durable result), and user+system CPU <= 1.0 x that of
    `curl -o F` plus `openssl dgst -sha256 F` (orv-patch hashes what it installs)
(d) the same file at a 100 MB/s line (nginx limit_rate 100m): wall <= 1.05 x `curl -o`
Each side runs --reps times in alternation; the best time counts, and every run is
printed. Every timed run starts with nothing dirty in the page cache (os.sync()
first, untimed). Exits non-zero when a target is missed.
"""
import argparse
import os
import random
import resource
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "update"))
import patchset  # noqa: E402
import syscalls  # noqa: E402
from servers import Nginx  # noqa: E402


def children_cpu():
    r = resource.getrusage(resource.RUSAGE_CHILDREN)
    return r.ru_utime + r.ru_stime


def timed(cmd, cpu=None, **kw):
    """Wall time of `cmd`; its user+system CPU is added to cpu[0] when given."""
    os.sync()
    c = children_cpu()
    t = time.monotonic()
    subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL, **kw)
    wall = time.monotonic() - t
    if cpu is not None:
        cpu[0] += children_cpu() - c
    return wall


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


def every(times):
    return " ".join("%.2f" % t for t in times)


class Bench:
    def __init__(self, orv, publish, work):
        self.orv = orv
        self.publish = publish
        self.work = work
        self.out = os.path.join(work, "out")
        self.results = []
        self.key_line = ""  # publisher.pub of a signed set
        if publish:
            self.key = os.path.join(work, "k")
            subprocess.run([publish, "keygen", "--secret", self.key, "--public",
                            self.key + ".pub"], check=True, stdout=subprocess.DEVNULL)
            with open(self.key + ".pub") as f:
                self.signed_key_line = f.read()

    def signed(self, on):
        self.key_line = self.signed_key_line if on else ""

    def orv_run(self, base, srv, names, cpu=None):
        """A manifest holds at most 8192 bytes and 512 files: the set goes in rounds
        of 500, one version each, one run of orv-patch per round."""
        inst = os.path.join(self.work, "inst")
        shutil.rmtree(inst, ignore_errors=True)
        patchset.make_installation(inst, base)
        if self.key_line:
            with open(os.path.join(inst, "publisher.pub"), "w") as f:
                f.write(self.key_line)
        sig = os.path.join(srv, "update1.sig")
        t = 0.0
        for r in range(0, len(names), 500):
            with open(os.path.join(srv, "update1.htm"), "w") as f:
                f.write("10050\n" + "".join("%d %s\n" % (10095 + r // 500, n)
                                            for n in names[r:r + 500]))
            if self.key_line:
                subprocess.run([self.publish, "sign", "--key", self.key, srv], check=True,
                               stdout=subprocess.DEVNULL)
            elif os.path.exists(sig):
                os.remove(sig)
            t += timed([self.orv, "--dir", inst], cpu, stderr=subprocess.DEVNULL)
        return t

    def curl_run(self, base, names, parallel=0, then=None, cpu=None):
        """One curl process, the URLs in order over one kept-alive connection (or
        `parallel` at a time, over as many); `then`, a command run on the files
        afterwards inside the timing."""
        shutil.rmtree(self.out, ignore_errors=True)
        os.makedirs(self.out)
        config = os.path.join(self.work, "curl.cfg")
        with open(config, "w") as f:
            for n in names:
                f.write('url = "%s%s"\noutput = "%s"\n' % (base, n, os.path.join(self.out, n)))
        if parallel:  # its progress meter ignores -s
            cmd = ["curl", "-s", "-Z", "--parallel-max", str(parallel), "-K", config]
        else:
            cmd = ["curl", "-sS", "-K", config]
        if then:
            files = " ".join("'%s'" % os.path.join(self.out, n) for n in names)
            cmd = ["sh", "-c", "%s && %s %s" % (" ".join("'%s'" % c for c in cmd), then, files)]
        return timed(cmd, cpu, stderr=subprocess.DEVNULL)

    def report(self, name, orv_t, curl_t, text, ok):
        self.results.append(ok)
        print("%-38s %8.2fs %8.2fs  %s  %s" % (name, orv_t, curl_t, text,
                                                "met" if ok else "MISSED"), flush=True)

    def note(self, text):
        print("    " + text, flush=True)


def case_a(b, srv, delayed, reps):
    names = ["d%03d" % i for i in range(200)]
    write_files(srv, names, 32 * 1024, 1)
    b.signed(False)
    ot, ct = runs_of(reps, [lambda: b.orv_run(delayed, srv, names),
                            lambda: b.curl_run(delayed, names)])
    o, c = min(ot), min(ct)
    b.report("(a) 200 x 32 KB, 50 ms each way", o, c,
             "%.2f x curl, target <= 0.35" % (o / c), o <= 0.35 * c)
    b.note("every run: orv-patch %s, curl %s" % (every(ot), every(ct)))
    if b.publish:
        b.signed(True)
        st = runs_of(reps, [lambda: b.orv_run(delayed, srv, names)])[0]
        b.report("(a) signed", min(st), c, "%.2f x curl, target <= 0.35" % (min(st) / c),
                 min(st) <= 0.35 * c)
        b.note("every run: orv-patch %s" % every(st))
        b.signed(False)
    remove_files(srv, names)


def case_b(b, srv, plain, reps, args):
    names = ["s%04d" % i for i in range(2000)]
    write_files(srv, names, 4096, 2)
    fns = [lambda: b.curl_run(plain, names), lambda: b.curl_run(plain, names, parallel=4),
           lambda: (b.signed(False), b.orv_run(plain, srv, names))[1]]
    if b.publish:
        fns.append(lambda: (b.signed(True), b.orv_run(plain, srv, names))[1])
    times = runs_of(reps, fns)
    b.signed(False)
    c, c4, u = min(times[0]), min(times[1]), min(times[2])
    if b.publish:
        s = min(times[3])
        b.report("(b) 2,000 x 4 KB, signed set", s, c,
                 "%.2f x curl, target <= 1.0" % (s / c), s <= 1.0 * c)
        b.note("every run: orv-patch %s" % every(times[3]))
    b.report("(b) 2,000 x 4 KB, unsigned set", u, c,
             "%.2f x curl, target <= 1.3" % (u / c), u <= 1.3 * c)
    b.note("every run: orv-patch %s, curl %s" % (every(times[2]), every(times[0])))
    # What parallel connections can gain on this machine at all.
    b.note("curl, four at a time: %.2fs (%.2f x its one connection); every run %s"
           % (c4, c4 / c, every(times[1])))
    remove_files(srv, names)
    if args.no_strace:
        return
    variants = [("signed", b.publish)] if b.publish else []
    variants.append(("unsigned", None))
    for label, publish in variants:
        calls, total = syscalls.per_file(b.orv, publish)
        ok = total <= 20 if publish else True
        if publish:
            b.results.append(ok)
        print("(b) system calls a file, %-9s %6.1f  %s" % (
            label, total, ("target <= 20  " + ("met" if ok else "MISSED")) if publish else
            "(no target)"), flush=True)
        b.note(", ".join("%s %.1f" % (k, v) for k, v in
                         sorted(calls.items(), key=lambda kv: -kv[1]) if v >= 0.05))


def big_file(srv, mb):
    rng = random.Random(3)
    block = rng.randbytes(1 << 20)
    path = os.path.join(srv, "big.bin")
    with open(path, "wb") as f:
        for _ in range(mb):
            f.write(block)
    return path


def case_c(b, srv, plain, reps, mb):
    big_file(srv, mb)
    out = os.path.join(b.out, "big.bin")
    ocpu, ccpu = [0.0], [0.0]
    b.signed(False)

    def curl_cpu():  # curl's own download and a hash of what it wrote, CPU only
        b.curl_run(plain, ["big.bin"], cpu=ccpu)
        timed(["openssl", "dgst", "-sha256", out], ccpu)
        return 0.0

    ot, ct, _ = runs_of(reps, [lambda: b.orv_run(plain, srv, ["big.bin"], cpu=ocpu),
                               lambda: b.curl_run(plain, ["big.bin"], then="sync"),
                               curl_cpu])
    o, c = min(ot), min(ct)
    b.report("(c) %d MB file, loopback" % mb, o, c,
             "%.2f x curl -o + sync, target <= 1.1" % (o / c), o <= 1.1 * c)
    b.note("every run: orv-patch %s, curl + sync %s" % (every(ot), every(ct)))
    oc, cc = ocpu[0] / reps, ccpu[0] / reps
    b.report("(c) CPU, user + system", oc, cc,
             "%.2f x curl + openssl dgst -sha256, target <= 1.0" % (oc / cc), oc <= cc)


def case_d(b, work, reps, mb):
    srv = os.path.join(work, "srv-line")
    os.makedirs(srv, exist_ok=True)
    big_file(srv, mb)
    b.signed(False)
    with Nginx(srv, limit_rate="100m") as nginx:
        line = "http://127.0.0.1:%d/" % nginx.port
        ot, ct = runs_of(reps, [lambda: b.orv_run(line, srv, ["big.bin"]),
                                lambda: b.curl_run(line, ["big.bin"])])
    o, c = min(ot), min(ct)
    b.report("(d) %d MB file, 100 MB/s line" % mb, o, c,
             "%.2f x curl -o, target <= 1.05" % (o / c), o <= 1.05 * c)
    b.note("every run: orv-patch %s, curl %s" % (every(ot), every(ct)))
    shutil.rmtree(srv, ignore_errors=True)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("orv_patch")
    ap.add_argument("--publish", help="orv-publish, to run the signed sets as well")
    ap.add_argument("--reps", type=int, default=3)
    ap.add_argument("--big-mb", type=int, default=1024)
    ap.add_argument("--cases", default="abcd")
    ap.add_argument("--no-strace", action="store_true", help="(b) without counting calls")
    args = ap.parse_args()
    work = tempfile.mkdtemp(prefix="orv-transfer-", dir=os.environ.get("TMPDIR", "/var/tmp"))
    b = Bench(os.path.abspath(args.orv_patch),
              os.path.abspath(args.publish) if args.publish else None, work)
    print("load before: %s" % open("/proc/loadavg").read().strip(), flush=True)
    print("%-38s %9s %9s" % ("case", "orv-patch", "peer"), flush=True)
    try:
        srv = os.path.join(work, "srv")
        os.makedirs(srv)
        with Nginx(srv) as nginx:
            plain = "http://127.0.0.1:%d/" % nginx.port
            if "a" in args.cases:
                proxy = subprocess.Popen([sys.executable, os.path.join(HERE, "delayproxy.py"),
                                          str(nginx.port), "--delay", "0.05"],
                                         stdout=subprocess.PIPE, text=True)
                try:
                    delayed = "http://127.0.0.1:%s/" % proxy.stdout.readline().strip()
                    case_a(b, srv, delayed, args.reps)
                finally:
                    proxy.terminate()
                    proxy.wait()
            if "b" in args.cases:
                case_b(b, srv, plain, args.reps, args)
            if "c" in args.cases:
                case_c(b, srv, plain, args.reps, args.big_mb)
        if "d" in args.cases:
            case_d(b, work, args.reps, args.big_mb)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    print("load after: %s" % open("/proc/loadavg").read().strip(), flush=True)
    sys.exit(0 if all(b.results) else 1)


if __name__ == "__main__":
    main()
