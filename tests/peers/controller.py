"""A fake controller for the system tests and the demo.

One HTTPS server on a loopback address that plays the maker's controller
host: the provisioning endpoint ("/ostrel/<product>/<mode>/<instance>/new"),
key validation ("/ostrel/validate/<key>") and the controller path, where it
speaks the packet format through the classes generated from our schemas.
Every client must present a certificate of the test CA: the installer's
provisioning certificate for the provisioning endpoints, a certificate this
server issued for the controller path.

What the server answers is scripted: tests queue provisioning answers and
controller packets; when a queue is empty the server issues a certificate
or idles the agent. Everything the agent sends is kept in a transcript
(in memory, and as JSON lines in a file when one is named).

Run as a program it serves until killed:
    controller.py --ca-dir DIR --work DIR --port N [--script FILE] [--transcript FILE]
"""
import argparse
import datetime
import http.server
import json
import os
import secrets
import socket
import ssl
import struct
import subprocess
import sys
import threading
import time
import zlib

_here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(1, os.path.join(_here, "..", "system"))
import load_support  # noqa: E402  (tests/system: bounds that grow with the load)


def _add_python_path():
    build = os.environ.get("QX_BUILD_DIR")
    if build:
        sys.path.insert(0, os.path.join(build, "python"))


_add_python_path()
from qel_proto import piqi_pb2 as qel_proto  # noqa: E402
from qel_control_proto import piqi_pb2 as qel_control  # noqa: E402
from host_metadata import piqi_pb2 as host_metadata  # noqa: E402

PROV_CN = "qx provisioning"


# --- certificates (openssl command line)

def _openssl(*args, cwd=None):
    subprocess.run(["openssl", *args], cwd=cwd, check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)


def make_key(path, kind="ec"):
    """kind "ec" writes a PKCS #8 key, "rsa" a traditional PKCS #1 one."""
    if kind == "rsa":
        _openssl("genrsa", "-traditional", "-out", path, "2048")
    else:
        _openssl("genpkey", "-algorithm", "EC", "-pkeyopt",
                 "ec_paramgen_curve:P-256", "-out", path)


def make_ca(ca_dir):
    os.makedirs(ca_dir, exist_ok=True)
    key = os.path.join(ca_dir, "ca_key.pem")
    crt = os.path.join(ca_dir, "ca_crt.pem")
    if not os.path.exists(crt):
        make_key(key)
        _openssl("req", "-x509", "-new", "-key", key, "-out", crt, "-days", "3650",
                 "-subj", "/CN=qx test CA")
    return crt, key


def _sign_dated(ca_dir, work, name, csr, crt, ext, dates):
    """Signs csr with the CA for the given (start, end) validity, each
    "YYYYMMDDHHMMSSZ", through "openssl ca" and a database of its own."""
    db = os.path.join(work, name + ".db")
    os.makedirs(db, exist_ok=True)
    open(os.path.join(db, "index.txt"), "w").close()
    with open(os.path.join(db, "serial"), "w") as f:
        f.write("%016x\n" % (secrets.randbits(62) + 1))  # random, as issue_cert's
    conf = os.path.join(work, name + ".cnf")
    with open(conf, "w") as f:
        f.write("[ca]\ndefault_ca = d\n[d]\ndatabase = %s/index.txt\nserial = %s/serial\nnew_certs_dir = %s\n"
                "default_md = sha256\npolicy = p\nunique_subject = no\n[p]\ncommonName = supplied\n"
                % (db, db, db))
    _openssl("ca", "-batch", "-config", conf, "-cert", os.path.join(ca_dir, "ca_crt.pem"),
             "-keyfile", os.path.join(ca_dir, "ca_key.pem"), "-notext",
             "-startdate", dates[0], "-enddate", dates[1], "-in", csr, "-out", crt, "-extfile", ext)


def cert_dates(start_days, end_days):
    """A validity from start_days to end_days from now (negative: past), as
    issue_cert takes it."""
    now = datetime.datetime.now(datetime.timezone.utc)
    return tuple((now + datetime.timedelta(days=d)).strftime("%Y%m%d%H%M%SZ") for d in (start_days, end_days))


