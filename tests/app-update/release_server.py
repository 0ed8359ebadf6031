#!/usr/bin/env python3
"""A release server for the update tests: serves one folder over HTTPS on 127.0.0.1 with the given
certificate, on the given port or a free one, and prints "port N" once it listens. Each request's path is
appended to the log file as "GET <path>" before it is answered, so a client that has its answer finds the
line there. Paths under /slow/ are sent in 1 KiB pieces every 10 ms with no announced length; /status/N
answers with status N. A path with one of the segments below is answered with a 302 and a short page:
  moved            to the same path without that segment, on this server
  moved-to-http    to the same path without that segment, over plain HTTP to this server's plain twin,
                   which serves the same folder, so a client that followed it would get the file
  moved-in-a-loop  to itself
  moved-far        to an address of 200 KiB on this server, longer than any header a client should hold

Usage: release_server.py ROOT CERTIFICATE KEY PORT LOG"""
import http.server
import os
import ssl
import sys
import time

import threading

root, cert, key, port, log_path = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4]), sys.argv[5]
log = open(log_path, "a")
log_lock = threading.Lock()


class Handler(http.server.BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def redirect(self):
        segments = self.path.split("/")
        kind = next((s for s in segments if s in ("moved", "moved-to-http", "moved-in-a-loop", "moved-far")), None)
        if kind is None:
            return False
        del segments[segments.index(kind)]
        rest = "/".join(segments)
        target = {"moved": rest, "moved-to-http": f"http://127.0.0.1:{plain.server_address[1]}{rest}",
                  "moved-in-a-loop": self.path, "moved-far": "/" + "x" * (200 * 1024) + rest}[kind]
        # A body a client must not take for the file: it would spoil a feed or a package.
        page = b"moved elsewhere\n"
        self.send_response(302)
        self.send_header("Location", target)
        self.send_header("Content-Length", str(len(page)))
        self.end_headers()
        self.wfile.write(page)
        return True

    def do_GET(self):
        with log_lock:
            log.write(f"GET {self.path}\n")
            log.flush()
        if self.redirect():
            return
        if self.path.startswith("/status/"):
            self.send_response(int(self.path.split("/")[2]))
            self.send_header("Content-Length", "9")
            self.end_headers()
            self.wfile.write(b"not here\n")
            return
        slow = self.path.startswith("/slow/")
        name = self.path[len("/slow/"):] if slow else self.path.lstrip("/")
        path = os.path.realpath(os.path.join(root, name))
        if not path.startswith(os.path.realpath(root) + os.sep) or not os.path.isfile(path):
            self.send_error(404)
            return
        with open(path, "rb") as f:
            body = f.read()
        self.send_response(200)
        if slow:
            # No length: the body ends when the connection closes.
            self.close_connection = True
            self.end_headers()
            for i in range(0, len(body), 1024):
                self.wfile.write(body[i:i + 1024])
                self.wfile.flush()
                time.sleep(0.01)
            return
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)


plain = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
threading.Thread(target=plain.serve_forever, daemon=True).start()
server = http.server.ThreadingHTTPServer(("127.0.0.1", port), Handler)
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(cert, key)
server.socket = context.wrap_socket(server.socket, server_side=True)
print(f"port {server.server_address[1]}", flush=True)
server.serve_forever()
