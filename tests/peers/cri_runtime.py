#!/usr/bin/python3
"""Fake container runtime for the CRI tests, on a Unix socket.

grpc mode (default): a gRPC server (python3-grpcio) serving the CRI subset
of qel-proto/cri_api.proto from a JSON scenario:

  {"versions": ["v1"],                 API versions served (default ["v1"])
   "version": {VersionResponse},       answer of Version
   "containers": [{Container}, ...],   answer of ListContainers
   "container_status": {"<id>": {ContainerStatusResponse}},
   "pod_status": {"<pod id>": {PodSandboxStatusResponse}},
   "image_status": {"<image ref>": {ImageStatusResponse}},
   "errors": {"<Method>": [code, "message"]}}   abort that method

Messages are given in protobuf's JSON mapping. An id missing from a status
table is answered with NOT_FOUND. Every call is logged as one JSON line
{"path", "request" (JSON mapping), "metadata": ["name: value", ...]}.

raw mode (--raw): an HTTP/2 server (python3-h2) that answers each POST from
a script {"<path>": {"headers": [[name, value], ...], "body": "<hex>",
"trailers": [[name, value], ...], "early": true or N}} (headers after
":status 200"; no trailers when the list is missing) and logs {"path",
"headers": [...], "body": "<hex>"}: for replies that a gRPC server never
sends. An early answer (to every request of the path, or to its first N) is
sent as soon as the request's headers arrive, before any of its body is
read, and the stream is then reset (NO_ERROR), as a server does that
answers a request it will not read.

Prints "READY 0" once the socket accepts connections.
"""
import argparse
import json
import os
import socket
import sys
import threading
import time

sys.path.insert(1, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "system"))
import load_support  # noqa: E402  (tests/system: bounds that grow with the load)


def log_line(path, record):
    if path:
        with open(path, "a") as f:
            f.write(json.dumps(record) + "\n")


# --- grpc mode

def serve_grpc(args):
    os.environ["QX_BUILD_DIR"] = args.build_dir
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    from concurrent import futures

    import grpc
    from google.protobuf import json_format

    import qx_schemas
    cri = qx_schemas.cri

    with open(args.script) as f:
        scenario = json.load(f)
    errors = scenario.get("errors", {})

    def table_answer(table, key, cls, context):
        entry = scenario.get(table, {}).get(key)
        if entry is None:
            context.abort(grpc.StatusCode.NOT_FOUND, "no such object %s" % key)
        return json_format.ParseDict(entry, cls())

    answers = {
        "Version": (cri.VersionRequest, cri.VersionResponse,
                    lambda req, ctx: json_format.ParseDict(scenario.get("version", {}),
                                                           cri.VersionResponse())),
        "ListContainers": (cri.ListContainersRequest, cri.ListContainersResponse,
                           lambda req, ctx: json_format.ParseDict(
                               {"containers": scenario.get("containers", [])},
                               cri.ListContainersResponse())),
        "ContainerStatus": (cri.ContainerStatusRequest, cri.ContainerStatusResponse,
                            lambda req, ctx: table_answer("container_status", req.container_id,
                                                          cri.ContainerStatusResponse, ctx)),
        "PodSandboxStatus": (cri.PodSandboxStatusRequest, cri.PodSandboxStatusResponse,
                             lambda req, ctx: table_answer("pod_status", req.pod_sandbox_id,
                                                           cri.PodSandboxStatusResponse, ctx)),
        "ImageStatus": (cri.ImageStatusRequest, cri.ImageStatusResponse,
                        lambda req, ctx: table_answer("image_status", req.image.image,
                                                      cri.ImageStatusResponse, ctx)),
    }
    lock = threading.Lock()

    def handler(service, method, req_cls, resp_cls, answer):
        def call(request, context):
            with lock:
                log_line(args.log, {
                    "path": "/runtime.%s.%s/%s" % (version_of[service], service_name[service],
                                                   method),
                    "request": json_format.MessageToDict(request,
                                                         preserving_proto_field_name=True),
                    "metadata": ["%s: %s" % (m.key, m.value)
                                 for m in context.invocation_metadata()]})
            if method in errors:
                code, text = errors[method]
                context.abort(grpc.StatusCode(_code_tuple(code)), text)
            return answer(request, context)
        return grpc.unary_unary_rpc_method_handler(
            call, request_deserializer=req_cls.FromString,
            response_serializer=resp_cls.SerializeToString)

    def _code_tuple(number):
        for c in grpc.StatusCode:
            if c.value[0] == number:
                return c.value
        raise ValueError(number)

    version_of = {}
    service_name = {}
    handlers = []
    for version in scenario.get("versions", ["v1"]):
        for service, methods in (("RuntimeService", ("Version", "ListContainers",
                                                     "ContainerStatus", "PodSandboxStatus")),
                                 ("ImageService", ("ImageStatus",))):
            full = "runtime.%s.%s" % (version, service)
            version_of[full] = version
            service_name[full] = service
            table = {m: handler(full, m, *answers[m]) for m in methods}
            handlers.append(grpc.method_handlers_generic_handler(full, table))

    server = grpc.server(futures.ThreadPoolExecutor(max_workers=4), handlers=handlers)
    server.add_insecure_port("unix:" + args.socket)
    server.start()
    wait_for_socket(args.socket)
    print("READY 0", flush=True)
    server.wait_for_termination()


