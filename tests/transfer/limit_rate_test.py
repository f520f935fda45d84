#!/usr/bin/env python3
"""orv-patch --limit-rate against nginx: a 4 MB file at 200 KB/s takes its 20 s
within 10%; the cap kept in orv-launcher.ini holds and the flag overrides it; each
file's progress line is printed once when the output is no terminal, rewritten a
few times a second on one."""
import os
import pty
import re
import select
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "update"))
import patchset  # noqa: E402
from servers import Nginx  # noqa: E402

KB = 1024


def serve(srv, files):
    """Serves `files` ({server name: bytes}) as one version above the installation's."""
    os.makedirs(srv, exist_ok=True)
    lines = ["10050"]
    for name, data in files.items():
        with open(os.path.join(srv, name), "wb") as f:
            f.write(data)
        lines.append("10095 " + name)
    lines.append("10095")
    with open(os.path.join(srv, "update1.htm"), "w") as f:
        f.write("\n".join(lines) + "\n")


def run(orv_patch, inst, args=(), timeout=120):
    start = time.monotonic()
    r = subprocess.run([orv_patch, "--dir", inst] + list(args), capture_output=True,
                       timeout=timeout)
    return r, time.monotonic() - start


def fresh(work, name, base):
    inst = os.path.join(work, name)
    shutil.rmtree(inst, ignore_errors=True)
    patchset.make_installation(inst, base)
    return inst


def main():
    orv_patch = sys.argv[1]
    work = tempfile.mkdtemp(prefix="orv-limit-")
    try:
        srv = os.path.join(work, "srv")
        big = patchset.blob(7, 4096 * KB)
        small = patchset.blob(8, 512 * KB)
        serve(srv, {"data_big.bin": big})
        serve(os.path.join(srv, "small"), {"data_small.bin": small})
        with Nginx(srv) as nginx:
            base = "http://127.0.0.1:%d/" % nginx.port

            # The cap holds within 10% over the whole file (4 MB / 200 KB/s = 20.5 s).
            inst = fresh(work, "a", base)
            r, took = run(orv_patch, inst, ["--limit-rate", "200K"])
            out = r.stdout.decode(errors="replace")
            assert r.returncode == 0, (r.returncode, out, r.stderr)
            want = 4096 / 200
            assert want * 0.9 <= took <= want * 1.1, (took, want)
            with open(os.path.join(inst, "data", "big.bin"), "rb") as f:
                assert f.read() == big
            # Not a terminal: one line for the file, no control numbers.
            lines = [l for l in out.splitlines() if l.startswith("data/big.bin")]
            assert len(lines) == 1, out
            m = re.fullmatch(r"data/big\.bin  4\.0 / 4\.0 MB  (\d+\.\d) KB/s  done", lines[0])
            assert m, lines[0]
            assert 180 <= float(m.group(1)) <= 220, lines[0]
            assert not re.search(r"^(range|progress) ", out, re.M), out
            print("4 MB at 200K: %.1f s (%.1f s at the cap)" % (took, want))

            small_base = base + "small/"
            # The installation's own cap (256 KB/s: 2 s for 512 KB) ...
            inst = fresh(work, "b", small_base)
            with open(os.path.join(inst, "orv-launcher.ini"), "wb") as f:
                f.write(b"DownloadSpeedLimit=256K\r\n")
            r, took = run(orv_patch, inst)
            assert r.returncode == 0, r
            assert took >= 1.8, took
            # ... and the flag wins over it.
            inst = fresh(work, "c", small_base)
            with open(os.path.join(inst, "orv-launcher.ini"), "wb") as f:
                f.write(b"DownloadSpeedLimit=16K\r\n")
            r, took = run(orv_patch, inst, ["--limit-rate=0"], timeout=20)
            assert r.returncode == 0, r
            assert took < 10, took

            # On a terminal the line is rewritten in place, a few times a second.
            inst = fresh(work, "d", small_base)
            master, slave = pty.openpty()
            start = time.monotonic()
            p = subprocess.Popen([orv_patch, "--dir", inst, "--limit-rate", "256K"],
                                 stdout=slave, stderr=subprocess.DEVNULL)
            os.close(slave)
            seen = b""
            while True:
                ready, _, _ = select.select([master], [], [], 30)
                if not ready:
                    break
                try:
                    chunk = os.read(master, 4096)
                except OSError:
                    break
                if not chunk:
                    break
                seen += chunk
            p.wait(30)
            took = time.monotonic() - start
            os.close(master)
            assert p.returncode == 0, (p.returncode, seen)
            updates = len(re.findall(rb"\rdata/small\.bin  ", seen))
            assert 3 <= updates <= 5 * took + 2, (updates, took, seen)
            assert re.search(rb"\rdata/small\.bin  [\d.]+ / 512\.0 KB  [\d.]+ KB/s  0:0\d left\x1b\[K",
                             seen), seen
            assert b"\rdata/small.bin  512.0 / 512.0 KB" in seen and b"done\x1b[K\r\n" in seen, seen

        # What the flag accepts, and its help.
        r = subprocess.run([orv_patch, "--limit-rate", "fast"], capture_output=True)
        assert r.returncode == 2 and b"e.g. 2M" in r.stderr, r
        r = subprocess.run([orv_patch, "--help"], capture_output=True)
        assert r.returncode == 0 and b"--limit-rate RATE" in r.stdout, r
        print("ok")
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
