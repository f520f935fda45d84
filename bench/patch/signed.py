#!/usr/bin/env python3
"""What checking a signed set costs: orv-patch on cases (a) and (c) of bench.py,
the same set served unsigned (no key trusted) and signed (update1.sig beside the
manifest, the key in publisher.pub, every byte hashed with SHA-256 as it streams).

signed.py ORV_PATCH ORV_PUBLISH [--reps N] [--big-mb M] [--zip-mb M]

Both variants run in alternation, best of --reps; wall time and the CPU time
(user + system) of orv-patch are reported. Target: the signed run within 5% of
the unsigned one's wall time.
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
import zipfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "update"))
sys.path.insert(0, HERE)
import patchset  # noqa: E402
from bench import mixed, write_manifest  # noqa: E402
from servers import Nginx  # noqa: E402


def run(orv_patch, inst, base, key_line):
    shutil.rmtree(inst, ignore_errors=True)
    patchset.make_installation(inst, base)
    if key_line:
        with open(os.path.join(inst, "publisher.pub"), "w") as f:
            f.write(key_line)
    os.sync()
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    t = time.monotonic()
    subprocess.run([orv_patch, "--dir", inst], check=True, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL)
    wall = time.monotonic() - t
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    cpu = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
    return wall, cpu


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("orv_patch")
    ap.add_argument("orv_publish")
    ap.add_argument("--reps", type=int, default=3)
    ap.add_argument("--big-mb", type=int, default=1024)
    ap.add_argument("--zip-mb", type=int, default=300)
    args = ap.parse_args()
    work = tempfile.mkdtemp(prefix="orv-bench-signed-", dir=os.environ.get("TMPDIR", "/var/tmp"))
    ok = True
    try:
        keys = os.path.join(work, "keys")
        os.makedirs(keys)
        subprocess.run([args.orv_publish, "keygen", "--secret", keys + "/k", "--public",
                        keys + "/k.pub"], check=True, stdout=subprocess.DEVNULL)
        with open(keys + "/k.pub") as f:
            key_line = f.read()
        inst = os.path.join(work, "inst")
        print("%-22s %12s %12s %12s %12s  %s" % ("case", "unsigned", "signed", "cpu unsigned",
                                                 "cpu signed", "result"), flush=True)
        for case in ("a", "c"):
            srv = os.path.join(work, "srv-" + case)
            os.makedirs(srv)
            if case == "a":
                block = random.Random(1).randbytes(1 << 20)
                with open(os.path.join(srv, "big.bin"), "wb") as f:
                    for _ in range(args.big_mb):
                        f.write(block)
                write_manifest(srv, ["big.bin"])
                name = "(a) %d MB file" % args.big_mb
            else:
                rng = random.Random(3)
                zips = []
                for z in range(max(1, args.zip_mb // 30)):
                    zname = "data_pack%02d.zip" % z
                    with zipfile.ZipFile(os.path.join(srv, zname), "w", zipfile.ZIP_DEFLATED) as zf:
                        for e in range(6):
                            zf.writestr("pack%02d_entry%d.dat" % (z, e), mixed(rng, 5 << 20))
                    zips.append(zname)
                write_manifest(srv, zips)
                name = "(c) %d archives" % len(zips)
            # One folder, two manifests' worth of trust: the list is only read
            # by a launcher that trusts a key, so the unsigned run ignores it.
            subprocess.run([args.orv_publish, "sign", "--key", keys + "/k", srv], check=True,
                           stdout=subprocess.DEVNULL)
            with Nginx(srv) as nginx:
                base = "http://127.0.0.1:%d/" % nginx.port
                best = {False: (1e9, 1e9), True: (1e9, 1e9)}
                for _ in range(args.reps):
                    for signed in (False, True):
                        wall, cpu = run(args.orv_patch, inst, base, key_line if signed else "")
                        best[signed] = (min(best[signed][0], wall), min(best[signed][1], cpu))
            (uw, uc), (sw, sc) = best[False], best[True]
            met = sw <= 1.05 * uw
            ok = ok and met
            print("%-22s %11.2fs %11.2fs %11.2fs %11.2fs  +%.1f%% wall, +%.1f%% cpu, target <= 5%%: %s"
                  % (name, uw, sw, uc, sc, 100 * (sw / uw - 1), 100 * (sc / uc - 1),
                     "met" if met else "MISSED"), flush=True)
            shutil.rmtree(srv)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    sys.exit(0 if ok else 1)


if __name__ == "__main__":
    main()
