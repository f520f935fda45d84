#!/usr/bin/env python3
"""Writes the delta benchmark's two versions of one 100 MB data file, deterministically:
OLD: mixed data, half incompressible (as textures and sounds are) and half text of a
     small vocabulary, so that it zips to about 70% of its size (as in the field notes);
NEW: OLD with 2% of its 64 KB blocks replaced by fresh bytes and 70 KB inserted
after its first third (a typical patch to a game's data file).
    make_data.py OLD NEW
"""
import random
import sys

MB = 1 << 20
BLOCK = 64 * 1024
rng = random.Random(20260115)
WORDS = ["".join(rng.choice("abcdefghijklmnopqrstuvwxyz") for _ in range(rng.randint(2, 10)))
         for _ in range(400)]
POOL = " ".join(rng.choices(WORDS, k=400000)).encode()


def piece(size):
    # 4 KB at a time: incompressible or words cut from a large text pool.
    out = bytearray()
    while len(out) < size:
        if rng.random() < 0.5:
            out += rng.randbytes(4096)
        else:
            at = rng.randrange(len(POOL) - 4096)
            out += POOL[at:at + 4096]
    return bytes(out[:size])


def main():
    old_path, new_path = sys.argv[1], sys.argv[2]
    old = piece(100 * MB)
    new = bytearray(old)
    blocks = len(old) // BLOCK
    for b in rng.sample(range(blocks), blocks * 2 // 100):
        new[b * BLOCK:(b + 1) * BLOCK] = piece(BLOCK)
    third = len(new) // 3
    new[third:third] = piece(70 * 1000)
    with open(old_path, "wb") as f:
        f.write(old)
    with open(new_path, "wb") as f:
        f.write(new)


main()
