#!/usr/bin/python3
"""Fake cloud instance metadata service for tests: EC2 (with session
tokens), Azure or CloudStack, plain HTTP on one address and port.

It serves items from a JSON fixture and writes one JSON line per request to
a log. Once listening it prints "READY <port>" on standard output.

Fixture (all keys optional):
  {"cloud": "ec2" | "azure" | "cloudstack" | "ecs",
   "require_token": false,   # EC2: 401 for GETs without a valid token
   "token": "text",          # EC2: the session token PUT /latest/api/token gives
   "via": false,             # add "Via: 1.1 proxy" to every answer
   "delay": 0,               # seconds to wait before every answer
   "items": {"/path?query": "text" or answer}}
Items are looked up by the whole request target (query included), then by
the path alone; unknown items get 404. An answer:
  {"status": 200, "body": "text", "headers": [["Name", "value"]],
   "content_type": "text/plain", "delay": seconds}
EC2 token requests need "X-AWS-EC2-Metadata-Token-TTL-Seconds" (else 400).
Azure requests need "Metadata: true" (else 400).

Log lines: {"method", "path", "headers": ["Name: value", ...], "peer"}.
"""
import argparse
import http.server
import json
import os
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import https_server  # noqa: E402


class MetadataHandler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    fixture = {}
    log_path = None
    lock = threading.Lock()

    def log_message(self, fmt, *args):
        pass

    def _record(self):
        if not self.log_path:
            return
        entry = {"method": self.command, "path": self.path,
                 "headers": ["%s: %s" % kv for kv in self.headers.items()],
                 "peer": str(self.client_address)}
        with self.lock, open(self.log_path, "a") as f:
            f.write(json.dumps(entry) + "\n")

    def _send(self, status, body="", headers=(), content_type="text/plain", delay=0):
        time.sleep(delay or self.fixture.get("delay", 0))
        payload = body.encode()
        self.send_response(status)
        if content_type:
            self.send_header("Content-Type", content_type)
        for name, value in headers:
            self.send_header(name, value)
        if self.fixture.get("via"):
            self.send_header("Via", "1.1 proxy")
        self.send_header("Content-Length", str(len(payload)))
        self.end_headers()
        self.wfile.write(payload)
        self.wfile.flush()

    def _token(self):
        return self.fixture.get("token", "AQAEAFakeSessionToken==")

    def _refused(self):
        """The status that turns the request away, or None."""
        cloud = self.fixture.get("cloud", "ec2")
        if cloud == "azure" and self.headers.get("Metadata") != "true":
            return 400
        if cloud == "ec2" and self.fixture.get("require_token"):
            if self.headers.get("X-AWS-EC2-Metadata-Token") != self._token():
                return 401
        return None

    def do_PUT(self):
        self.rfile.read(int(self.headers.get("Content-Length", "0") or 0))
        self._record()
        if self.fixture.get("cloud", "ec2") != "ec2" or self.path != "/latest/api/token":
            return self._send(404, "not found")
        if not self.headers.get("X-AWS-EC2-Metadata-Token-TTL-Seconds"):
            return self._send(400, "missing TTL")
        self._send(200, self._token())

    def do_GET(self):
        self._record()
        refused = self._refused()
        if refused:
            return self._send(refused, "refused")
        items = self.fixture.get("items", {})
        item = items.get(self.path, items.get(self.path.split("?", 1)[0]))
        if item is None:
            return self._send(404, "not found")
        if isinstance(item, str):
            item = {"body": item}
        self._send(item.get("status", 200), item.get("body", ""), item.get("headers", []),
                   item.get("content_type", "text/plain"), item.get("delay", 0))


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("--fixture", help="JSON fixture file")
    p.add_argument("--log", help="request log (JSON lines)")
    p.add_argument("--host", default="127.0.0.1")
    p.add_argument("--port", type=int, default=0)
    args = p.parse_args()

    class Handler(MetadataHandler):
        pass

    if args.fixture:
        with open(args.fixture) as f:
            Handler.fixture = json.load(f)
    Handler.log_path = args.log
    server = https_server.make_server(Handler, host=args.host, port=args.port)
    https_server.serve(server, server.server_address[1])


if __name__ == "__main__":
    sys.exit(main())
