#!/usr/bin/env python3
"""Kills orv-patch (SIGKILL) at random moments of an update run, checks that no
file is torn at the kill point, then reruns it and checks that it converges to
the expected tree and version.

crash_test.py ORV_PATCH [--runs N] [--seconds S] [--scale K] [--seed X]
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

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import patchset  # noqa: E402
from servers import Nginx  # noqa: E402

OLD = {"ui/x.bmp": b"old picture", "sound/c.wav": b"old sound", "keep.txt": b"keep"}
ARCHIVES = {"data/ui/b.zip": "data_ui_b.zip", "data/map/m1.zip": "data_map_m1.zip",
            "patch/10099.zip": "patch_10099.zip"}
RECORDABLE = {10094, 10095, 10096, 10098, 10099, 10100}


def check_kill_point(inst, srv, history, problems):
    """Everything on disk is either as it was or as some version makes it."""
    with open(os.path.join(inst, "Config.bin"), "rb") as f:
        cfg = f.read()
    versions = [v for v in RECORDABLE if cfg == patchset.config_bytes(v)]
    if not versions:
        problems.append("Config.bin torn: %r" % cfg)
        return
    recorded = versions[0]
    for rel, data in patchset.read_tree(inst).items():
        if ".orv-part" in rel:
            continue  # a temporary never counts as an installed file
        if rel in ARCHIVES:
            with open(os.path.join(srv, ARCHIVES[rel]), "rb") as f:
                if data != f.read():
                    problems.append("archive torn: " + rel)
            continue
        allowed = [d for _, d in history.get(rel, [])] + ([OLD[rel]] if rel in OLD else [])
        if data not in allowed:
            problems.append("torn or foreign file: %s (%d bytes)" % (rel, len(data)))
    # A recorded version promises every file up to it.
    for rel, steps in history.items():
        first = steps[0][0]
        if first <= recorded:
            path = os.path.join(inst, rel)
            content = open(path, "rb").read() if os.path.exists(path) else None
            if content not in [d for _, d in steps]:
                problems.append("version %d recorded without %s" % (recorded, rel))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("orv_patch")
    ap.add_argument("--runs", type=int, default=30)
    ap.add_argument("--seconds", type=float, default=90)
    ap.add_argument("--scale", type=int, default=3)
    ap.add_argument("--seed", type=int, default=int(time.time()))
    args = ap.parse_args()
    rng = random.Random(args.seed)
    work = tempfile.mkdtemp(prefix="orv-crash-")
    problems = []
    try:
        srv = os.path.join(work, "srv")
        history = {}
        _, tree, target = patchset.e2e_patchset(srv, args.scale, history)
        expected = dict(tree, **{"keep.txt": OLD["keep.txt"]})
        with Nginx(srv) as nginx:
            pristine = os.path.join(work, "pristine")
            patchset.make_installation(pristine, "http://127.0.0.1:%d/" % nginx.port, OLD)

            def fresh():
                inst = os.path.join(work, "inst")
                shutil.rmtree(inst, ignore_errors=True)
                shutil.copytree(pristine, inst)
                return inst

            inst = fresh()
            t0 = time.monotonic()
            subprocess.run([args.orv_patch, "--dir", inst], check=True, capture_output=True, timeout=120)
            baseline = time.monotonic() - t0

            deadline = time.monotonic() + args.seconds
            runs = mid_run = 0
            while runs < args.runs and time.monotonic() < deadline:
                runs += 1
                inst = fresh()
                killed = []  # process ids, to tell whose temporaries are left
                # Sometimes two kills in a row before the run that must finish.
                for _ in range(1 if rng.random() < 0.7 else 2):
                    proc = subprocess.Popen([args.orv_patch, "--dir", inst],
                                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                    killed.append(proc.pid)
                    time.sleep(rng.uniform(0, baseline * 1.1))
                    if proc.poll() is None:
                        mid_run += 1
                    proc.send_signal(signal.SIGKILL)
                    proc.wait()
                    before = len(problems)
                    check_kill_point(inst, srv, history, problems)
                    if len(problems) > before:
                        problems.append("(run %d, seed %d)" % (runs, args.seed))
                rerun = subprocess.Popen([args.orv_patch, "--dir", inst], stdout=subprocess.PIPE,
                                         stderr=subprocess.PIPE)
                _, err = rerun.communicate(timeout=120)
                if rerun.returncode != 0:
                    problems.append("rerun %d failed: %r" % (runs, err))
                got = patchset.read_tree(inst)
                if got != expected:
                    problems.append("rerun %d did not converge: %s (killed runs %s, rerun %d)"
                                    % (runs, sorted(set(got) ^ set(expected)), killed, rerun.pid))
                    log = os.path.join(inst, "orv-launcher.log")
                    if os.path.exists(log):
                        with open(log, errors="replace") as f:
                            problems.append("  log: " + "  log: ".join(f.readlines()[-60:]))
                with open(os.path.join(inst, "Config.bin"), "rb") as f:
                    if f.read() != patchset.config_bytes(target):
                        problems.append("rerun %d: Config.bin not at %d" % (runs, target))
        print("crash: %d runs, %d kills mid-run, baseline %.2fs, seed %d, %d problems"
              % (runs, mid_run, baseline, args.seed, len(problems)))
        for p in problems[:40]:
            print("  " + p)
        sys.exit(1 if problems or mid_run == 0 else 0)
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
