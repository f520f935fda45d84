#!/usr/bin/env python3
"""The launcher's start-to-window time and its memory, in one run.

On a private Xvfb, the real orv-launcher is copied into a scratch installation and
started by `mapwait`, which reports when its window is mapped:

- against a silent server (it accepts connections and never answers): the window
  must not wait for the manifest, and a close request (WM_DELETE_WINDOW, 1.5 s
  after the window came) must end the launcher at once;
- against a local server that serves a manifest with a notice page and one file.

With the notice page loaded (the local server's run, after it settled), the memory
figure is the sum of PSS (/proc/PID/smaps_rollup) over the launcher and every
process below it (the web engine's zygote, renderer and GPU processes).

Each case runs with the launcher's own engine settings and, for comparison, with
the engine's defaults (QTWEBENGINE_CHROMIUM_FLAGS set to an empty value, which the
launcher leaves as it is)."""
import argparse
import http.server
import os
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "update"))
import patchset  # noqa: E402

TITLE = "ORV Launcher"
NOTICE = (b"<!DOCTYPE html><html><head><title>Notice</title></head>"
          b"<body style='margin:0;background:#1e5a3c;color:#fff;font:16px sans-serif'>"
          b"<h1 style='padding:20px'>Notice of the realm</h1>"
          b"<p style='padding:0 20px'>Servers are up. New quests in the northern marches."
          b"</p><img src='logo.svg' width='120'></body></html>")
LOGO = (b"<svg xmlns='http://www.w3.org/2000/svg' width='120' height='60'>"
        b"<rect width='120' height='60' fill='#d9a93f'/></svg>")


def start_xvfb():
    r, w = os.pipe()
    proc = subprocess.Popen(["Xvfb", "-displayfd", str(w), "-screen", "0", "1280x1024x24",
                             "-nolisten", "tcp"], pass_fds=[w], stderr=subprocess.DEVNULL)
    os.close(w)
    number = b""
    while not number.endswith(b"\n"):
        chunk = os.read(r, 16)
        if not chunk:
            raise RuntimeError("Xvfb did not start")
        number += chunk
    os.close(r)
    return proc, ":" + number.decode().strip()


class Silent:
    """Accepts connections and never answers."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(16)
        self.port = self.sock.getsockname()[1]
        self.held = []
        threading.Thread(target=self._run, daemon=True).start()

    def _run(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            self.held.append(conn)

    def close(self):
        self.sock.close()
        for c in self.held:
            c.close()


class Local:
    """Serves `root` on 127.0.0.1."""

    def __init__(self, root):
        handler = lambda *a, **k: Quiet(*a, directory=root, **k)  # noqa: E731
        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
        self.port = self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


class Quiet(http.server.SimpleHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass


def descendants(pid):
    children = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry) as f:
                ppid = int(f.read().rsplit(")", 1)[1].split()[1])
        except (OSError, IndexError, ValueError):
            continue
        children.setdefault(ppid, []).append(int(entry))
    out, todo = [], [pid]
    while todo:
        p = todo.pop()
        out.append(p)
        todo.extend(children.get(p, []))
    return out


def pss_kb(pids):
    total = 0
    for p in pids:
        try:
            with open("/proc/%d/smaps_rollup" % p) as f:
                for line in f:
                    if line.startswith("Pss:"):
                        total += int(line.split()[1])
        except OSError:
            pass
    return total


def running(pid):
    """False once `pid` has ended (gone, or a zombie nobody reaps)."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except (OSError, IndexError):
        return False


def kill_tree(pid):
    for p in reversed(descendants(pid)):
        try:
            os.kill(p, 9)
        except OSError:
            pass


def installation(work, name, launcher, base):
    inst = os.path.join(work, name)
    shutil.rmtree(inst, ignore_errors=True)
    patchset.make_installation(inst, base)
    shutil.copy2(launcher, os.path.join(inst, "orv-launcher"))
    with open(os.path.join(inst, "Launcher.hat"), "wb") as f:
        f.write(b"<html><body style='background:#000;color:#ccc'>local page</body></html>")
    return inst


