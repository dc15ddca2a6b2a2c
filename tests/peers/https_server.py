#!/usr/bin/python3
"""Scripted HTTP/1.1 server for tests: plain, TLS (optionally requiring a
client certificate signed by a test CA) or on a Unix-domain socket.

It plays answers from a JSON script and writes one JSON line per request to
a log, so a test can check what arrived. Once listening it prints
"READY <port>" (0 for a Unix socket) on standard output.

Script (all keys optional):
  {"routes": {"/path": [answer, answer, ...]}, "default": answer}
A request takes the next answer of its path (query ignored); the last one
repeats. Unknown paths get "default", else 404. An answer:
  {"status": 200, "headers": [["Name", "value"], ...], "body": "text",
   "body_hex": "1f8b...",   # binary body (in place of "body")
   "repeat": n,           # send the body n times over
   "content_length": n,   # announce n bytes instead of the body's length
   "close": true,         # close the connection after the answer
   "reset": true}         # no answer: reset the connection (TCP RST)
A status of 101 gets no Content-Length; the body then follows the headers
as raw bytes of the switched protocol and the connection is closed.
"{port}" in header values and bodies becomes this server's port, so an
answer can redirect to the server itself.

Log lines: {"n", "t" (time.time()), "method", "path", "version",
"headers": ["Name: value", ...], "body_hex", "client_cert" (subject or
null), "peer"}.

Library use: import this file and call make_server(...) and serve(...) to
put another handler behind the same listener set-up.
"""
import argparse
import http.server
import json
import os
import socket
import socketserver
import ssl
import struct
import sys
import threading
import time


class ScriptState:
    def __init__(self, script, log_path, port):
        self.script = script
        self.log_path = log_path
        self.port = port
        self.counts = {}
        self.n = 0
        self.lock = threading.Lock()

    def next_answer(self, path):
        with self.lock:
            answers = self.script.get("routes", {}).get(path)
            if not answers:
                return self.script.get("default", {"status": 404, "body": "not found"})
            i = self.counts.get(path, 0)
            self.counts[path] = i + 1
            return answers[min(i, len(answers) - 1)]

    def record(self, entry):
        with self.lock:
            self.n += 1
            entry["n"] = self.n
            if self.log_path:
                with open(self.log_path, "a") as f:
                    f.write(json.dumps(entry) + "\n")


class ScriptHandler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    state = None  # set by make_server

    def log_message(self, fmt, *args):
        pass

    def address_string(self):
        return str(self.client_address)

    def _client_cert(self):
        getpeercert = getattr(self.connection, "getpeercert", None)
        cert = getpeercert() if getpeercert else None
        if not cert:
            return None
        return "/".join("%s=%s" % kv for rdn in cert.get("subject", ()) for kv in rdn)

    def _read_body(self):
        if self.headers.get("Transfer-Encoding", "").lower() == "chunked":
            data = b""
            while True:
                size = int(self.rfile.readline().split(b";")[0], 16)
                if size == 0:
                    self.rfile.readline()
                    return data
                data += self.rfile.read(size)
                self.rfile.readline()
        return self.rfile.read(int(self.headers.get("Content-Length", "0") or 0))

    def _handle(self):
        body = self._read_body()
        path = self.path.split("?", 1)[0]
        self.state.record({
            "t": time.time(), "method": self.command, "path": self.path,
            "version": self.request_version,
            "headers": ["%s: %s" % kv for kv in self.headers.items()],
            "body_hex": body.hex(), "client_cert": self._client_cert(),
            "peer": str(self.client_address),
        })
        self.answer(self.state.next_answer(path))

    def answer(self, a):
        if a.get("reset"):
            # Closed with a zero linger time: the peer gets an RST, as from
            # a proxy that drops the connection, and no TLS close alert.
            self.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            self.wfile.close()
            self.rfile.close()
            self.connection.close()
            self.close_connection = True
            return
        port = str(self.state.port)
        if "body_hex" in a:
            payload = bytes.fromhex(a["body_hex"]) * a.get("repeat", 1)
        else:
            payload = a.get("body", "").replace("{port}", port).encode() * a.get("repeat", 1)
        status = a.get("status", 200)
        self.send_response(status)
        names = set()
        for name, value in a.get("headers", []):
            names.add(name.lower())
            self.send_header(name, value.replace("{port}", port))
        if status == 101:
            self.close_connection = True
        elif "content-length" not in names:
            self.send_header("Content-Length", str(a.get("content_length", len(payload))))
        if a.get("close"):
            self.send_header("Connection", "close")
            self.close_connection = True
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(payload)
        self.wfile.flush()

    do_GET = do_POST = do_PUT = do_DELETE = do_HEAD = _handle


class TcpServer(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True


class UnixServer(socketserver.ThreadingMixIn, socketserver.UnixStreamServer):
    daemon_threads = True


def tls_context(cert, key, ca=None, require_client_cert=False, alpn=None):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(cert, key)
    if ca:
        ctx.load_verify_locations(ca)
    if require_client_cert:
        ctx.verify_mode = ssl.CERT_REQUIRED
    if alpn:
        ctx.set_alpn_protocols(alpn)
    return ctx


def make_server(handler, host="127.0.0.1", port=0, unix_path=None, ctx=None):
    """A threading server on host:port or a Unix socket, wrapped in TLS when ctx is given."""
    if unix_path:
        if os.path.exists(unix_path):
            os.unlink(unix_path)
        server = UnixServer(unix_path, handler)
    else:
        server = TcpServer((host, port), handler)
    if ctx:
        server.socket = ctx.wrap_socket(server.socket, server_side=True)
    return server


def serve(server, port):
    print("READY %d" % port, flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("--script", help="JSON script file")
    p.add_argument("--log", help="request log (JSON lines)")
    p.add_argument("--port", type=int, default=0)
    p.add_argument("--unix", help="listen on this Unix-domain socket")
    p.add_argument("--cert")
    p.add_argument("--key")
    p.add_argument("--ca", help="CA that client certificates must chain to")
    p.add_argument("--require-client-cert", action="store_true")
    args = p.parse_args()

    script = {}
    if args.script:
        with open(args.script) as f:
            script = json.load(f)
    ctx = None
    if args.cert:
        ctx = tls_context(args.cert, args.key, args.ca, args.require_client_cert)

    class Handler(ScriptHandler):
        pass

    server = make_server(Handler, port=args.port, unix_path=args.unix, ctx=ctx)
    port = 0 if args.unix else server.server_address[1]
    Handler.state = ScriptState(script, args.log, port)
    serve(server, port)


if __name__ == "__main__":
    sys.exit(main())
