#!/usr/bin/env python3
"""orv-patch through delta patches, against nginx: a signed set whose large files
changed a little updates by their patches, byte-identical, with few bytes served;
a changed base and a damaged patch fall back to the full files with the same
result; SIGKILL at random moments of a delta run leaves each file old or new.

delta_e2e_test.py ORV_PATCH ORV_PUBLISH [--big-mb N] [--kills K] [--seed X]
"""
import argparse
import os
import random
import shutil
import signal
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "update"))
import deltaset  # noqa: E402
import patchset  # noqa: E402
from servers import Nginx  # noqa: E402

# Bytes a delta run may be sent, besides data_mix.zip (which must come whole for
# its new note).
SERVED_LIMIT = 3_000_000


def is_temporary(rel):
    return os.path.basename(rel).endswith(".orv-part")


def tree(inst):
    """The installation's game files: no settings, keys, kept list, log, nor the
    launcher's hidden records and kept download parts (".orv-...")."""
    return {rel: data for rel, data in patchset.read_tree(inst).items()
            if not rel.startswith(("orv-launcher", "publisher.pub", ".orv-"))}


def log_of(inst):
    with open(os.path.join(inst, "orv-launcher.log"), errors="replace") as f:
        return f.read()


class Case:
    def __init__(self, args, work, nginx, expected):
        self.args, self.work, self.nginx, self.expected = args, work, nginx, expected
        self.problems = []

    def fresh(self, name):
        inst = os.path.join(self.work, name)
        shutil.rmtree(inst, ignore_errors=True)
        shutil.copytree(os.path.join(self.work, "base"), inst)
        return inst

    def update(self, inst, label):
        """Runs orv-patch on inst; returns the requests it made as (line, bytes)."""
        before = len(self.nginx.transfers())
        run = subprocess.run([self.args.orv_patch, "--dir", inst], capture_output=True,
                             timeout=300)
        if run.returncode != 0:
            self.fail(label, "orv-patch failed: %r" % run.stderr[-400:])
        return [(line, sent) for line, _, sent in self.nginx.transfers()[before:]]

    def fail(self, label, text):
        self.problems.append("%s: %s" % (label, text))

    def check_result(self, inst, label):
        got = tree(inst)
        temps = sorted(rel for rel in got if is_temporary(rel))
        if temps:
            self.fail(label, "temporaries left: %r" % temps)
        got = {rel: data for rel, data in got.items() if not is_temporary(rel)}
        if got != self.expected:
            wrong = sorted(r for r in set(got) | set(self.expected)
                           if got.get(r) != self.expected.get(r))
            self.fail(label, "tree differs from the published one: %r" % wrong)
        if patchset.recorded_version(inst) != deltaset.TARGET:
            self.fail(label, "version %r recorded" % patchset.recorded_version(inst))


def wait_for_patch(folder, proc, limit, size):
    """Until the big file's downloaded patch (a temporary beside it, `size` bytes
    long) is there whole, the run ends, or `limit` seconds pass. A download gathers
    its bytes before writing them, so the temporary may stand empty for a while."""
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline and proc.poll() is None:
        try:
            for n in os.listdir(folder):
                if n.startswith(".big.bin.") and n.endswith(".orv-part") and \
                        os.path.getsize(os.path.join(folder, n)) == size:
                    return
        except (FileNotFoundError, OSError):
            pass
        time.sleep(0.001)