def run_once(args, display, work, server_kind, flags):
    """`flags`: None for the launcher's own engine settings, else the engine's flags."""
    env = dict(os.environ, DISPLAY=display, QT_QPA_PLATFORM="xcb")
    env.pop("QTWEBENGINE_CHROMIUM_FLAGS", None)
    if flags is not None:
        env["QTWEBENGINE_CHROMIUM_FLAGS"] = flags
    if server_kind == "silent":
        server = Silent()
        base = "http://127.0.0.1:%d/update_regular6/" % server.port
    else:
        www = os.path.join(work, "www")
        os.makedirs(os.path.join(www, "update_regular6"), exist_ok=True)
        for name, data in (("notice.html", NOTICE), ("logo.svg", LOGO)):
            with open(os.path.join(www, name), "wb") as f:
                f.write(data)
        server = Local(www)
        with open(os.path.join(www, "update_regular6", "data_a.txt"), "wb") as f:
            f.write(b"a" * 50000)
        with open(os.path.join(www, "update_regular6", "update1.htm"), "w") as f:
            f.write("10050\nNOTIC 1 1 http://127.0.0.1:%d/notice.html\n10095 data_a.txt\n10095\n"
                    % server.port)
        base = "http://127.0.0.1:%d/update_regular6/" % server.port
    inst = installation(work, "inst", args.launcher, base)
    out = subprocess.run([args.mapwait, display, TITLE, "20000",
                          os.path.join(inst, "orv-launcher")],
                         env=env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                         text=True, timeout=60)
    pid, mapped = None, None
    for line in out.stdout.splitlines():
        if line.startswith("pid "):
            pid = int(line.split()[1])
        elif line.startswith("mapped "):
            mapped = float(line.split()[1])
    memory = closed = None
    try:
        if mapped is None:
            raise RuntimeError("no window: " + out.stdout)
        if server_kind == "silent":
            time.sleep(1.5)
            asked = time.monotonic()
            subprocess.run([args.mapwait, "close", display, TITLE], check=True)
            while running(pid) and time.monotonic() - asked < 30:
                time.sleep(0.005)
            closed = (time.monotonic() - asked) * 1000.0
        if server_kind == "local":
            # The update (one small file) and the notice page; then the engine settles.
            deadline = time.monotonic() + 30
            while time.monotonic() < deadline and patchset.recorded_version(inst) != 10095:
                time.sleep(0.1)
            if patchset.recorded_version(inst) != 10095:
                raise RuntimeError("the update did not finish")
            time.sleep(args.settle)
            pids = descendants(pid)
            memory = pss_kb(pids) / 1024.0, len(pids)
    finally:
        if pid:
            kill_tree(pid)
            # The next run must not find this run's window.
            deadline = time.monotonic() + 10
            while time.monotonic() < deadline and os.path.exists("/proc/%d" % pid):
                time.sleep(0.05)
        server.close()
    return mapped, memory, closed


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("launcher")
    ap.add_argument("mapwait")
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--settle", type=float, default=6.0,
                    help="seconds after the update before memory is read")
    ap.add_argument("--flags", action="append", default=[],
                    help="also measure with these engine flags (repeatable)")
    args = ap.parse_args()

    xvfb, display = start_xvfb()
    work = tempfile.mkdtemp(prefix="orv-bench-launcher-")
    results = {}
    try:
        variants = [None, ""] + args.flags
        for flags in variants:
            for kind in ("silent", "local"):
                for _ in range(args.runs):
                    results.setdefault((variants.index(flags), kind), []).append(
                        run_once(args, display, work, kind, flags))
    finally:
        xvfb.kill()
        shutil.rmtree(work, ignore_errors=True)

    print("runs: %d each; memory read %.0f s after the update finished" % (args.runs, args.settle))
    print("%-40s %-7s %14s %14s %14s %10s" % ("engine settings", "server", "window (ms)",
                                              "closed (ms)", "PSS (MB)", "processes"))
    for (variant, kind), rows in sorted(results.items()):
        maps = [m for m, _, _ in rows]
        mems = [m[0] for _, m, _ in rows if m]
        procs = [m[1] for _, m, _ in rows if m]
        closes = [c for _, _, c in rows if c is not None]
        flags = variants[variant]
        label = ("launcher's (shipped)" if flags is None else
                 "engine defaults" if flags == "" else flags)
        print("%-40s %-7s %8.0f (%4.0f) %14s %8s %10s" % (
            label, kind, statistics.median(maps), max(maps),
            "%8.0f (%4.0f)" % (statistics.median(closes), max(closes)) if closes else "-",
            ("%.1f" % statistics.median(mems)) + " (%.0f)" % max(mems) if mems else "-",
            str(max(procs)) if procs else "-"))
    print("window, closed: median (worst); PSS: median (worst), launcher and every process "
          "below it")


if __name__ == "__main__":
    main()