def issue_cert(ca_dir, work, name, cn, san=None, key_kind="ec", dates=None):
    """Signs a certificate for cn with the CA in ca_dir; returns (crt, key).
    dates: its validity (cert_dates), else 30 days from now."""
    key = os.path.join(work, name + "_key.pem")
    csr = os.path.join(work, name + ".csr")
    crt = os.path.join(work, name + "_crt.pem")
    ext = os.path.join(work, name + ".ext")
    make_key(key, key_kind)
    _openssl("req", "-new", "-key", key, "-out", csr, "-subj", "/CN=" + cn)
    with open(ext, "w") as f:
        f.write("basicConstraints=CA:FALSE\n")
        if san:
            f.write("subjectAltName=" + ",".join(san) + "\n")
    if dates:
        _sign_dated(ca_dir, work, name, csr, crt, ext, dates)
        return crt, key
    # A random serial rather than a serial file beside the CA: the CA is
    # shared by every test of a build tree, and openssl rewrites that file
    # in place, so two signings at once could read it half written.
    _openssl("x509", "-req", "-in", csr, "-CA", os.path.join(ca_dir, "ca_crt.pem"),
             "-CAkey", os.path.join(ca_dir, "ca_key.pem"),
             "-set_serial", str(secrets.randbits(62) + 1),
             "-out", crt, "-days", "30", "-extfile", ext)
    return crt, key


# --- packets

def parse_packet(data):
    """Splits an agent packet into a dict: kind, name, fields, payload, sections."""
    if len(data) < 6:
        raise ValueError("short packet")
    hlen = struct.unpack(">I", data[2:6])[0]
    if 6 + hlen > len(data):
        raise ValueError("header runs past the packet")
    hdr = qel_proto.header()
    hdr.ParseFromString(data[6:6 + hlen])
    out = {"sections": []}
    pos = 6 + hlen
    size = 0
    if hdr.HasField("response"):
        r = hdr.response
        out.update(kind="response", name=r.request_name, status=r.status,
                   instance_id=r.instance_id)
        if r.status == qel_proto.response_status_protocol_error:
            out["protocol_error_code"] = r.protocol_error_code
            out["protocol_error_details"] = r.protocol_error_details
        size = r.size
    elif hdr.HasField("message"):
        m = hdr.message
        out.update(kind="message", name=m.name, instance_id=m.instance_id)
        size = m.size
    elif hdr.HasField("request"):
        out.update(kind="request", name=hdr.request.name)
        size = hdr.request.size
    else:
        out.update(kind="none", name="")
    out["payload"] = data[pos:pos + size]
    pos += size
    while pos + 4 <= len(data):
        slen = struct.unpack(">I", data[pos:pos + 4])[0]
        sh = qel_proto.section_header()
        sh.ParseFromString(data[pos + 4:pos + 4 + slen])
        pos += 4 + slen
        out["sections"].append({"name": sh.name, "data": data[pos:pos + sh.size]})
        pos += sh.size
    return out


def _host_type(data):
    """The "host_type" key of a host metadata section, or None."""
    md = host_metadata.metadata()
    md.ParseFromString(data)
    return next((e.value.str for e in md.data.elem if e.key == "host_type"), None)


def _frame(hdr, payload=b""):
    hb = hdr.SerializeToString()
    return bytes([1, 0]) + struct.pack(">I", len(hb)) + hb + payload


def make_request(name, payload=b""):
    hdr = qel_proto.header()
    hdr.request.name = name
    hdr.request.size = len(payload)
    return _frame(hdr, payload)


def make_message(name, payload=b""):
    hdr = qel_proto.header()
    hdr.message.name = name
    hdr.message.instance_id = "controller"
    hdr.message.size = len(payload)
    return _frame(hdr, payload)


def make_idle(timeout):
    m = qel_control.idle_message()
    m.timeout = timeout
    return make_message("qel_idle", m.SerializeToString())


