"""qx-master as a service and from a console: with NOTIFY_SOCKET it runs as
a service (status datagrams, SIGTERM as the stop control, a clean exit);
without it the dispatcher fails with 1063 and the same loop runs in the
console. Also the self-update start: an ".updated" supervisor is rotated in
and run as the ".current" child, whose status the parent exits with. No
controller answers: every connection goes to a closed port on 127.0.0.1."""
import os
import re
import shutil
import signal
import socket
import subprocess
import time

import pytest

import load_support

SRC = os.environ.get("QX_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", ".."))
BUILD = os.environ.get("QX_BUILD_DIR", os.path.join(SRC, "build", "test"))
MASTER = os.path.join(BUILD, "master", "qx-master-testca")
CLIENT = os.path.join(BUILD, "tests", "master_client")


pytestmark = pytest.mark.usefixtures("in_test_namespace")


# Bound but never listening: connections are refused, and no other test
# running at the same time can be given the port while this process lives.
_reserved = []


def closed_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    _reserved.append(s)
    return s.getsockname()[1]


def start(tmp, extra_env=None, pre_args=()):
    base = os.path.join(tmp, "base")
    shared = os.path.join(tmp, "shared")
    os.makedirs(base, exist_ok=True)
    os.makedirs(shared, exist_ok=True)
    args = [MASTER] + list(pre_args) + [
        "--root-dir", base, "--share-dir", shared + ",SOFTWARE\\Vantrel",
        "--base-reg-path", "SOFTWARE\\Vantrel\\unified", "-H", "127.0.0.1", "-P", str(closed_port()),
        "-l", "d"]
    env = dict(os.environ, QX_SYSTEM_ROOT=os.path.join(tmp, "root"), QX_TEST_WAIT_CAP="1",
               QX_TEST_SLICE_MS="100", QX_CONSOLE="1")
    env.pop("NOTIFY_SOCKET", None)
    env.update(extra_env or {})
    log = open(os.path.join(tmp, "master.log"), "w")
    return subprocess.Popen(args, stdout=log, stderr=subprocess.STDOUT, env=env), base


def text(tmp):
    with open(os.path.join(tmp, "master.log")) as f:
        return f.read()


def wait_for(pred, timeout=20):
    deadline = load_support.Deadline(timeout)
    while not deadline.passed():
        if pred():
            return True
        time.sleep(0.05)
    return False


def test_service_run_ignores_hangup_and_user_signals(tmp_path):
    """SIGHUP, SIGUSR1 and SIGUSR2 sent to the service's process are noted
    and change nothing; SIGTERM still stops it in order."""
    tmp = str(tmp_path)
    path = os.path.join(tmp, "notify")
    sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    sock.bind(path)
    sock.settimeout(20)
    proc, _ = start(tmp, {"NOTIFY_SOCKET": path, "QX_CONSOLE": "0"})
    try:
        got = []
        while not any("READY=1" in g for g in got):
            got.append(sock.recv(4096).decode())
        for sig in (signal.SIGHUP, signal.SIGUSR1, signal.SIGUSR2):
            proc.send_signal(sig)
            line = "QMS00502I [windows_service_control_handler] Ignored %s" % sig.name
            assert wait_for(lambda: line in text(tmp)), text(tmp)[-2000:]
            assert proc.poll() is None
        proc.send_signal(signal.SIGTERM)
        assert proc.wait(20) == 0
        assert any("STOPPING=1" in g for g in got + [sock.recv(4096).decode()])
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()


def test_service_run_reports_status_and_stops_on_sigterm(tmp_path):
    tmp = str(tmp_path)
    path = os.path.join(tmp, "notify")
    sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    sock.bind(path)
    sock.settimeout(20)
    proc, _ = start(tmp, {"NOTIFY_SOCKET": path})
    try:
        got = []
        while not any("READY=1" in g for g in got):
            got.append(sock.recv(4096).decode())
        assert "STATUS=start pending" in got[0] and "wait hint 3000" in got[0]
        assert "STATUS=running" in got[-1] and "controls 1" in got[-1]
        assert wait_for(lambda: re.search(r"Waiting \d+ s before the next pass", text(tmp)))
        proc.send_signal(signal.SIGTERM)
        while not any("STATUS=stopped" in g for g in got):
            got.append(sock.recv(4096).decode())
        assert any("STOPPING=1" in g for g in got)
        assert proc.wait(load_support.scaled(20)) == 0
        log = text(tmp)
        assert "Received service stop signal" in log
        assert "Unable to start service ctrl" not in log
    finally:
        if proc.poll() is None:
            proc.kill()
        proc.wait()
        sock.close()


def test_console_run_falls_back_and_runs_the_loop(tmp_path):
    tmp = str(tmp_path)
    proc, base = start(tmp)
    try:
        assert wait_for(lambda: "master init ok" in text(tmp))
        assert wait_for(lambda: re.search(r"Waiting \d+ s before the next pass", text(tmp)))
        log = text(tmp)
        assert "Unable to start service ctrl" in log and "(1063)" in log
        # The primary supervisor installed its built-in CA bundle.
        assert os.path.exists(os.path.join(base, "ca_crt.pem.current"))
    finally:
        proc.kill()
        proc.wait()


def test_self_update_runs_the_current_child_and_exits_with_its_status(tmp_path):
    tmp = str(tmp_path)
    base = os.path.join(tmp, "base")
    os.makedirs(base)
    shutil.copy(CLIENT, os.path.join(base, "qx-master.exe.updated"))
    # As the updater's download leaves it: no execute permission.
    os.chmod(os.path.join(base, "qx-master.exe.updated"), 0o644)
    with open(os.path.join(base, "qx-master.exe.failed"), "w") as f:
        f.write("old")
    # The child runs as "<own name>.current"; the stand-in reads its mode
    # file by that name.
    with open(os.path.join(base, "master-testca.current.mode"), "w") as f:
        f.write("exit 55")
    proc, _ = start(tmp, pre_args=("-d",))
    assert proc.wait(load_support.scaled(30)) == 55
    assert not os.path.exists(os.path.join(base, "qx-master.exe.updated"))
    assert not os.path.exists(os.path.join(base, "qx-master.exe.failed"))
    with open(os.path.join(base, "master-testca.current.log")) as f:
        line = f.read().split("\n")[0].split(" ")
    assert line[0] == "qx-master-testca.current"
    assert line[2] == "--self-update"
    assert "-d" not in line and "--root-dir" in line
