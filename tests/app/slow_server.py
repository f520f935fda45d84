"""Serves a directory on 127.0.0.1, except that files named *slow* trickle out
(4 KB every 50 ms), so that a client can be stopped in the middle of one. They
carry a strong ETag and answer "Range: bytes=N-" (with a matching If-Range) with
the rest, so that a client may resume one.
Usage: slow_server.py DIR [PORT] (PORT: a server back on the port of one that
went away; none: any free port). Prints the port, then each request path as it
arrives."""
import http.server
import os
import sys
import time


class Handler(http.server.SimpleHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def do_GET(self):
        print("GET " + self.path, flush=True)
        if "slow" not in self.path:
            return super().do_GET()
        path = self.translate_path(self.path)
        size = os.path.getsize(path)
        etag = '"%d-%d"' % (size, int(os.path.getmtime(path)))
        first = 0
        wanted = self.headers.get("Range", "")
        if (wanted.startswith("bytes=") and wanted.endswith("-") and
                self.headers.get("If-Range", etag) == etag):
            first = min(int(wanted[6:-1]), size)
        if first:
            self.send_response(206)
            self.send_header("Content-Range", "bytes %d-%d/%d" % (first, size - 1, size))
        else:
            self.send_response(200)
        self.send_header("ETag", etag)
        self.send_header("Content-Length", str(size - first))
        self.end_headers()
        with open(path, "rb") as f:
            f.seek(first)
            while True:
                block = f.read(4096)
                if not block:
                    break
                try:
                    self.wfile.write(block)
                    self.wfile.flush()
                except OSError:
                    return
                time.sleep(0.05)

    def log_message(self, *args):
        pass


def main():
    os.chdir(sys.argv[1])
    port = int(sys.argv[2]) if len(sys.argv) > 2 else 0
    server = http.server.ThreadingHTTPServer(("127.0.0.1", port), Handler)
    print("port %d" % server.server_address[1], flush=True)
    server.serve_forever()


main()
