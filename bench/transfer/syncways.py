#!/usr/bin/env python3
"""What making many small files durable costs, by way of syncing.

syncways.py [--files N] [--size BYTES] [--dir DIR]

Writes N files (500) of BYTES (4096) into DIR (a fresh folder under /var/tmp), then
makes them durable in each of the ways the launcher could: an fsync of each on one
thread and on several (4, 16, 64), each again after sync_file_range() had started
their write-back, and one syncfs() of their file system. Prints the time to write
and the time to sync of each. What else the machine has not written back goes into
syncfs's time: the figure is only a small cost while little else is dirty.
"""
import argparse
import ctypes
import os
import shutil
import threading
import time

libc = ctypes.CDLL(None, use_errno=True)
SYNC_FILE_RANGE_WRITE = 2


def run(folder, files, size, threads, way):
    shutil.rmtree(folder, ignore_errors=True)
    os.makedirs(folder)
    os.sync()
    data = os.urandom(size)
    fds = []
    t0 = time.monotonic()
    for i in range(files):
        fd = os.open(os.path.join(folder, "f%d" % i), os.O_WRONLY | os.O_CREAT, 0o644)
        os.write(fd, data)
        fds.append(fd)
    t1 = time.monotonic()
    if way == "syncfs":
        fd = os.open(folder, os.O_RDONLY)
        libc.syncfs(fd)
        os.close(fd)
    else:
        if way == "sync_file_range, then fsync":
            for fd in fds:
                libc.sync_file_range(fd, ctypes.c_long(0), ctypes.c_long(0), SYNC_FILE_RANGE_WRITE)

        def share(k):
            for fd in fds[k::threads]:
                os.fsync(fd)
        ts = [threading.Thread(target=share, args=(k,)) for k in range(threads)]
        for t in ts:
            t.start()
        for t in ts:
            t.join()
    t2 = time.monotonic()
    for fd in fds:
        os.close(fd)
    shutil.rmtree(folder, ignore_errors=True)
    return (t1 - t0) * 1000, (t2 - t1) * 1000


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--files", type=int, default=500)
    ap.add_argument("--size", type=int, default=4096)
    ap.add_argument("--dir", default=os.path.join("/var/tmp", "orv-syncways-%d" % os.getpid()))
    args = ap.parse_args()
    print("load: %s" % open("/proc/loadavg").read().strip())
    print("%d files of %d bytes" % (args.files, args.size))
    for threads in (1, 4, 16, 64):
        for way in ("fsync", "sync_file_range, then fsync"):
            w, s = run(args.dir, args.files, args.size, threads, way)
            print("%-28s %2d threads: write %7.1f ms, sync %7.1f ms" % (way, threads, w, s))
    w, s = run(args.dir, args.files, args.size, 1, "syncfs")
    print("%-28s            write %7.1f ms, sync %7.1f ms" % ("syncfs", w, s))


if __name__ == "__main__":
    main()