def register_step(host_uuid, role_instance_uuid=None):
    """A scripted "qel_register" request with its input."""
    r = qel_control.register_input()
    r.host_uuid = host_uuid
    if role_instance_uuid is not None:
        r.role_instance_uuid = role_instance_uuid
    return {"request": "qel_register", "payload_hex": r.SerializeToString().hex()}


def packet_for(step):
    """The bytes of one scripted controller packet (a dict, see README)."""
    if "raw_hex" in step:
        return bytes.fromhex(step["raw_hex"])
    if step.get("neither"):
        return _frame(qel_proto.header())
    payload = bytes.fromhex(step.get("payload_hex", ""))
    if "request" in step:
        return make_request(step["request"], payload)
    if step.get("message") == "qel_idle":
        return make_idle(int(step.get("timeout", 60)))
    if "message" in step:
        return make_message(step["message"], payload)
    raise ValueError("unknown step %r" % (step,))


# --- the server

class Controller:
    """One fake controller host. name tells primary and backup apart in the
    transcript."""

    def __init__(self, ca_dir, work, host_name, port=0, name="primary",
                 bind="127.0.0.1", transcript_path=None, idle_timeout=3600, cert_dates=None):
        self.ca_dir = ca_dir
        self.work = work
        self.host_name = host_name
        self.name = name
        self.bind = bind
        self.idle_timeout = idle_timeout
        self.transcript_path = transcript_path
        self.transcript = []
        self.packets = []          # scripted controller packets (dicts)
        self.provision_answers = []  # scripted provisioning answers (dicts)
        self.issued = set()        # CNs of certificates this server issued
        self.api_keys = set()      # API keys used to provision
        self.lock = threading.Lock()
        self.cond = threading.Condition(self.lock)
        self.serial = 0
        self.conns = set()         # open client connections, closed by stop()
        os.makedirs(work, exist_ok=True)
        crt, key = issue_cert(ca_dir, work, "server_" + name, host_name,
                              ["DNS:" + host_name, "IP:127.0.0.1"], dates=cert_dates)
        self.cert_path = crt
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(crt, key)
        ctx.load_verify_locations(os.path.join(ca_dir, "ca_crt.pem"))
        ctx.verify_mode = ssl.CERT_REQUIRED
        handler = type("Handler", (_Handler,), {"ctl": self})
        self.httpd = _Server((bind, port), handler)
        self.httpd.socket = ctx.wrap_socket(self.httpd.socket, server_side=True)
        self.port = self.httpd.server_address[1]
        self.thread = None

    # scripting
    def queue(self, *steps):
        with self.lock:
            self.packets.extend(steps)

    def queue_provision(self, *answers):
        with self.lock:
            self.provision_answers.extend(answers)

    def start(self):
        self.thread = threading.Thread(target=self.httpd.serve_forever, daemon=True)
        self.thread.start()
        return self

    def stop(self):
        """Stops listening and drops every open connection, as a dead
        controller host would."""
        self.httpd.shutdown()
        self.httpd.server_close()
        with self.lock:
            conns = list(self.conns)
        for c in conns:
            try:
                c.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass

    def record(self, entry):
        entry["server"] = self.name
        entry["t"] = time.monotonic()  # when it arrived, before any answer went out
        with self.cond:
            self.transcript.append(entry)
            if self.transcript_path:
                with open(self.transcript_path, "a") as f:
                    f.write(json.dumps(entry) + "\n")
            self.cond.notify_all()

    def wait_for(self, pred, timeout=30):
        """Waits until some transcript entry satisfies pred; returns it, or
        None once timeout seconds, stretched by the machine's load, have
        passed. 30 s on an idle machine: well above the few seconds that a
        program's first exchange takes there (a start of the sanitizer-built
        program, a TLS session)."""
        deadline = load_support.Deadline(timeout)
        with self.cond:
            while True:
                for e in self.transcript:
                    if pred(e):
                        return e
                if deadline.passed():
                    return None
                self.cond.wait(deadline.slice())

    # provisioning
    def issue_identity(self, key_kind):
        with self.lock:
            self.serial += 1
            cn = "host-%s-%d" % (self.name, self.serial)
            self.issued.add(cn)
        crt, key = issue_cert(self.ca_dir, self.work, cn, cn, key_kind=key_kind)
        with open(crt) as f:
            c = f.read()
        with open(key) as f:
            k = f.read()
        return c, k

    def next_provision_answer(self):
        with self.lock:
            return self.provision_answers.pop(0) if self.provision_answers else {}

    def next_packet(self):
        with self.lock:
            if self.packets:
                return self.packets.pop(0)
        return {"message": "qel_idle", "timeout": self.idle_timeout}


