"""A pass-through HTTP proxy that writes down every request it forwards.

usage: logging_proxy.py PORT UPSTREAM_PORT LOG

Listens on 127.0.0.1:PORT and hands each request, whatever its method, to
tarvelin on 127.0.0.1:UPSTREAM_PORT, passing the answer back unchanged
(status, headers, body). For every request it appends one JSON line to LOG:
method, target, the request's headers (names in lower case) and the status
that the service answered. The browser test reads it to see what reached
the service; tarvelin itself does not log OPTIONS requests.
"""

import http.client
import json
import sys
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

# Headers that belong to one connection, not to the request or answer.
HOP = {"connection", "keep-alive", "proxy-connection", "te", "trailer",
       "transfer-encoding", "upgrade"}


class Forward(BaseHTTPRequestHandler):
    def forward(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else None
        headers = {k: v for k, v in self.headers.items() if k.lower() not in HOP}
        up = http.client.HTTPConnection("127.0.0.1", self.server.upstream, timeout=30)
        try:
            up.request(self.command, self.path, body=body, headers=headers)
            r = up.getresponse()
            data = r.read()
        finally:
            up.close()
        self.server.write(self.command, self.path, self.headers, r.status)
        # send_response_only: no Server or Date header of this proxy's own.
        self.send_response_only(r.status, r.reason)
        for k, v in r.getheaders():
            if k.lower() not in HOP:
                self.send_header(k, v)
        self.end_headers()
        self.wfile.write(data)

    do_GET = do_POST = do_OPTIONS = do_HEAD = do_PUT = do_DELETE = forward

    def log_message(self, *args):
        pass


class Proxy(ThreadingHTTPServer):
    def __init__(self, port, upstream, log_path):
        super().__init__(("127.0.0.1", port), Forward)
        self.upstream = upstream
        self.log = open(log_path, "a", encoding="utf-8")
        self.lock = threading.Lock()

    def write(self, method, target, headers, status):
        line = json.dumps({"method": method, "target": target, "status": status,
                           "headers": {k.lower(): v for k, v in headers.items()}})
        with self.lock:
            self.log.write(line + "\n")
            self.log.flush()


def main():
    if len(sys.argv) != 4:
        sys.exit(__doc__)
    Proxy(int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]).serve_forever()


if __name__ == "__main__":
    main()
