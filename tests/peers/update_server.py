"""The fake controller with what the updater needs on top: files served by
GET (agent executables under "/updates/..." and component files) to
clients holding a certificate the controller issued, and every response
the agent sends kept whole in the transcript, payload included.

    ctl = UpdateController(ca_dir, work, host_name).start()
    ctl.files["/updates/kelmo/Windows-i386/qx-kelmohost.exe-3.1.0"] = b"..."
    ctl.cut_off["/big"] = (b"first half", 100000)  # announce 100000, send, close

Transcript entries: {"kind": "file", "path", "client_cn", "status"} per GET
and {"kind": "response", "name", "status", "payload_hex",
"protocol_error_code", "protocol_error_details"} per response packet.
"""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import controller as fake  # noqa: E402


class _UpdateHandler(fake._Handler):
    def do_GET(self):
        if self.path.startswith("/ostrel/"):
            return super().do_GET()
        entry = self._base("GET")
        entry["kind"] = "file"
        if entry["client_cn"] not in self.ctl.issued:
            entry["status"] = 403
            self.ctl.record(entry)
            return self._reply(403)
        cut = self.ctl.cut_off.get(self.path)
        if cut is not None:
            entry["status"] = 200
            self.ctl.record(entry)
            data, announced = cut
            self.send_response(200)
            self.send_header("Content-Length", str(announced))
            self.end_headers()
            self.wfile.write(data)
            self.wfile.flush()
            self.close_connection = True
            return
        data = self.ctl.files.get(self.path)
        entry["status"] = 200 if data is not None else 404
        self.ctl.record(entry)
        self._reply(entry["status"], data if data is not None else b"not found")

    def _body(self):
        data = super()._body()
        try:
            pkt = fake.parse_packet(data)
        except Exception:
            return data
        if pkt["kind"] == "response":
            self.ctl.record({"kind": "response", "name": pkt["name"], "status": pkt["status"],
                             "payload_hex": pkt["payload"].hex(),
                             "protocol_error_code": pkt.get("protocol_error_code"),
                             "protocol_error_details": pkt.get("protocol_error_details")})
        return data


class UpdateController(fake.Controller):
    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        self.files = {}
        self.cut_off = {}
        self.httpd.RequestHandlerClass = type("Handler", (_UpdateHandler,), {"ctl": self})

    def issue_host_identity(self, dest_dir):
        """Writes host_crt.pem and host_key.pem, a pair this controller accepts."""
        crt, key = self.issue_identity("ec")
        os.makedirs(dest_dir, exist_ok=True)
        for name, text in (("host_crt.pem", crt), ("host_key.pem", key)):
            with open(os.path.join(dest_dir, name), "w") as f:
                f.write(text)
