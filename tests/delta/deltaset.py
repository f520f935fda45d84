#!/usr/bin/env python3
"""A signed patch set with delta patches, for the delta end-to-end test and the
delta benchmark: an installation at 10094 and a served folder whose later versions
change its large files a little, published with `orv-publish sign` and
`orv-publish delta` (the installation as the delta's base tree).

The set installs
  data/big.bin     (BIG bytes)  from data_big.zip, which holds nothing else
  data/mix/a.bin   (5 MB)       from data_mix.zip, beside a new small note
  data/plain.bin   (5 MB)       as the plain file data_plain.bin
each 2% of its 64 KB blocks changed and 70 KB inserted after its first third
(or, for the benchmark, data_big.zip alone).
"""
import os
import random
import shutil
import subprocess
import sys
import zipfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "update"))
import patchset  # noqa: E402

MB = 1 << 20
BLOCK = 64 * 1024
TARGET = 10096


class Data:
    """Game-like bytes of a fixed seed: 4 KB pieces, half incompressible, half text of
    a small vocabulary (zipped to about 70%)."""

    def __init__(self, seed):
        self.rng = random.Random(seed)
        words = ["".join(self.rng.choice("abcdefghijklmnopqrstuvwxyz")
                         for _ in range(self.rng.randint(2, 10))) for _ in range(400)]
        self.pool = " ".join(self.rng.choices(words, k=200000)).encode()

    def bytes(self, size):
        out = bytearray()
        while len(out) < size:
            if self.rng.random() < 0.5:
                out += self.rng.randbytes(4096)
            else:
                at = self.rng.randrange(len(self.pool) - 4096)
                out += self.pool[at:at + 4096]
        return bytes(out[:size])

    def edited(self, old):
        """2% of the 64 KB blocks replaced, 70 KB inserted after the first third."""
        new = bytearray(old)
        blocks = len(old) // BLOCK
        for b in self.rng.sample(range(blocks), max(1, blocks * 2 // 100)):
            new[b * BLOCK:(b + 1) * BLOCK] = self.bytes(BLOCK)
        third = len(new) // 3
        new[third:third] = self.bytes(70 * 1000)
        return bytes(new)


def write_zip(path, entries):
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED, compresslevel=1) as z:
        for name, data in entries:
            z.writestr(zipfile.ZipInfo(name, date_time=(2020, 1, 1, 0, 0, 0)), data,
                       compress_type=zipfile.ZIP_DEFLATED, compresslevel=1)


def run(argv):
    done = subprocess.run(argv, capture_output=True)
    if done.returncode != 0:
        raise RuntimeError("%s failed: %s" % (argv[:2], done.stderr.decode(errors="replace")))
    return done


def make_set(work, orv_publish, base_url, big_mb, extras=True, unpatched=None,
             publish_prefix=()):
    """Writes work/srv (served), work/base (the installation, trusting the set's key)
    and work/keys. Without `extras` the set is data_big.zip alone. `unpatched`: a
    folder that receives the signed set as it is before `orv-publish delta` (what
    launchers fetch without deltas); `publish_prefix` goes before that command
    (a timer). Returns (expected tree of an updated installation, the served patch
    of data/big.bin)."""
    data = Data(20260116)
    srv, base = os.path.join(work, "srv"), os.path.join(work, "base")
    os.makedirs(srv, exist_ok=True)
    paths = ("data/big.bin", "data/mix/a.bin", "data/plain.bin") if extras else ("data/big.bin",)
    old = {path: data.bytes((big_mb if path == "data/big.bin" else 5) * MB) for path in paths}
    old["keep.txt"] = b"not part of any patch\r\n"
    new = {path: data.edited(old[path]) for path in paths}
    patchset.make_installation(base, base_url, old)
    write_zip(os.path.join(srv, "data_big.zip"), [("data_big.bin", new["data/big.bin"])])
    manifest = "10050\n10095 data_big.zip\n"
    if extras:
        new["data/mix/note.txt"] = b"new in 10095\r\n"
        write_zip(os.path.join(srv, "data_mix.zip"),
                  [("data_mix_a.bin", new["data/mix/a.bin"]),
                   ("data_mix_note.txt", new["data/mix/note.txt"])])
        with open(os.path.join(srv, "data_plain.bin"), "wb") as f:
            f.write(new["data/plain.bin"])
        manifest += "10095 data_mix.zip\n%d data_plain.bin\n" % TARGET
    else:
        manifest += "%d\n" % TARGET
    with open(os.path.join(srv, "update1.htm"), "w", newline="\n") as f:
        f.write(manifest)

    keys = os.path.join(work, "keys")
    os.makedirs(keys)
    secret, public = os.path.join(keys, "k.sec"), os.path.join(keys, "k.pub")
    run([orv_publish, "keygen", "--secret", secret, "--public", public])
    run([orv_publish, "sign", "--key", secret, srv])
    if unpatched:
        shutil.copytree(srv, unpatched)
    run(list(publish_prefix) + [orv_publish, "delta", "--key", secret, "--base", base, srv])
    with open(public, "rb") as f, open(os.path.join(base, "publisher.pub"), "wb") as out:
        out.write(f.read())

    patches = sorted(n for n in os.listdir(srv) if n.endswith(".zst"))
    big_patch = [n for n in patches if n.startswith("data_big")]
    if len(patches) != len(paths) or len(big_patch) != 1:
        raise RuntimeError("orv-publish delta made %r" % patches)
    return dict(old, **new), big_patch[0]