# --- raw mode

def raw_connection(sock, script, log_path):
    try:
        raw_exchange(sock, script, log_path)
    except OSError:
        pass  # the client closed its connection
    finally:
        sock.close()


early_seen = {}  # path -> early answers given, over all connections


def answers_early(script, path, seen):
    early = script.get(path, {}).get("early", False)
    if early is not True and seen.get(path, 0) >= int(early):
        return False
    seen[path] = seen.get(path, 0) + 1
    return True


def raw_exchange(sock, script, log_path):
    import h2.config
    import h2.connection
    import h2.errors
    import h2.events
    import h2.exceptions

    conn = h2.connection.H2Connection(h2.config.H2Configuration(client_side=False,
                                                                header_encoding="utf-8"))
    conn.initiate_connection()
    sock.sendall(conn.data_to_send())
    streams = {}
    while True:
        data = sock.recv(65536)
        if not data:
            break
        for event in conn.receive_data(data):
            if isinstance(event, h2.events.RequestReceived):
                streams[event.stream_id] = {"headers": event.headers, "body": b""}
                if answers_early(script, dict(event.headers).get(":path"), early_seen):
                    raw_answer(conn, event.stream_id, streams.pop(event.stream_id), script, log_path)
                    try:
                        conn.reset_stream(event.stream_id, h2.errors.ErrorCodes.NO_ERROR)
                    except h2.exceptions.StreamClosedError:
                        pass  # the whole request came with its headers: nothing to stop
            elif isinstance(event, h2.events.DataReceived):
                if event.stream_id in streams:
                    streams[event.stream_id]["body"] += event.data
                    conn.acknowledge_received_data(event.flow_controlled_length, event.stream_id)
            elif isinstance(event, h2.events.StreamEnded) and event.stream_id in streams:
                raw_answer(conn, event.stream_id, streams.pop(event.stream_id), script, log_path)
        sock.sendall(conn.data_to_send())


def raw_answer(conn, stream_id, request, script, log_path):
    headers = request["headers"]
    path = dict(headers).get(":path")
    log_line(log_path, {"path": path, "headers": ["%s: %s" % kv for kv in headers],
                        "body": request["body"].hex()})
    answer = script.get(path, {"headers": [], "body": "", "trailers": [["grpc-status", "12"]]})
    body = bytes.fromhex(answer.get("body", ""))
    trailers = answer.get("trailers")
    conn.send_headers(stream_id, [(":status", "200")] + [tuple(h) for h in answer.get("headers", [])],
                      end_stream=not body and not trailers)
    if body:
        conn.send_data(stream_id, body, end_stream=not trailers)
    if trailers:
        conn.send_headers(stream_id, [tuple(t) for t in trailers], end_stream=True)


def serve_raw(args):
    with open(args.script) as f:
        script = json.load(f)
    listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    listener.bind(args.socket)
    listener.listen(8)
    print("READY 0", flush=True)
    while True:
        sock, _ = listener.accept()
        threading.Thread(target=raw_connection, args=(sock, script, args.log), daemon=True).start()


def wait_for_socket(path):
    """Until path accepts: 10 s on an idle machine, where the server listens
    at once, stretched by the load."""
    deadline = load_support.Deadline(10)
    while not deadline.passed():
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        try:
            s.connect(path)
            return
        except OSError:
            time.sleep(0.05)
        finally:
            s.close()


def main():
    p = argparse.ArgumentParser(description="fake CRI runtime")
    p.add_argument("--socket", required=True)
    p.add_argument("--script", required=True)
    p.add_argument("--log")
    p.add_argument("--build-dir", default=os.environ.get("QX_BUILD_DIR", ""))
    p.add_argument("--raw", action="store_true")
    args = p.parse_args()
    if os.path.exists(args.socket):
        os.unlink(args.socket)
    (serve_raw if args.raw else serve_grpc)(args)


if __name__ == "__main__":
    sys.exit(main())
