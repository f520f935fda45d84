#!/usr/bin/env python3
"""What a repair sends, against nginx on loopback (its access log counts the body
bytes of every response): the repair by the block and by the entry against the
whole-file repair, the same damage repaired from a server that ignores Range
(nginx's max_ranges 0). Every repaired file is compared byte for byte with the
published one.

    bench.py ORV_PATCH ORV_PUBLISH [--plain-mb 100] [--zip-mb 200] [--reps 1]
             [--rate RATE]

The set: a plain file of --plain-mb MB (block hashes of 1 MiB, the shipped
defaults) and an archive of --zip-mb stored entries of 1 MB each, signed with
orv-publish sign. Cases: 4 bytes changed in the plain file, 3 scattered damaged
blocks of it, one damaged entry of the archive. Targets (with ranges): at most
1.1 MiB, 3.3 MiB and 1.5 MB sent, block file and directory included. Exits
non-zero when one is missed or a file is not the published one. --rate caps
each of nginx's connections (its limit_rate, "20m"), as a player's line would.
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

MIB = 1 << 20


def write_set(srv, plain_mb, zip_mb):
    rng = random.Random(25)
    with open(os.path.join(srv, "data_world.pak"), "wb") as f:
        for _ in range(plain_mb):
            f.write(rng.randbytes(MIB))
    entries = {}
    with zipfile.ZipFile(os.path.join(srv, "data_pack.zip"), "w") as z:
        for i in range(zip_mb):
            name = "pack/e%04d.bin" % i
            data = rng.randbytes(1000000)
            info = zipfile.ZipInfo(name, date_time=(2020, 1, 1, 0, 0, 0))
            info.compress_type = zipfile.ZIP_STORED
            z.writestr(info, data)
            entries[name] = data
    with open(os.path.join(srv, "update1.htm"), "w") as f:
        f.write("10050\n10095 data_world.pak\n10095 data_pack.zip\n")
    return entries


def flip(path, offsets):
    with open(path, "r+b") as f:
        for at in offsets:
            f.seek(at)
            b = f.read(1)
            f.seek(at)
            f.write(bytes([b[0] ^ 0x5A]))


def repair(orv_patch, inst, nginx):
    """orv-patch --repair: the body bytes nginx sent for patch files (the list
    left out), the number of those requests, and the wall time."""
    before = len(nginx.transfers())
    t = time.monotonic()
    r = subprocess.run([orv_patch, "--dir", inst, "--repair"], capture_output=True, text=True)
    elapsed = time.monotonic() - t
    if r.returncode != 0:
        sys.exit("orv-patch --repair failed:\n" + r.stdout + r.stderr)
    time.sleep(0.3)  # nginx logs a request once its connection is done with it
    sent = [s for s in nginx.transfers()[before:] if "/update1." not in s[0]]
    return sum(s[2] for s in sent), len(sent), elapsed


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("orv_patch")
    ap.add_argument("orv_publish")
    ap.add_argument("--plain-mb", type=int, default=100)
    ap.add_argument("--zip-mb", type=int, default=200)
    ap.add_argument("--reps", type=int, default=1)
    ap.add_argument("--rate", default=None)
    args = ap.parse_args()
    work = tempfile.mkdtemp(prefix="orv-bench-repair-", dir=os.environ.get("TMPDIR", "/var/tmp"))
    try:
        srv = os.path.join(work, "srv")
        os.makedirs(srv)
        entries = write_set(srv, args.plain_mb, args.zip_mb)
        keys = os.path.join(work, "keys")
        os.makedirs(keys)
        subprocess.run([args.orv_publish, "keygen", "--secret", keys + "/k", "--public",
                        keys + "/k.pub"], check=True, stdout=subprocess.DEVNULL)
        subprocess.run([args.orv_publish, "sign", "--key", keys + "/k", srv], check=True,
                       stdout=subprocess.DEVNULL)
        with open(keys + "/k.pub") as f:
            key_line = f.read()
        with open(os.path.join(srv, "data_world.pak"), "rb") as f:
            world = f.read()
        ranged = Nginx(srv, limit_rate=args.rate).start()
        whole = Nginx(srv, limit_rate=args.rate, ranges=False).start()
        try:
            insts = {}
            for label, server in (("ranges", ranged), ("whole", whole)):
                inst = os.path.join(work, "inst-" + label)
                patchset.make_installation(inst, "http://127.0.0.1:%d/" % server.port)
                with open(os.path.join(inst, "publisher.pub"), "w") as f:
                    f.write(key_line)
                subprocess.run([args.orv_patch, "--dir", inst], check=True,
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                insts[label] = (inst, server)

            pak = "data/world.pak"
            entry = "pack/e%04d.bin" % (args.zip_mb // 3)
            cases = [
                ("4 bytes changed in the %d MB plain file" % args.plain_mb,
                 lambda inst: flip(os.path.join(inst, pak), [50 * MIB + k for k in range(4)]),
                 1.1 * MIB),
                ("3 scattered damaged blocks of it",
                 lambda inst: flip(os.path.join(inst, pak), [3 * MIB + 7, 40 * MIB, 97 * MIB + 5]),
                 3.3 * MIB),
                ("one damaged 1 MB entry of the %d MB archive" % args.zip_mb,
                 lambda inst: flip(os.path.join(inst, entry), [123456]), 1.5e6),
            ]
            print("load average %.2f at the start; nginx limit_rate %s" %
                  (os.getloadavg()[0], args.rate or "none"))
            print("| damage | by the part: sent | requests | time | whole file: sent | "
                  "requests | time |")
            print("| --- | ---: | ---: | ---: | ---: | ---: | ---: |")
            missed = []
            for name, damage, limit in cases:
                row = {}
                for label in ("ranges", "whole"):
                    inst, server = insts[label]
                    best = None
                    for _ in range(args.reps):
                        damage(inst)
                        got = repair(args.orv_patch, inst, server)
                        best = got if best is None or got[2] < best[2] else best
                        with open(os.path.join(inst, pak), "rb") as f:
                            if f.read() != world:
                                missed.append("%s: %s is not the published file" % (label, pak))
                        with open(os.path.join(inst, entry), "rb") as f:
                            if f.read() != entries[entry]:
                                missed.append("%s: %s is not the published file" % (label, entry))
                    row[label] = best
                r, w = row["ranges"], row["whole"]
                print("| %s | %.2f MiB | %d | %.2f s | %.2f MiB | %d | %.2f s |" % (
                    name, r[0] / MIB, r[1], r[2], w[0] / MIB, w[1], w[2]), flush=True)
                if r[0] > limit:
                    missed.append("%s: %d bytes sent, at most %d" % (name, r[0], limit))
            print("load average %.2f at the end" % os.getloadavg()[0])
            if missed:
                sys.exit("missed: " + "; ".join(missed))
        finally:
            ranged.stop()
            whole.stop()
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
