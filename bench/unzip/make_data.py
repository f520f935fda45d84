#!/usr/bin/env python3
"""Writes the benchmark's two trees, deterministically:
big/   about 300 MB of mixed compressible data in four large files
small/ 8000 small files in 80 directories
"""
import os
import random
import sys

root = sys.argv[1]
rng = random.Random(20240601)
MB = 1 << 20

WORDS = [("".join(rng.choice("abcdefghijklmnopqrstuvwxyz") for _ in range(rng.randint(2, 10))))
         for _ in range(5000)]


def text(size):
    out = []
    n = 0
    while n < size:
        line = " ".join(rng.choices(WORDS, k=rng.randint(4, 16))) + "\n"
        out.append(line)
        n += len(line)
    return "".join(out).encode()[:size]


def records(size):
    # Fixed-layout records with small counters and a few random fields: a game's
    # tables and meshes.
    out = bytearray()
    i = 0
    while len(out) < size:
        out += i.to_bytes(4, "little") + (i % 97).to_bytes(2, "little") + \
            rng.randbytes(3) + b"\x00" * 7 + (i * 3 % 65521).to_bytes(4, "little") + b"ORV\x01"
        i += 1
    return bytes(out[:size])


def mixed(size):
    # Textures: compressible stretches between incompressible ones.
    out = bytearray()
    while len(out) < size:
        out += rng.randbytes(rng.randint(4096, 65536))
        out += text(rng.randint(65536, 262144))
        out += bytes([rng.randrange(256)]) * rng.randint(1024, 32768)
    return bytes(out[:size])


def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)


def chunked(path, gen, total, chunk=8 * MB):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        left = total
        while left > 0:
            n = min(chunk, left)
            f.write(gen(n))
            left -= n


chunked(os.path.join(root, "big/Data/text.log"), text, 90 * MB)
chunked(os.path.join(root, "big/Data/tables.bin"), records, 80 * MB)
chunked(os.path.join(root, "big/Data/textures.pak"), mixed, 80 * MB)
chunked(os.path.join(root, "big/Data/level.map"), lambda n: records(n // 2) + text(n - n // 2),
        50 * MB)

for i in range(8000):
    d = os.path.join(root, "small/Data/part%02d" % (i % 80))
    size = rng.choice([64, 300, 900, 2000, 4000, 7000, 12000])
    data = text(size) if i % 3 else rng.randbytes(size // 4) + text(size - size // 4)
    write(os.path.join(d, "file%05d.txt" % i), data)
