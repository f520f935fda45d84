#!/usr/bin/env python3
"""Patch sets for the end-to-end, crash and benchmark runs, made with Python's own
zipfile writer (an archive writer of the real world beside the tests' own fixture
builder, tests/unzip/zipfixture.h).

`e2e_patchset(root)` writes a server directory with update1.htm and returns the
tree an installation must have afterwards; `make_installation` and `read_tree`
make and read installations.
"""
import os
import random
import zipfile


def write_zip(path, entries):
    """entries: list of (name, bytes, stored)."""
    with zipfile.ZipFile(path, "w") as z:
        for name, data, stored in entries:
            info = zipfile.ZipInfo(name, date_time=(2020, 1, 1, 0, 0, 0))
            info.compress_type = zipfile.ZIP_STORED if stored or name.endswith("/") else zipfile.ZIP_DEFLATED
            z.writestr(info, data)


def blob(seed, size):
    r = random.Random(seed)
    # Half random, half repetitive: some entries compress, some do not.
    half = size // 2
    return r.randbytes(half) + bytes((i * seed) % 7 + 65 for i in range(size - half))


def e2e_patchset(root, scale=1, history=None):
    """The end-to-end patch set: several versions after 10094, with archives of
    nested entries and a directory entry, a plain file, a version line without a
    file and files of one version in a row. Returns (manifest lines, expected tree
    as {relative path: bytes}, target version). `history`, when given, receives
    {relative path: [(version, bytes), ...]} for every content a path takes."""
    history = {} if history is None else history
    os.makedirs(root, exist_ok=True)
    tree = {}
    lines = ["10050"]

    def archive(server_name, version, entries):
        write_zip(os.path.join(root, server_name), entries)
        for name, data, _ in entries:
            if name and not name.endswith(("/", "_")):
                tree[name.replace("_", "/")] = data
                history.setdefault(name.replace("_", "/"), []).append((version, data))
        lines.append("%d %s" % (version, server_name))

    def plain(server_name, version, data):
        with open(os.path.join(root, server_name), "wb") as f:
            f.write(data)
        tree[server_name.replace("_", "/")] = data
        history.setdefault(server_name.replace("_", "/"), []).append((version, data))
        lines.append("%d %s" % (version, server_name))

    lines.append("10090 data_old.bin")  # already installed: never fetched
    archive("data_ui_b.zip", 10095, [
        ("ui_x.bmp", blob(1, 300000 * scale), False),
        ("readme.txt", b"ORV patch 10095\r\n", True),
        ("data_ui_deep_", b"", True),
        ("data_ui_deep_icon.bmp", blob(2, 70000 * scale), False),
    ])
    plain("sound_c.wav", 10095, blob(3, 500000 * scale))
    archive("data_map_m1.zip", 10096, [
        ("data_map_m1.map", blob(4, 800000 * scale), False),
        ("data_map_m1.idx", blob(5, 8192), True),
        ("ui_x.bmp", blob(6, 250000 * scale), False),
    ])
    lines.append("10097")
    plain("guilds.txt", 10098, b"guild list 10098\r\n")
    archive("patch_10099.zip", 10099, [
        ("script_quest_" + "q%03d.txt" % i, blob(100 + i, 3000), False) for i in range(30)
    ])
    lines.append("10100")
    with open(os.path.join(root, "update1.htm"), "w", newline="\n") as f:
        f.write("\n".join(lines) + "\n")
    return lines, tree, 10100


# --- installations for the end-to-end, crash and benchmark runs ---------------

import struct  # noqa: E402

CONFIG_FIELDS = [10094, 7, 2, 100, 100, 0, 57, 2, 1, 0, 1, 0, 0, 0, 1, 2]
# The launcher's own files beside the game's: left out of tree comparisons.
SETTINGS_FILES = {"config.bin", "settings.txt", "music.txt", "sound.txt",
                  # The locks a run killed while it held them leaves behind.
                  ".orv-launcher.lock", ".orv-preload.lock",
                  "orv-launcher.log", "orv-launcher.log.1",
                  # The launcher's own records: what it installed, kept copies.
                  ".orv-installed", ".orv-installed.journal",
                  ".orv-kept-update1.htm", ".orv-kept-update1.sig"}


def config_bytes(version):
    return struct.pack("<16h", version, *CONFIG_FIELDS[1:])


def make_installation(path, base_url, extra=None):
    """An installation at 10094 whose Settings.txt points at base_url."""
    os.makedirs(path, exist_ok=True)
    lines = [base_url + " regular server"] + ["line %d" % i for i in range(2, 13)]
    lines.append("Version %d.%d")
    with open(os.path.join(path, "Settings.txt"), "wb") as f:
        f.write(("\r\n".join(lines) + "\r\n").encode())
    with open(os.path.join(path, "Config.bin"), "wb") as f:
        f.write(config_bytes(10094))
    for name, data in (extra or {}).items():
        full = os.path.join(path, name)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        with open(full, "wb") as f:
            f.write(data)


def read_tree(path, skip=SETTINGS_FILES):
    """{relative path: bytes} of every file below path, settings files left out."""
    out = {}
    for dirpath, _, files in os.walk(path):
        for name in files:
            full = os.path.join(dirpath, name)
            rel = os.path.relpath(full, path)
            if rel.lower() in skip:
                continue
            with open(full, "rb") as f:
                out[rel] = f.read()
    return out


def recorded_version(path):
    with open(os.path.join(path, "Config.bin"), "rb") as f:
        data = f.read()
    return struct.unpack("<h", data[:2])[0] if len(data) >= 2 else None
