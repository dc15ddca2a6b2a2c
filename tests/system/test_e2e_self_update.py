"""End to end: the supervisor's own update. The updater downloads the new
supervisor as ".updated" and "master_update" ends the supervisor with 55.
A supervisor started again (here as a service) finds its ".updated" copy, rotates it in as the ".current" file and
waits for it; the child runs the service in its place, answers the pending
"master_update" and runs the clients. A stop control that reaches the
waiting parent stops the child as gracefully as a supervisor without a
self-update. The service manager is the test: it listens on the notify
socket and sends SIGTERM. All traffic stays on 127.0.0.1."""
import os
import load_support  # bounds below: seconds on an idle machine, well above what each step takes there, times the load
import shutil
import signal
import socket

import pytest

import e2e_support as e2e
from e2e_support import machine  # noqa: F401 (a fixture)
from e2e_support import alive, client_starts, wait_until
from test_updater_controller import update_agent_step

CURRENT = "qx-master-testca.current"  # the child's name: own file name + ".current"


pytestmark = pytest.mark.usefixtures("in_test_namespace")


def current_children(m):
    """The processes that run the supervisor's ".current" file (each process
    it creates is the child of a keeper of its own, which is no child of the
    supervisor; the test's supervisor is the only one of its base)."""
    want = os.path.join(m.base, CURRENT)
    return [p for p in e2e.programs_running_from(m.base) if os.readlink("/proc/%d/exe" % p) == want]


class Notify:
    """The service manager's end of the notify socket."""

    def __init__(self, path):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.sock.bind(path)
        self.sock.settimeout(30)
        self.got = []

    def until(self, text):
        while not any(text in g for g in self.got):
            self.got.append(self.sock.recv(4096).decode())
        return self.got

    def close(self):
        self.sock.close()


@pytest.fixture
def notify(tmp_path, monkeypatch):
    path = str(tmp_path / "notify")
    n = Notify(path)
    monkeypatch.setenv("NOTIFY_SOCKET", path)
    yield n
    n.close()


def test_stop_after_a_self_update_reaches_the_current_child(machine, notify, monkeypatch):
    m, ctl = machine, machine.ctl
    # Long enough for a loaded machine: the client must end on its event.
    monkeypatch.setenv("QX_TEST_STOP_WAIT_MS", "20000")
    e2e.install_client(m.base, "kelmohost")  # ends on its shutdown event
    shutil.copy(e2e.tmc.MASTER, os.path.join(m.base, "qx-master.exe.updated"))
    os.chmod(os.path.join(m.base, "qx-master.exe.updated"), 0o644)  # as downloaded
    e2e.registered(ctl)
    ctl.queue_for("master", e2e.master_config_step({"kelmohost": 1}))
    a = m.start_master(extra=["-l", "d"])

    # The child runs the service: it reports, answers "master_update" and
    # starts the client.
    notify.until("READY=1")
    assert ctl.wait_response("master", "master_update")["packet"]["status"] == 200
    assert ctl.wait_response("master", "master_config")["packet"]["status"] == 200
    (_, client, _), = wait_until(lambda: client_starts(m.base, "kelmohost"), timeout=60, what="kelmohost:\n" + m.log(a))
    child = current_children(m)
    assert len(child) == 1 and a.proc.poll() is None

    # The service manager's stop control goes to the process it started.
    a.proc.send_signal(signal.SIGTERM)
    got = notify.until("STATUS=stopped")
    assert any("STOPPING=1" in g for g in got)
    assert a.proc.wait(load_support.scaled(30)) == 0
    assert not alive(client) and not alive(child[0])
    lines = a.lines()
    assert any("Received service stop signal" in l for l in lines), m.log(a)
    # The client ended on its shutdown event, within the stop wait.
    stop = max(i for i, l in enumerate(lines) if "Stop instance: kelmohost0" in l)
    ended = next(l for l in lines[stop:] if "QMS00336D [ask_to_end] Wait complete" in l)
    assert ended.endswith("Wait complete"), ended


def test_whole_self_update_from_download_to_the_current_child(machine):
    # "update_agent master" leaves the new supervisor as ".updated";
    # "master_update" ends the supervisor with 55 (no answer); started
    # again, it rotates the file in and runs it, and the ".current" child
    # answers the pending "master_update" and runs the clients again.
    m, ctl = machine, machine.ctl
    e2e.install_client(m.base, "kelmohost")
    shutil.copy(e2e.UPDATER, os.path.join(m.base, "qx-updater.exe"))
    with open(e2e.tmc.MASTER, "rb") as f:
        ctl.files["/updates/unified/Windows-i386/qx-master.exe-2.27.0"] = f.read()
    e2e.registered(ctl)
    ctl.queue_for("master", e2e.master_config_step({"kelmohost": 1}), {"request": "start_updater"})
    ctl.queue_for("updater", update_agent_step("master", "2.27.0"))
    a = m.start_master()
    assert ctl.wait_response("updater", "update_agent", timeout=120)["packet"]["status"] == 200, m.log(a)
    updated = os.path.join(m.base, "qx-master.exe.updated")
    assert os.path.exists(updated)
    (_, first, _), = client_starts(m.base, "kelmohost")

    ctl.queue_for("master", {"request": "master_update"})
    assert a.proc.wait(load_support.scaled(30)) == 55
    assert not alive(first) and e2e.programs_running_from(m.base) == []
    assert ctl.sent_by("master", "master_update", "response") == []

    b = m.start_master()  # as the service manager does after 55
    assert ctl.wait_response("master", "master_update", timeout=60)["packet"]["status"] == 200, m.log(b)
    assert not os.path.exists(updated)
    (child,) = current_children(m)
    with open("/proc/%d/cmdline" % child, "rb") as f:
        assert b"--self-update" in f.read().split(b"\0")
    # The stored configuration is restored by the child.
    wait_until(lambda: len(client_starts(m.base, "kelmohost")) == 2 and alive(client_starts(m.base, "kelmohost")[1][1]),
               timeout=60, what="kelmohost again:\n" + m.log(b))
    ctl.queue_for("master", {"message": "qel_shutdown"})
    assert b.proc.wait(load_support.scaled(30)) == 0
    assert e2e.programs_running_from(m.base) == []