def fetched(requests, name):
    return any(line.split()[1] == "/" + name for line, _ in requests)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("orv_patch")
    ap.add_argument("orv_publish")
    ap.add_argument("--big-mb", type=int, default=16)
    ap.add_argument("--kills", type=int, default=8)
    ap.add_argument("--seed", type=int, default=int(time.time()))
    args = ap.parse_args()
    rng = random.Random(args.seed)
    work = tempfile.mkdtemp(prefix="orv-delta-")
    try:
        srv = os.path.join(work, "srv")
        os.makedirs(srv)
        with Nginx(srv) as nginx:
            expected, big_patch = deltaset.make_set(
                work, args.orv_publish, "http://127.0.0.1:%d/" % nginx.port, args.big_mb)
            case = Case(args, work, nginx, expected)

            # Through the deltas: the two files that only deltas change are not
            # requested; the archive with a new note is, and unpacks the note alone.
            inst = case.fresh("delta")
            t0 = time.monotonic()
            requests = case.update(inst, "delta")
            baseline = time.monotonic() - t0
            case.check_result(inst, "delta")
            served = sum(sent for line, sent in requests if "/data_mix.zip " not in line)
            if served >= SERVED_LIMIT:
                case.fail("delta", "%d bytes served: %r" % (served, requests))
            for name in ("data_big.zip", "data_plain.bin"):
                if fetched(requests, name):
                    case.fail("delta", name + " fetched though its delta applied")
            if not fetched(requests, big_patch):
                case.fail("delta", "the patch was never requested: %r" % requests)
            log = log_of(inst)
            if "unpacked data/mix.zip: 2 entries, 1 files written" not in log:
                case.fail("delta", "data/mix.zip not unpacked without the delta's entry:\n" + log)
            # Up to date: nothing but the list, which carries the manifest.
            again = case.update(inst, "again")
            if sorted(line.split()[1] for line, _ in again) != ["/update1.sig"]:
                case.fail("again", "an up-to-date installation fetched %r" % again)

            # The base changed by one byte: the full archive, not the patch.
            inst = case.fresh("changed")
            with open(os.path.join(inst, "data/big.bin"), "r+b") as f:
                f.seek(12345)
                b = f.read(1)
                f.seek(12345)
                f.write(bytes([b[0] ^ 1]))
            requests = case.update(inst, "changed")
            case.check_result(inst, "changed")
            if not fetched(requests, "data_big.zip") or fetched(requests, big_patch):
                case.fail("changed", "not the archive alone: %r" % requests)
            if "no delta used for data/big.bin: the installed copy is not the base" \
                    not in log_of(inst):
                case.fail("changed", "the log does not say why:\n" + log_of(inst))

            # A patch with a flipped byte is refused and the archive used.
            patch_path = os.path.join(srv, big_patch)
            with open(patch_path, "rb") as f:
                good = f.read()
            with open(patch_path, "wb") as f:
                f.write(good[:len(good) // 2] + bytes([good[len(good) // 2] ^ 0x40])
                        + good[len(good) // 2 + 1:])
            try:
                inst = case.fresh("flipped")
                requests = case.update(inst, "flipped")
            finally:
                with open(patch_path, "wb") as f:
                    f.write(good)
            case.check_result(inst, "flipped")
            if not fetched(requests, big_patch) or not fetched(requests, "data_big.zip"):
                case.fail("flipped", "not the patch, then the archive: %r" % requests)
            if "delta %s for data/big.bin not used" % big_patch not in log_of(inst):
                case.fail("flipped", "the log does not say why:\n" + log_of(inst))

            # SIGKILL at random moments of a delta run: every file old or new, the
            # version never ahead of its files; a rerun finishes the update.
            old = tree(os.path.join(work, "base"))
            # An archive lies in the installation between its download and its
            # unpacking, complete.
            for name in ("data_big.zip", "data_mix.zip"):
                with open(os.path.join(srv, name), "rb") as f:
                    old[name.replace("_", "/")] = f.read()
            mid_apply = 0
            for k in range(args.kills):
                inst = case.fresh("killed")
                proc = subprocess.Popen([args.orv_patch, "--dir", inst],
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                if k % 2:
                    time.sleep(rng.uniform(0, baseline))
                else:
                    # Half the kills aim at the application itself: once the big
                    # file's patch lies beside it whole, within the time applying takes.
                    wait_for_patch(os.path.join(inst, "data"), proc, baseline, len(good))
                    time.sleep(rng.uniform(0, 0.05))
                proc.send_signal(signal.SIGKILL)
                proc.wait()
                got = tree(inst)
                temps = [rel for rel in got if is_temporary(rel)]
                if any(os.path.dirname(rel) == "data" and len(got[rel]) == len(good)
                       and got[rel] == good for rel in temps) and \
                        got.get("data/big.bin") == old["data/big.bin"]:
                    mid_apply += 1  # the patch was in, the file not yet rebuilt
                label = "kill %d (seed %d)" % (k, args.seed)
                version = patchset.recorded_version(inst)
                for rel, data in got.items():
                    if is_temporary(rel):
                        continue
                    if data not in (old.get(rel), expected.get(rel)):
                        case.fail(label, "torn or foreign file " + rel)
                if version not in (10094, 10095, deltaset.TARGET):
                    case.fail(label, "version %r recorded" % version)
                for rel in ("data/big.bin", "data/mix/a.bin", "data/mix/note.txt"):
                    if version >= 10095 and got.get(rel) != expected[rel]:
                        case.fail(label, "10095 recorded without the new " + rel)
                case.update(inst, label + " rerun")
                case.check_result(inst, label + " rerun")
            if args.kills and mid_apply == 0:
                case.fail("kills", "no kill landed between the patch's download and the "
                          "file's rebuild; raise --kills")

        print("delta: %d MB file, baseline %.2fs, %d bytes served, %d kills (%d mid-apply), "
              "seed %d, %d problems" % (args.big_mb, baseline, served, args.kills, mid_apply,
                                        args.seed, len(case.problems)))
        for p in case.problems[:20]:
            print("  " + p)
        sys.exit(1 if case.problems else 0)
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
