#!/usr/bin/env python3
"""orv-patch against nginx: a patch set of several versions brings an
installation from 10094 to the target, its files fetched ahead in parallel and
the result that of a serial run; a second run fetches nothing."""
import os
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import patchset  # noqa: E402
from servers import Nginx  # noqa: E402


def main():
    orv_patch = sys.argv[1]
    work = tempfile.mkdtemp(prefix="orv-e2e-")
    try:
        srv = os.path.join(work, "srv")
        _, tree, target = patchset.e2e_patchset(srv)
        with Nginx(srv) as nginx:
            inst = os.path.join(work, "inst")
            keep = {"keep.txt": b"not part of any patch", "ui/x.bmp": b"old picture"}
            patchset.make_installation(inst, "http://127.0.0.1:%d/" % nginx.port, keep)
            expected = dict(tree, **{"keep.txt": keep["keep.txt"]})

            run = subprocess.run([orv_patch, "--dir", inst], capture_output=True, timeout=120)
            out = run.stdout.decode(errors="replace")
            assert run.returncode == 0, (run.returncode, out, run.stderr)
            # No key is trusted: the set installs as before, said to be unverified.
            assert run.stderr == (b"orv-patch: no publisher key is trusted (publisher.pub): "
                                  b"the patch set is not verified\n"), run.stderr
            assert "status Downloading file (data_ui_b.zip)" in out, out
            assert out.rstrip().endswith("status Version 10.100") or "status Version 10.100\n" in out, out

            got = patchset.read_tree(inst)
            assert sorted(got) == sorted(expected), (sorted(set(got) ^ set(expected)))
            for name, data in expected.items():
                assert got[name] == data, name
            assert os.path.isdir(os.path.join(inst, "data/ui/deep"))
            with open(os.path.join(inst, "Config.bin"), "rb") as f:
                assert f.read() == patchset.config_bytes(target)

            fetched = nginx.requests()
            assert "GET /data_old.bin HTTP/1.1" not in fetched, fetched
            assert fetched.count("GET /data_ui_b.zip HTTP/1.1") == 1, fetched
            # Fetched ahead in parallel, each file still asked for once.
            gets = [r for r in fetched if r.startswith("GET ")]
            assert len(gets) == len(set(gets)), sorted(gets)

            # Up to date: only the manifest is read.
            before = len(fetched)
            run = subprocess.run([orv_patch, "--dir", inst], capture_output=True, timeout=60)
            assert run.returncode == 0, run
            assert nginx.requests()[before:] == ["GET /update1.htm HTTP/1.1"], nginx.requests()[before:]
            assert patchset.read_tree(inst) == expected

            # A patch file gone from the server: non-zero exit and the message on stderr.
            os.remove(os.path.join(srv, "patch_10099.zip"))
            inst2 = os.path.join(work, "inst2")
            patchset.make_installation(inst2, "http://127.0.0.1:%d/" % nginx.port)
            run = subprocess.run([orv_patch, "--dir", inst2], capture_output=True, timeout=60)
            assert run.returncode != 0, run
            assert b"ORV Launcher: A patch file is missing on the download server." in run.stderr, run.stderr
            assert b"404" in run.stderr, run.stderr
            assert patchset.recorded_version(inst2) == 10098, patchset.recorded_version(inst2)
        print("e2e: ok")
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
