#!/usr/bin/env python3
"""One run of the launcher updating a large file through its delta and through the
archive: a signed set whose version 10095 ships data/big.bin (BIG MB, 2% of its
64 KB blocks changed and 70 KB inserted) zipped, served by nginx twice, once as
signed (what a launcher without a usable delta sees) and once after `orv-publish
delta` from the installation at 10094. orv-patch updates a copy of that
installation from each; prints the bytes nginx sent and the wall time of each, and
`orv-publish delta`'s wall time and peak memory (/usr/bin/time -v).

update_bench.py ORV_PATCH ORV_PUBLISH [--big-mb N] [--work DIR]
"""
import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "delta"))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "update"))
import deltaset  # noqa: E402
import patchset  # noqa: E402
from servers import Nginx  # noqa: E402


def time_v(path, field):
    with open(path) as f:
        for line in f:
            if field in line:
                return line.rsplit(": ", 1)[1].strip()
    return "?"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("orv_patch")
    ap.add_argument("orv_publish")
    ap.add_argument("--big-mb", type=int, default=100)
    ap.add_argument("--work")
    args = ap.parse_args()
    work = tempfile.mkdtemp(prefix="orv-delta-bench-", dir=args.work)
    try:
        served = os.path.join(work, "served")
        os.makedirs(os.path.join(served, "delta"))
        timing = os.path.join(work, "publish-time.txt")
        with Nginx(served) as nginx:
            url = "http://127.0.0.1:%d/" % nginx.port
            t0 = time.monotonic()
            expected, patch = deltaset.make_set(
                os.path.join(served, "delta"), args.orv_publish, url + "delta/", args.big_mb,
                extras=False, unpatched=os.path.join(served, "full", "srv"),
                publish_prefix=["/usr/bin/time", "-v", "-o", timing])
            made = time.monotonic() - t0
            # make_set put the set in served/delta/srv and the installation beside it.
            srv = os.path.join(served, "delta", "srv")
            base = os.path.join(served, "delta", "base")
            results = {}
            for how, prefix in (("archive", "full/srv/"), ("delta", "delta/srv/")):
                inst = os.path.join(work, "inst-" + how)
                shutil.copytree(base, inst)
                patchset.make_installation(inst, url + prefix)  # rewrites Settings.txt, Config.bin
                subprocess.run(["sync"], check=True)
                before = len(nginx.transfers())
                t0 = time.monotonic()
                run = subprocess.run([args.orv_patch, "--dir", inst], capture_output=True)
                seconds = time.monotonic() - t0
                if run.returncode != 0:
                    sys.exit("orv-patch (%s) failed: %s" % (how, run.stderr.decode()))
                got = {r: d for r, d in patchset.read_tree(inst).items()
                       if not r.startswith(("orv-launcher", "publisher.pub", ".orv-"))}
                if got != expected:
                    wrong = sorted(r for r in set(got) | set(expected)
                                   if got.get(r) != expected.get(r))
                    sys.exit("orv-patch (%s): the tree is not the published one: %r\n%s"
                             % (how, wrong, open(os.path.join(inst, "orv-launcher.log")).read()))
                sent = nginx.transfers()[before:]
                results[how] = (sum(n for _, _, n in sent), seconds, [r for r, _, _ in sent])
            size = len(expected["data/big.bin"])
            zipped = os.path.getsize(os.path.join(srv, "data_big.zip"))
            print("file data/big.bin     %d bytes, zipped %d, patch %s %d bytes"
                  % (size, zipped, patch, os.path.getsize(os.path.join(srv, patch))))
            for how in ("archive", "delta"):
                sent, seconds, requests = results[how]
                print("update via %-7s    %d bytes sent, %.2f s  (%s)"
                      % (how, sent, seconds, ", ".join(r.split()[1] for r in requests)))
            print("orv-publish delta     %s wall, peak RSS %d MB"
                  % (time_v(timing, "Elapsed (wall clock)"),
                     int(time_v(timing, "Maximum resident set size")) // 1024))
            print("(set made in %.1f s)" % made)
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
