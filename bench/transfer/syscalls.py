#!/usr/bin/env python3
"""System calls per small file: what one more file costs orv-patch in its steady state.

syscalls.py ORV_PATCH [--publish ORV_PUBLISH] [--files N] [--few M] [--size BYTES]

Two runs of orv-patch under `strace -f -c` (every thread), one fetching --files
files (default 500) and one fetching --few (default 20), each into a fresh
installation from the same nginx. What the process start, the manifest, the list,
the Config.bin writes and the final sync cost is the same in both runs, so the
difference of the two counts divided by the difference of the file counts is the
cost of one file, by call. With --publish the set is signed (update1.sig beside the
manifest, the key trusted); otherwise the space check's HEADs are counted too.
"""
import argparse
import collections
import os
import random
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "update"))
import patchset  # noqa: E402
from servers import Nginx  # noqa: E402


def strace_counts(path):
    """{call: count} from the table `strace -c` writes."""
    counts = {}
    with open(path) as f:
        for line in f:
            parts = line.split()
            # % time, seconds, usecs/call, calls, [errors], syscall
            if len(parts) >= 5 and parts[0][0].isdigit() and parts[-1] != "total":
                try:
                    counts[parts[-1]] = int(parts[3])
                except ValueError:
                    pass
    return counts


class Counter:
    def __init__(self, orv, publish, work):
        self.orv = orv
        self.publish = publish
        self.work = work
        self.srv = os.path.join(work, "srv")
        os.makedirs(self.srv)
        self.key_line = ""
        if publish:
            self.key = os.path.join(work, "k")
            subprocess.run([publish, "keygen", "--secret", self.key, "--public",
                            self.key + ".pub"], check=True, stdout=subprocess.DEVNULL)
            with open(self.key + ".pub") as f:
                self.key_line = f.read()

    def count(self, base, names):
        with open(os.path.join(self.srv, "update1.htm"), "w") as f:
            f.write("10050\n" + "".join("10095 %s\n" % n for n in names))
        if self.publish:
            subprocess.run([self.publish, "sign", "--key", self.key, self.srv], check=True,
                           stdout=subprocess.DEVNULL)
        inst = os.path.join(self.work, "inst")
        shutil.rmtree(inst, ignore_errors=True)
        patchset.make_installation(inst, base)
        if self.key_line:
            with open(os.path.join(inst, "publisher.pub"), "w") as f:
                f.write(self.key_line)
        out = os.path.join(self.work, "strace.txt")
        subprocess.run(["strace", "-f", "-c", "-o", out, self.orv, "--dir", inst], check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        return strace_counts(out)


def per_file(orv, publish=None, files=500, few=20, size=4096, nginx=None):
    """{call: calls per file} and the total per file."""
    work = tempfile.mkdtemp(prefix="orv-syscalls-", dir=os.environ.get("TMPDIR", "/var/tmp"))
    try:
        c = Counter(orv, publish, work)
        names = ["s%04d" % i for i in range(files)]
        rng = random.Random(7)
        for n in names:
            with open(os.path.join(c.srv, n), "wb") as f:
                f.write(rng.randbytes(size))
        with Nginx(c.srv) as srv:
            base = "http://127.0.0.1:%d/" % srv.port
            small = c.count(base, names[:few])
            large = c.count(base, names)
        calls = {k: (large.get(k, 0) - small.get(k, 0)) / (files - few)
                 for k in set(large) | set(small)}
        return calls, sum(calls.values())
    finally:
        shutil.rmtree(work, ignore_errors=True)


def show(title, calls, total, top=12):
    print("%s: %.1f system calls per file" % (title, total), flush=True)
    for name, n in sorted(calls.items(), key=lambda kv: -kv[1])[:top]:
        if abs(n) >= 0.05:
            print("    %-18s %6.2f" % (name, n), flush=True)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("orv_patch")
    ap.add_argument("--publish")
    ap.add_argument("--files", type=int, default=500)
    ap.add_argument("--few", type=int, default=20)
    ap.add_argument("--size", type=int, default=4096)
    args = ap.parse_args()
    calls, total = per_file(os.path.abspath(args.orv_patch),
                            os.path.abspath(args.publish) if args.publish else None,
                            args.files, args.few, args.size)
    show("signed set" if args.publish else "unsigned set", calls, total, top=40)


if __name__ == "__main__":
    main()
