#!/usr/bin/python3
"""HTTP/2 test server (python3-h2): cleartext with prior knowledge, or TLS
with ALPN "h2" (--cert/--key). Every request gets 200 with the body
"h2 <method> <path>"; each request is logged as one JSON line
{"method", "path", "headers": ["name: value", ...], "alpn"}. Prints
"READY <port>" once listening.
"""
import argparse
import json
import socket
import ssl
import sys
import threading

import h2.config
import h2.connection
import h2.events


def handle(sock, log_path, alpn):
    conn = h2.connection.H2Connection(h2.config.H2Configuration(client_side=False))
    conn.initiate_connection()
    sock.sendall(conn.data_to_send())
    requests = {}
    while True:
        data = sock.recv(65536)
        if not data:
            break
        for event in conn.receive_data(data):
            if isinstance(event, h2.events.RequestReceived):
                requests[event.stream_id] = dict(
                    (k.decode() if isinstance(k, bytes) else k,
                     v.decode() if isinstance(v, bytes) else v) for k, v in event.headers)
            elif isinstance(event, h2.events.DataReceived):
                conn.acknowledge_received_data(event.flow_controlled_length, event.stream_id)
            elif isinstance(event, h2.events.StreamEnded):
                hdrs = requests.pop(event.stream_id, {})
                if log_path:
                    with open(log_path, "a") as f:
                        f.write(json.dumps({"method": hdrs.get(":method"), "path": hdrs.get(":path"),
                                            "headers": ["%s: %s" % kv for kv in hdrs.items()],
                                            "alpn": alpn}) + "\n")
                body = ("h2 %s %s" % (hdrs.get(":method"), hdrs.get(":path"))).encode()
                conn.send_headers(event.stream_id, [(":status", "200"),
                                                    ("content-length", str(len(body))),
                                                    ("content-type", "text/plain")])
                conn.send_data(event.stream_id, body, end_stream=True)
        sock.sendall(conn.data_to_send())
    sock.close()


def main():
    p = argparse.ArgumentParser(description="HTTP/2 test server")
    p.add_argument("--log")
    p.add_argument("--cert")
    p.add_argument("--key")
    args = p.parse_args()
    ctx = None
    if args.cert:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(args.cert, args.key)
        ctx.set_alpn_protocols(["h2"])
    listener = socket.socket()
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", 0))
    listener.listen(8)
    print("READY %d" % listener.getsockname()[1], flush=True)
    while True:
        sock, _ = listener.accept()
        alpn = None
        if ctx:
            try:
                sock = ctx.wrap_socket(sock, server_side=True)
            except (ssl.SSLError, OSError):
                sock.close()
                continue
            alpn = sock.selected_alpn_protocol()
        threading.Thread(target=handle, args=(sock, args.log, alpn), daemon=True).start()


if __name__ == "__main__":
    sys.exit(main())