class _Server(http.server.ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def handle_error(self, request, client_address):
        pass  # handshakes refused by the certificate check end up here


class _Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    # Each answer leaves in one send, flushed at the end of the request:
    # headers and body written apart made the body wait for the client's
    # delayed acknowledgement (about 40 ms per post), and woke the client
    # twice per answer.
    wbufsize = -1
    disable_nagle_algorithm = True
    ctl = None

    def log_message(self, fmt, *args):
        pass

    def setup(self):
        super().setup()
        with self.ctl.lock:
            self.ctl.conns.add(self.connection)

    def finish(self):
        try:
            super().finish()
        finally:
            with self.ctl.lock:
                self.ctl.conns.discard(self.connection)

    def _peer_cn(self):
        cert = self.connection.getpeercert() or {}
        for rdn in cert.get("subject", ()):
            for k, v in rdn:
                if k == "commonName":
                    return v
        return None

    def _body(self):
        n = int(self.headers.get("Content-Length") or 0)
        data = self.rfile.read(n) if n else b""
        if self.headers.get("Content-Encoding", "").lower() == "deflate":
            data = zlib.decompress(data)
        return data

    def _reply(self, status, body=b"", ctype="application/octet-stream"):
        self.send_response(status)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def _base(self, method):
        return {"method": method, "path": self.path, "client_cn": self._peer_cn(),
                "host_header": self.headers.get("Host")}

    def do_GET(self):
        entry = self._base("GET")
        if self.path.startswith("/ostrel/validate/"):
            key = self.path[len("/ostrel/validate/"):]
            entry["kind"] = "validate"
            self.ctl.record(entry)
            if entry["client_cn"] not in self.ctl.issued:
                return self._reply(403, b"{}", "application/json")
            ok = key in self.ctl.api_keys
            return self._reply(200 if ok else 403, b"{}", "application/json")
        self.ctl.record(entry)
        self._reply(404)

    def do_POST(self):
        body = self._body()
        parts = self.path.split("/")
        if len(parts) >= 6 and parts[1] == "ostrel" and parts[5] == "new":
            return self._provision(body, parts)
        return self._controller(body)

    def _provision(self, body, parts):
        entry = self._base("POST")
        entry["kind"] = "provision"
        entry["headers"] = {k: v for k, v in self.headers.items() if k.lower().startswith("x-vantrel")}
        entry["content_type"] = self.headers.get("Content-Type")
        try:
            entry["document"] = json.loads(body.decode())
        except ValueError:
            entry["document"] = None
            entry["raw_body"] = body.decode("latin-1")
        self.ctl.record(entry)
        if entry["client_cn"] != PROV_CN:
            return self._reply(403, b'{"code":"forbidden"}', "application/json")
        ans = self.ctl.next_provision_answer()
        if "status" in ans:
            return self._reply(ans["status"], json.dumps(ans.get("json", {})).encode(),
                               "application/json")
        key = self.headers.get("X-Vantrel-API-Key")
        if key:
            self.ctl.api_keys.add(key)
        crt, k = self.ctl.issue_identity(ans.get("key_kind", "ec"))
        text = crt if ans.get("cert_only") else crt + k
        self._reply(200, text.encode(), "application/x-pem-file")

    def _controller(self, body):
        entry = self._base("POST")
        entry["kind"] = "packet"
        if entry["client_cn"] not in self.ctl.issued:
            entry["refused"] = True
            self.ctl.record(entry)
            return self._reply(403)
        entry["content_encoding"] = self.headers.get("Content-Encoding")
        try:
            pkt = parse_packet(body)
            entry["packet"] = {k: v for k, v in pkt.items() if k not in ("payload", "sections")}
            entry["packet"]["sections"] = [s["name"] for s in pkt["sections"]]
            if pkt["kind"] == "response":
                entry["packet"]["payload_hex"] = pkt["payload"].hex()
            if pkt["kind"] == "message" and pkt["name"] in ("qel_hello", "qel_ready"):
                c = qel_control.checkin_message()
                c.ParseFromString(pkt["payload"])
                entry["checkin"] = {"app_version": c.app_version, "platform": c.platform}
                if c.HasField("transport_config_version"):
                    entry["checkin"]["transport_config_version"] = c.transport_config_version.decode()
            for sec in pkt["sections"]:
                if sec["name"] == "host_metadata":
                    entry["host_type"] = _host_type(sec["data"])
        except Exception as e:  # a bad packet is recorded, not fatal
            entry["parse_error"] = str(e)
        step = self.ctl.next_packet()
        entry["answer"] = step
        self.ctl.record(entry)
        if "http_status" in step:
            return self._reply(step["http_status"])
        if step.get("close"):
            self.close_connection = True
            self.connection.shutdown(socket.SHUT_RDWR)
            return
        self._reply(200, packet_for(step), "application/x-qel-proto")


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--ca-dir", required=True)
    ap.add_argument("--work", required=True)
    ap.add_argument("--host-name", required=True)
    ap.add_argument("--port", type=int, default=0)
    ap.add_argument("--bind", default="127.0.0.1")
    ap.add_argument("--name", default="primary")
    ap.add_argument("--script", help="JSON file: {\"packets\": [...], \"provision\": [...]}")
    ap.add_argument("--transcript")
    ap.add_argument("--idle-timeout", type=int, default=3600)
    ap.add_argument("--prov-cert", help="write a provisioning certificate pair to this directory")
    a = ap.parse_args()
    if a.bind not in ("127.0.0.1", "::1") and not a.bind.startswith("127."):
        sys.exit("the fake controller listens on loopback only")
    if a.prov_cert:
        make_prov_cert(a.ca_dir, a.work, a.prov_cert)
    ctl = Controller(a.ca_dir, a.work, a.host_name, a.port, a.name, a.bind,
                     a.transcript, a.idle_timeout)
    # Identities an earlier run in the same work folder issued stay valid,
    # so that an agent it provisioned still checks in after a restart.
    earlier = [n[:-len("_crt.pem")] for n in os.listdir(a.work)
               if n.startswith("host-%s-" % a.name) and n.endswith("_crt.pem")]
    ctl.issued.update(earlier)
    ctl.serial = max([int(n.rsplit("-", 1)[1]) for n in earlier] + [0])
    if a.script:
        with open(a.script) as f:
            s = json.load(f)
        ctl.queue(*s.get("packets", []))
        ctl.queue_provision(*s.get("provision", []))
    print("listening on %s:%d" % (a.bind, ctl.port), flush=True)
    ctl.httpd.serve_forever()


def make_prov_cert(ca_dir, work, dest, dates=None):
    """The installer's provisioning pair, prov_crt.pem and prov_key.pem in dest."""
    os.makedirs(work, exist_ok=True)
    crt, key = issue_cert(ca_dir, work, "prov", PROV_CN, dates=dates)
    os.makedirs(dest, exist_ok=True)
    for src, name in ((crt, "prov_crt.pem"), (key, "prov_key.pem")):
        with open(src) as f, open(os.path.join(dest, name), "w") as g:
            g.write(f.read())
    # as an installer leaves a private key: its owner's alone
    os.chmod(os.path.join(dest, "prov_key.pem"), 0o600)


if __name__ == "__main__":
    main()
