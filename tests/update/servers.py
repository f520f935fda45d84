#!/usr/bin/env python3
"""Test servers on 127.0.0.1 with ephemeral ports.

nginx serves a directory of ordinary files; the fault server scripts the
responses that a real server gives when things go wrong.

As a program (for the C++ tests): `servers.py nginx ROOT [--limit-rate RATE]
[--no-ranges]` (RATE as nginx's limit_rate: bytes per second per connection,
"50m"; --no-ranges: nginx's max_ranges 0, whole files only) or
`servers.py fault|tls-fault [ROOT] [--rule TEXT=QUERY]... [--echo]` prints
"PORT <n> LOG <access log>" and serves until its standard input closes or it
gets SIGTERM. The fault server keeps every request head as it arrived in
heads.log beside the access log; --echo also prints each request line on
standard output as it arrives. As a module: `with Nginx(root) as srv: srv.port`.
"""
import gzip
import http.client
import http.server
import os
import re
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
        {limit}
        {ranges}
        location / {{ }}
        location = /.orv-test-server {{ access_log off; return 200 "{token}"; }}
    }}
}}
"""


class Nginx:
    """nginx as a child process, serving `root`."""

    def __init__(self, root, limit_rate=None, ranges=True):
        self.root = os.path.abspath(root)
        self.limit_rate = limit_rate
        self.ranges = ranges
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
                limit = "limit_rate %s;" % self.limit_rate if self.limit_rate else ""
                f.write(NGINX_CONF.format(user=user, tmp=self.tmp, port=self.port, root=self.root,
                                          limit=limit, token=self.token(),
                                          ranges="" if self.ranges else "max_ranges 0;"))
            self.proc = subprocess.Popen(
                ["nginx", "-c", conf, "-p", self.tmp, "-g", "daemon off;"],
                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            if wait_listening(self.port, self.proc) and self.answers_as_itself():
                return self
            self.stop()
        raise RuntimeError("nginx did not start; see " + self.tmp + "/error.log")

    def token(self):
        return os.path.basename(self.tmp)

    def answers_as_itself(self):
        """Another process may have taken the port between free_port() and nginx's
        bind, and then answers in its place while this nginx fails."""
        try:
            c = http.client.HTTPConnection("127.0.0.1", self.port, timeout=5)
            c.request("GET", "/.orv-test-server")
            body = c.getresponse().read().decode("latin-1")
            c.close()
        except (OSError, http.client.HTTPException):
            return False
        return body == self.token()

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

    def transfers(self):
        """(request line, status, body bytes sent) of each request so far."""
        out = []
        try:
            with open(self.log) as f:
                for line in f:
                    parts = line.split('"')
                    if len(parts) >= 3:
                        status, sent = parts[2].split()[:2]
                        out.append((parts[1], int(status), int(sent)))
        except FileNotFoundError:
            pass
        return out

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()
        shutil.rmtree(self.tmp, ignore_errors=True)


def pattern(n):
    """The bytes every fault-server body is made of."""
    return bytes(i % 251 for i in range(n))


class RecordingReader:
    """Passes reads on and keeps the bytes of every line read: the request head,
    exactly as the client sent it (a GET has no body to read)."""

    def __init__(self, f):
        self.f = f
        self.seen = bytearray()

    def readline(self, *args):
        line = self.f.readline(*args)
        self.seen += line
        return line

    def __getattr__(self, name):
        return getattr(self.f, name)


def chunked(data, size):
    """`data` in HTTP/1.1 chunked framing, pieces of `size` bytes."""
    out = bytearray()
    for off in range(0, len(data), size):
        piece = data[off:off + size]
        out += b"%x\r\n" % len(piece) + piece + b"\r\n"
    return bytes(out + b"0\r\n\r\n")


class FaultHandler(http.server.BaseHTTPRequestHandler):
    """GET /<anything>?query. Query keys:
    len=N      body length (default 0)
    src=PATH   the body starts with the file PATH (then '#' up to len; len defaults
               to the file's size)
    body=TEXT  the body is TEXT (len defaults to its length)
    cl=N|none  announced Content-Length (default: len)
    status=S   status code (default 200)
    drop=K     close the connection after K body bytes
    drop_once=K  drop=K on the first request for the path only; later ones are
               answered whole (a cut download tried again)
    stall=K    after K body bytes send nothing more for up to 20 s
    chunk=C, delay_ms=D   send the body in pieces of C bytes, D ms apart (a
               trickle: chunk=1&delay_ms=400 is 2.5 bytes/s)
    location=URL          with a 3xx status: where to go
    range=R    a Content-Range header R
    etag=T     an ETag header T (a strong one lets a download without a list keep
               a part)
    ranges=1   a request's "Range: bytes=N-" is answered 206 with the rest, unless
               its If-Range is not the etag
    ranges=all|first|lie  any "Range: bytes=A-B,C-D,..." is answered 206: all its
               ranges (several as multipart/byteranges), only the first one (as
               many CDNs do), or all of them with one byte of each changed (the
               first, or the lie_at=N'th when the range is longer)
    encoding=E a Content-Encoding header E; with gzip the body (len bytes) is
               compressed, and cl, drop and stall count the compressed bytes
    te=gzip    the body gzip-compressed under Transfer-Encoding: gzip, chunked (a
               transfer coding, which a client that sent no TE never asked for)

    With a root directory, a request without len, src or body is answered with
    the file its path names under the root (404 when there is none), and the
    server's rules add their keys to the query of every request whose path
    contains their text: `--rule slow=chunk=4096&delay_ms=50` trickles every
    file with "slow" in its name; `--rule big=stall=65536` holds back all but
    the first 64 KB. Keys in the request's own query win.
    """

    protocol_version = "HTTP/1.1"
    stalls = threading.Event()

    def log_message(self, *args):
        pass

    def setup(self):
        super().setup()
        self.rfile = RecordingReader(self.rfile)

    def record(self):
        head = bytes(self.rfile.seen)
        self.rfile.seen.clear()
        srv = self.server
        with srv.log_lock:
            with open(srv.log_path, "a") as f:
                f.write('"%s"\n' % self.requestline)
            with open(srv.heads_path, "ab") as f:
                f.write(head)
            if srv.echo:
                try:
                    print(self.requestline, flush=True)
                except (OSError, ValueError):
                    srv.echo = False  # nobody reads any more

    def query(self):
        q = {}
        for text, keys in self.server.rules:
            if text in self.path:
                q.update(keys)
        parsed = urllib.parse.urlparse(self.path)
        # latin-1: every %XX is the byte XX, so that body= can carry any byte.
        q.update({k: v[-1] for k, v in
                  urllib.parse.parse_qs(parsed.query, encoding="latin-1").items()})
        return parsed, q

    def file_under_root(self, parsed):
        root = self.server.root
        path = os.path.normpath(os.path.join(root, urllib.parse.unquote(parsed.path).lstrip("/")))
        if os.path.commonpath([root, path]) != root or not os.path.isfile(path):
            return None
        with open(path, "rb") as f:
            return f.read()

    def do_GET(self):
        self.record()
        parsed, q = self.query()
        if "drop_once" in q:
            with self.server.log_lock:
                if parsed.path not in self.server.dropped:
                    self.server.dropped.add(parsed.path)
                    q["drop"] = q["drop_once"]
        status = int(q.get("status", 200))
        if "src" in q:
            with open(q["src"], "rb") as f:
                text = f.read()
            n = int(q.get("len", len(text)))
            body = (text + b"#" * n)[:n]
        elif "body" in q:
            text = q["body"].encode("latin-1")
            n = int(q.get("len", len(text)))
            body = (text + b"#" * n)[:n]
        elif self.server.root and "len" not in q:
            body = self.file_under_root(parsed)
            if body is None:
                body, status = b"not found\n", 404
        else:
            body = pattern(int(q.get("len", 0)))
        encoding = q.get("encoding")
        if encoding == "gzip" or q.get("te") == "gzip":
            body = gzip.compress(body, mtime=0)
        if q.get("te") == "gzip":
            body = chunked(body, 4096)
        wanted = re.fullmatch(r"bytes=(\d+)-", self.headers.get("Range", ""))
        if (q.get("ranges") == "1" and status == 200 and wanted and not encoding and
                self.headers.get("If-Range", q.get("etag")) == q.get("etag") and
                int(wanted.group(1)) < len(body)):
            first = int(wanted.group(1))
            status = 206
            q["range"] = "bytes %d-%d/%d" % (first, len(body) - 1, len(body))
            body = body[first:]
        parts = None
        many = re.fullmatch(r"bytes=(\d+-\d+(?:,\d+-\d+)*)", self.headers.get("Range", ""))
        if q.get("ranges") in ("all", "first", "lie") and status == 200 and many:
            spans = [tuple(int(x) for x in r.split("-")) for r in many.group(1).split(",")]
            spans = [(a, min(b, len(body) - 1)) for a, b in spans if a < len(body)]
            if q["ranges"] == "first":
                spans = spans[:1]
            parts = []
            for a, b in spans:
                piece = bytearray(body[a:b + 1])
                if q["ranges"] == "lie":
                    at = int(q.get("lie_at", 0))
                    piece[at if at < len(piece) else 0] ^= 0xFF
                parts.append((a, b, bytes(piece)))
            status = 206
            if len(parts) == 1:
                a, b, piece = parts[0]
                q["range"] = "bytes %d-%d/%d" % (a, b, len(body))
                body, parts = piece, None
            else:
                out = bytearray()
                for a, b, piece in parts:
                    out += (b"\r\n--orvtestboundary\r\nContent-Type: application/octet-stream\r\n"
                            b"Content-Range: bytes %d-%d/%d\r\n\r\n" % (a, b, len(body)))
                    out += piece
                out += b"\r\n--orvtestboundary--\r\n"
                body = bytes(out)
        n = len(body)
        self.send_response(status)
        if parts:
            self.send_header("Content-Type", "multipart/byteranges; boundary=orvtestboundary")
        if "location" in q:
            self.send_header("Location", q["location"])
        if "range" in q:
            self.send_header("Content-Range", q["range"])
        if "etag" in q:
            self.send_header("ETag", q["etag"])
        if encoding:
            self.send_header("Content-Encoding", encoding)
        cl = q.get("cl", str(n))
        if q.get("te") == "gzip":
            self.send_header("Transfer-Encoding", "gzip, chunked")
        elif cl == "none":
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


class QuietHTTPServer(http.server.ThreadingHTTPServer):
    """Clients that hang up (on purpose, in most tests) are no error."""

    def handle_error(self, request, client_address):
        if not isinstance(sys.exc_info()[1], (ConnectionError, ssl.SSLError)):
            super().handle_error(request, client_address)


class FaultServer:
    """tls: speaks https with a certificate for 127.0.0.1 of its own, whose
    authority is cert.pem beside the log. root, rules (a list of (text, query)
    pairs) and echo: see FaultHandler and the module's notes."""

    def __init__(self, tls=False, root=None, rules=(), echo=False):
        self.tls = tls
        self.root = os.path.abspath(root) if root else None
        self.rules = [(text, {k: v[-1] for k, v in urllib.parse.parse_qs(query).items()})
                      for text, query in rules]
        self.echo = echo
        self.tmp = tempfile.mkdtemp(prefix="orv-fault-")
        self.log = os.path.join(self.tmp, "access.log")
        self.heads_log = os.path.join(self.tmp, "heads.log")
        open(self.log, "w").close()
        open(self.heads_log, "w").close()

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
        self.server = QuietHTTPServer(("127.0.0.1", 0), FaultHandler)
        self.server.daemon_threads = True
        self.server.log_path = self.log
        self.server.heads_path = self.heads_log
        self.server.log_lock = threading.Lock()
        self.server.dropped = set()
        self.server.root = self.root
        self.server.rules = self.rules
        self.server.echo = self.echo
        self.port = self.server.server_address[1]
        if self.tls:
            self._wrap_tls()
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()
        return self

    def heads(self):
        """Request heads so far, each as the client sent it (request line, header
        lines, the empty line)."""
        with open(self.heads_log, "rb") as f:
            data = f.read()
        return [part + b"\r\n\r\n" for part in data.split(b"\r\n\r\n")[:-1]]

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
    usage = ("usage: servers.py nginx ROOT [--limit-rate RATE] [--no-ranges] | "
             "servers.py fault|tls-fault [ROOT] "
             "[--rule TEXT=QUERY]... [--echo]")
    args = sys.argv[1:]
    if not args or args[0] not in ("nginx", "fault", "tls-fault"):
        sys.exit(usage)
    if args[0] == "nginx":
        if len(args) < 2:
            sys.exit(usage)
        rest, limit, ranges = args[2:], None, True
        while rest:
            arg = rest.pop(0)
            if arg == "--limit-rate" and rest:
                limit = rest.pop(0)
            elif arg == "--no-ranges":
                ranges = False
            else:
                sys.exit(usage)
        srv = Nginx(args[1], limit_rate=limit, ranges=ranges)
    else:
        root, rules, echo = None, [], False
        rest = args[1:]
        if rest and not rest[0].startswith("--"):
            root = rest.pop(0) or None
        while rest:
            arg = rest.pop(0)
            if arg == "--echo":
                echo = True
            elif arg == "--rule" and rest and "=" in rest[0]:
                text, query = rest.pop(0).split("=", 1)
                rules.append((text, query))
            else:
                sys.exit(usage)
        srv = FaultServer(tls=args[0] == "tls-fault", root=root, rules=rules, echo=echo)
    done = threading.Event()
    signal.signal(signal.SIGTERM, lambda *a: done.set())
    with srv:
        print("PORT %d LOG %s" % (srv.port, srv.log), flush=True)
        threading.Thread(target=lambda: (sys.stdin.read(), done.set()), daemon=True).start()
        done.wait()


if __name__ == "__main__":
    main()
