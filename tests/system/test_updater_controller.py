"""qx-updater against the fake controller: its product and controller path,
one response per request, agent executables and component files fetched
from the controller with its client certificate, an interrupted download,
and its end on "qel_shutdown" and on its shutdown event. Every run has its
own system root and directories; all traffic stays on 127.0.0.1."""
import hashlib
import http.server
import os
import re
import shutil
import subprocess
import sys
import threading
import time
import load_support  # bounds below: seconds on an idle machine, well above what each step takes there, times the load

import pytest

SRC = os.environ.get("QX_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", ".."))
BUILD = os.environ.get("QX_BUILD_DIR", os.path.join(SRC, "build", "test"))
sys.path.insert(0, os.path.join(SRC, "tests", "peers"))
import controller as fake  # noqa: E402
import update_server  # noqa: E402
from qx_schemas import component_proto, transport, updater_proto  # noqa: E402

HOST_NAME = "controller.qx.invalid"  # the URL host of every request to the controller
UPDATER = os.path.join(BUILD, "updater", "qx-updater")
PLAT_HELPER = os.path.join(BUILD, "tests", "plat_helper")
CA_DIR = os.path.join(BUILD, "testca")


pytestmark = pytest.mark.usefixtures("in_test_namespace")


class Updater:
    """One qx-updater process with a machine of its own, holding a host
    identity of the controller and trusting the test CA."""

    def __init__(self, tmp, ctl, extra=()):
        self.base = os.path.join(tmp, "base")
        self.shared = os.path.join(tmp, "shared")
        os.makedirs(self.base, exist_ok=True)
        ctl.issue_host_identity(self.shared)
        shutil.copy(os.path.join(CA_DIR, "ca_crt.pem"), os.path.join(self.base, "ca_crt.pem"))
        self.root = os.path.join(tmp, "root")
        self.env = dict(os.environ, QX_SYSTEM_ROOT=self.root, QX_CONSOLE="1")
        args = [UPDATER, "-i", "0unified", "--root-dir", self.base,
                "--share-dir", self.shared + ",SOFTWARE\\Vantrel",
                "--base-reg-path", "SOFTWARE\\Vantrel\\unified", "-H", "127.0.0.1",
                "-P", str(ctl.port), "-l", "t"] + list(extra)
        self.log_path = os.path.join(tmp, "updater.log")
        self.log = open(self.log_path, "w")
        self.proc = subprocess.Popen(args, stdout=self.log, stderr=subprocess.STDOUT, env=self.env)

    def lines(self):
        with open(self.log_path) as f:
            return f.read().splitlines()

    def wait_exit(self, timeout=30):
        """The exit code; timeout: seconds on an idle machine (where the
        updater ends within a few), stretched by the load."""
        try:
            return self.proc.wait(load_support.scaled(timeout))
        except subprocess.TimeoutExpired:
            raise AssertionError("still running:\n" + "\n".join(self.lines()[-40:]))

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait()
        self.log.close()


@pytest.fixture
def env(tmp_path):
    made = []

    def controller():
        c = update_server.UpdateController(CA_DIR, str(tmp_path / "ctl"), HOST_NAME,
                                           idle_timeout=3600).start()
        made.append(c)
        return c

    def updater(ctl, extra=()):
        u = Updater(str(tmp_path), ctl, extra)
        made.append(u)
        return u

    yield controller, updater
    for m in made:
        try:
            m.stop()
        except Exception:
            pass


def responses(ctl):
    return [e for e in ctl.transcript if e.get("kind") == "response"]


def reason(entry):
    e = updater_proto.error_details()
    e.ParseFromString(bytes.fromhex(entry["payload_hex"]))
    return e.reason


def update_agent_step(name, version):
    m = updater_proto.update_agent_input(name=name, version=version)
    return {"request": "update_agent", "payload_hex": m.SerializeToString().hex()}


def install_step(info, strict=None):
    m = updater_proto.install_component_input()
    m.info.CopyFrom(info)
    if strict is not None:
        m.strict = strict
    return {"request": "install_component", "payload_hex": m.SerializeToString().hex()}


def package(name, files, version_cmd, install_cmd):
    """A package whose files come from the controller itself (no host)."""
    info = component_proto.component_info(name=name, type=component_proto.package, version="1.0")
    for i, (fname, body) in enumerate(files):
        f = info.file if i == 0 else info.other_files.add()
        f.name = fname
        f.sha1 = hashlib.sha1(body).hexdigest()
        f.sources.add(port=0, uri_ref="/files/" + fname)
    info.version_command.add(command_line=version_cmd, success_codes=[0])
    info.install_command.add(command_line=install_cmd, success_codes=[0])
    return info


