#!/usr/bin/env python3
"""Test servers on 127.0.0.1 with ephemeral ports.

nginx serves a directory of ordinary files; the fault server scripts the
responses that a real server gives when things go wrong.

As a program (for the C++ tests): `servers.py nginx ROOT` or `servers.py fault`
prints "PORT <n> LOG <access log>" and serves until its standard input closes
or it gets SIGTERM. As a module: `with Nginx(root) as srv: srv.port`.
"""
import http.server
import os
import shutil
import signal
import socket
import socketserver
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_listening(port, proc, seconds=10):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if proc is not None and proc.poll() is not None:
            return False
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=0.5):
                return True
        except OSError:
            time.sleep(0.05)
    return False


NGINX_CONF = """\
{user}
worker_processes 1;
pid {tmp}/nginx.pid;
error_log {tmp}/error.log;
events {{ worker_connections 256; }}
http {{
    access_log {tmp}/access.log;
    client_body_temp_path {tmp}/body;
    proxy_temp_path {tmp}/proxy;
    fastcgi_temp_path {tmp}/fastcgi;
    uwsgi_temp_path {tmp}/uwsgi;
    scgi_temp_path {tmp}/scgi;
    default_type application/octet-stream;
    sendfile on;
    tcp_nopush on;
    keepalive_requests 100000;
    keepalive_timeout 60s;
    server {{
        listen 127.0.0.1:{port};
        root {root};
        location / {{ }}
    }}
}}
"""


class Nginx:
    """nginx as a child process, serving `root`."""

    def __init__(self, root):
        self.root = os.path.abspath(root)
        self.tmp = tempfile.mkdtemp(prefix="orv-nginx-")
        self.proc = None
        self.port = None
        self.log = os.path.join(self.tmp, "access.log")

    def start(self):
        user = "user root;" if os.geteuid() == 0 else ""
        for _ in range(5):
            self.port = free_port()
            conf = os.path.join(self.tmp, "nginx.conf")
            with open(conf, "w") as f:
                f.write(NGINX_CONF.format(user=user, tmp=self.tmp, port=self.port, root=self.root))
            self.proc = subprocess.Popen(
                ["nginx", "-c", conf, "-p", self.tmp, "-g", "daemon off;"],
                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            if wait_listening(self.port, self.proc):
                return self
            self.stop()
        raise RuntimeError("nginx did not start; see " + self.tmp + "/error.log")

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.proc = None

    def requests(self):
        """Request lines seen so far ("GET /x HTTP/1.1")."""
        try:
            with open(self.log) as f:
                return [line.split('"')[1] for line in f if '"' in line]
        except FileNotFoundError:
            return []

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()
        shutil.rmtree(self.tmp, ignore_errors=True)


def pattern(n):
    """The bytes every fault-server body is made of."""
    return bytes(i % 251 for i in range(n))


class FaultHandler(http.server.BaseHTTPRequestHandler):
    """GET /<anything>?query. Query keys:
    len=N      body length (default 0)
    src=PATH   the body starts with the file PATH (then '#' up to len; len defaults
               to the file's size)
    cl=N|none  announced Content-Length (default: len)
    status=S   status code (default 200)
    drop=K     close the connection after K body bytes
    stall=K    after K body bytes send nothing more for up to 20 s
    chunk=C, delay_ms=D   send the body in pieces of C bytes, D ms apart
    location=URL          with a 3xx status: where to go
    range=R    a Content-Range header R
    """

    protocol_version = "HTTP/1.1"
    stalls = threading.Event()

    def log_message(self, *args):
        pass

    def do_GET(self):
        with open(self.server.log_path, "a") as f:
            f.write('"GET %s HTTP/1.1"\n' % self.path)
        q = {k: v[-1] for k, v in urllib.parse.parse_qs(urllib.parse.urlparse(self.path).query).items()}
        if "src" in q:
            with open(q["src"], "rb") as f:
                text = f.read()
            n = int(q.get("len", len(text)))
            body = (text + b"#" * n)[:n]
        else:
            n = int(q.get("len", 0))
            body = pattern(n)
        self.send_response(int(q.get("status", 200)))
        if "location" in q:
            self.send_header("Location", q["location"])
        if "range" in q:
            self.send_header("Content-Range", q["range"])
        cl = q.get("cl", str(n))
        if cl == "none":
            self.send_header("Connection", "close")
            self.close_connection = True
        else:
            self.send_header("Content-Length", cl)
        self.end_headers()
        cut = len(body)
        if "drop" in q:
            cut = int(q["drop"])
        if "stall" in q:
            cut = int(q["stall"])
        chunk = int(q.get("chunk", 65536))
        delay = int(q.get("delay_ms", 0)) / 1000.0
        try:
            for off in range(0, cut, chunk):
                self.wfile.write(body[off:min(off + chunk, cut)])
                self.wfile.flush()
                if delay:
                    time.sleep(delay)
            if "stall" in q:
                FaultHandler.stalls.wait(20)
            if "drop" in q or "stall" in q:
                self.close_connection = True
                self.connection.shutdown(socket.SHUT_RDWR)
        except OSError:
            self.close_connection = True


class FaultServer:
    """tls: speaks https with a certificate for 127.0.0.1 of its own, whose
    authority is cert.pem beside the log."""

    def __init__(self, tls=False):
        self.tls = tls
        self.tmp = tempfile.mkdtemp(prefix="orv-fault-")
        self.log = os.path.join(self.tmp, "access.log")
        open(self.log, "w").close()

    def _wrap_tls(self):
        cert = os.path.join(self.tmp, "cert.pem")
        key = os.path.join(self.tmp, "key.pem")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes",
                        "-keyout", key, "-out", cert, "-days", "2", "-subj", "/CN=127.0.0.1",
                        "-addext", "subjectAltName=IP:127.0.0.1"],
                       check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(cert, key)
        self.server.socket = ctx.wrap_socket(self.server.socket, server_side=True)

    def start(self):
        socketserver.ThreadingTCPServer.allow_reuse_address = True
        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), FaultHandler)
        self.server.daemon_threads = True
        self.server.log_path = self.log
        self.port = self.server.server_address[1]
        if self.tls:
            self._wrap_tls()
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()
        return self

    def stop(self):
        FaultHandler.stalls.set()
        self.server.shutdown()
        self.server.server_close()

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()
        shutil.rmtree(self.tmp, ignore_errors=True)


def main():
    if len(sys.argv) < 2 or sys.argv[1] not in ("nginx", "fault", "tls-fault"):
        sys.exit("usage: servers.py nginx ROOT | servers.py fault | servers.py tls-fault")
    if sys.argv[1] == "nginx":
        srv = Nginx(sys.argv[2])
    else:
        srv = FaultServer(tls=sys.argv[1] == "tls-fault")
    done = threading.Event()
    signal.signal(signal.SIGTERM, lambda *a: done.set())
    with srv:
        print("PORT %d LOG %s" % (srv.port, srv.log), flush=True)
        threading.Thread(target=lambda: (sys.stdin.read(), done.set()), daemon=True).start()
        done.wait()


if __name__ == "__main__":
    main()