def test_requests_are_answered_one_each_then_shutdown(env, tmp_path):
    controller, updater = env
    ctl = controller()
    exe_path = "/updates/kelmo/Windows-i386/qx-kelmohost.exe-3.1.0"
    ctl.files[exe_path] = b"MZ kelmohost 3.1.0"
    ctl.files["/files/setup.sh"] = b"echo installed\n"
    ctl.files["/files/data.bin"] = b"\x00\x01payload"
    out = tmp_path / "installed.txt"
    pkg = package("pkg", [("setup.sh", b"echo installed\n"), ("data.bin", b"\x00\x01payload")],
                  "/bin/cat %s" % out, "/bin/sh -c 'sh setup.sh > %s'" % out)
    ctl.queue(update_agent_step("kelmohost", "3.1.0"),
              update_agent_step("vadi2", "1.0"),
              install_step(pkg),
              {"request": "remove_component"},
              {"request": "install_component", "payload_hex": "ffff"},
              {"message": "qel_shutdown"})
    u = updater(ctl)
    assert u.wait_exit() == 0

    check_in = ctl.wait_for(lambda e: e.get("kind") == "packet")
    assert check_in["path"] == "/qxharvest/unified/agent/updater"
    assert check_in["host_header"].startswith(HOST_NAME)
    got = [(r["name"], r["status"]) for r in responses(ctl)]
    assert got == [("update_agent", 200), ("update_agent", 500), ("install_component", 200),
                   ("remove_component", 1000), ("install_component", 1000)]
    r = responses(ctl)
    assert reason(r[1]) == "QUP00003 Unable to find client vadi2 version 1.0 URL"
    assert (r[3]["protocol_error_code"], r[3]["protocol_error_details"]) == \
        (404, "unknown updater request name")
    assert (r[4]["protocol_error_code"], r[4]["protocol_error_details"]) == \
        (400, "failed to parse request parameters")

    with open(os.path.join(u.base, "qx-kelmohost.exe.updated"), "rb") as f:
        assert f.read() == b"MZ kelmohost 3.1.0"
    assert out.read_text() == "installed\n"
    pkg_dir = os.path.join(u.base, "updates", "pkg")
    assert os.path.isdir(pkg_dir) and os.listdir(pkg_dir) == []
    gets = [e for e in ctl.transcript if e.get("kind") == "file"]
    assert [g["path"] for g in gets] == [exe_path, "/files/setup.sh", "/files/data.bin"]
    assert all(g["client_cn"] in ctl.issued and g["host_header"].startswith(HOST_NAME) for g in gets)


def test_interrupted_download_keeps_the_old_file(env):
    controller, updater = env
    ctl = controller()
    path = "/updates/unified/Windows-i386/qx-master.exe-2.27.0"
    ctl.cut_off[path] = (b"MZ" + b"x" * 5000, 1000000)
    ctl.queue(update_agent_step("master", "2.27.0"), {"message": "qel_shutdown"})
    u = updater(ctl, extra=())
    updated = os.path.join(u.base, "qx-master.exe.updated")
    with open(updated, "w") as f:
        f.write("previous update")
    assert u.wait_exit() == 0
    (r,) = responses(ctl)
    assert (r["name"], r["status"]) == ("update_agent", 500)
    assert reason(r) == "QUP00000 Unable to download " + path
    with open(updated) as f:
        assert f.read() == "previous update"
    assert not os.path.exists(updated + ".tmp")


def test_shutdown_event_ends_the_idle_updater(env):
    controller, updater = env
    ctl = controller()
    ctl.queue({"message": "qel_idle", "timeout": 3600})
    u = updater(ctl)
    assert ctl.wait_for(lambda e: e.get("kind") == "packet") is not None
    time.sleep(1.5)
    assert u.proc.poll() is None, "idles until told to stop"
    subprocess.run([PLAT_HELPER, "set", "updater"], env=u.env, check=True)
    assert u.wait_exit(15) == 0


def test_library_start_failure_exits_1(tmp_path):
    root = tmp_path / "root"
    env = dict(os.environ, QX_SYSTEM_ROOT=str(root), QX_CONSOLE="1")

    def updater():
        return subprocess.run([UPDATER], env=env, capture_output=True, text=True, timeout=60, cwd=str(tmp_path))

    # No machine at the root: refused before anything is made there.
    r = updater()
    assert r.returncode == 1 and "QEL00138E" in r.stderr, r.stderr
    assert not root.exists()
    # A machine without the agent, so no base path: the library does not start.
    made = subprocess.run([os.path.join(BUILD, "platform", "qx-reg"), "add", "SOFTWARE\\Other", "/f"], env=env,
                          capture_output=True, text=True, timeout=load_support.scaled(60))
    assert made.returncode == 0, made.stderr
    r = updater()
    assert r.returncode == 1
    assert "QEL00110E" in r.stderr and "QUPE [main] qel_main init fails" in r.stdout + r.stderr


def test_executable_component_over_plain_http_is_guarded_by_its_digest(env):
    # A source that names plain HTTP is fetched so: the SHA-1 the controller
    # sent decides whether the file is taken.
    controller, updater = env
    ctl = controller()
    good, bad = b"MZ kelmohost 3.2.0 over http", b"MZ something else"
    served = []

    class Files(http.server.BaseHTTPRequestHandler):
        def do_GET(self):
            served.append(self.path)
            body = good if self.path == "/exe/good" else bad
            self.send_response(200)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def log_message(self, *args):
            pass

    httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Files)
    threading.Thread(target=httpd.serve_forever, daemon=True).start()

    def component(path):
        info = component_proto.component_info(name="kelmohost", type=component_proto.executable,
                                               version="3.2.0")
        info.file.name = "kelmohost.exe"
        info.file.sha1 = hashlib.sha1(good).hexdigest()
        info.file.sources.add(schema=transport.http, host="127.0.0.1", port=httpd.server_port, uri_ref=path)
        return info

    try:
        ctl.queue(install_step(component("/exe/good")), install_step(component("/exe/bad")),
                  {"message": "qel_shutdown"})
        u = updater(ctl)
        assert u.wait_exit() == 0
    finally:
        httpd.shutdown()
        httpd.server_close()
    assert [(r["name"], r["status"]) for r in responses(ctl)] == \
        [("install_component", 200), ("install_component", 500)]
    assert reason(responses(ctl)[1]) == "QUP00012 Unable to download file kelmohost.exe"
    assert served == ["/exe/good", "/exe/bad"]
    with open(os.path.join(u.base, "qx-kelmohost.exe.updated"), "rb") as f:
        assert f.read() == good
