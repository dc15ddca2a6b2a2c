"""End to end: the controller has qx-master start the real qx-updater
("start_updater"); the updater checks in on its own session, downloads a
new client executable over verified HTTPS as ".updated", and ends on
"qel_shutdown"; the supervisor rotates the download into place when it next
starts that client, and on its own "qel_shutdown" stops the client and a
running updater and exits 0. All traffic stays on 127.0.0.1."""
import os
import load_support  # bounds below: seconds on an idle machine, well above what each step takes there, times the load
import shutil
import threading

import pytest

import e2e_support as e2e
from e2e_support import machine  # noqa: F401 (a fixture)
from e2e_support import program
from e2e_support import alive, client_starts, parent_of, wait_until
from test_updater_controller import update_agent_step
from qx_schemas import master_proto

EXE_URL = "/updates/kelmo/Windows-i386/qx-kelmohost.exe-3.1.0"


pytestmark = pytest.mark.usefixtures("in_test_namespace")


def read(path):
    with open(path, "rb") as f:
        return f.read()


def updaters(m):
    """The running updaters, not what runs their image and was forked by one
    of them."""
    ups = [p for p in e2e.programs_running_from(m.base)
           if os.readlink("/proc/%d/exe" % p).endswith("/qx-updater.exe")]
    return [p for p in ups if parent_of(p) not in ups]


def restart_step(instance_id):
    m = master_proto.restart_client_input(name=instance_id)
    return {"request": "restart", "payload_hex": m.SerializeToString().hex()}


def test_updater_downloads_a_client_that_the_supervisor_rotates_in(machine, monkeypatch):
    m, ctl = machine, machine.ctl
    # The updater sees its shutdown event between controller requests, and the
    # stop comes right after its check-in, often while its next request is
    # out: on a loaded machine that round trip alone outlasts the tests' short
    # stop wait. The supervisor's own stop wait tells a clean end from a kill.
    monkeypatch.setenv("QX_TEST_STOP_WAIT_MS", "10000")
    exe = e2e.install_client(m.base, "kelmohost")
    old, new = program(b"3.0.0"), program(b"3.1.0")
    with open(exe + ".current", "wb") as f:  # left by an earlier update
        f.write(old)
    os.chmod(exe + ".current", 0o755)
    shutil.copy(e2e.UPDATER, os.path.join(m.base, "qx-updater.exe"))
    release = threading.Event()
    ctl.held[EXE_URL] = (new, release)
    e2e.registered(ctl)
    ctl.queue_for("master", e2e.master_config_step({"kelmohost": 1}), {"request": "start_updater"})
    ctl.queue_for("updater", update_agent_step("kelmohost", "3.1.0"))
    a = m.start_master(extra=["-l", "d"])

    assert ctl.wait_response("master", "start_updater")["packet"]["status"] == 200
    first = wait_until(lambda: client_starts(m.base, "kelmohost"), what="kelmohost:\n" + m.log(a))
    assert first[0][0] == "qx-kelmohost.exe.current"
    # The updater checks in on its own session with the host's identity.
    hello = ctl.wait_for(lambda e: e.get("kind") == "packet" and e["path"] == "/qxharvest/unified/agent/updater")
    assert hello["packet"]["name"] == "qel_hello" and hello["client_cn"] in ctl.issued
    # The download goes to ".updated.tmp" and takes its name once complete.
    wait_until(lambda: os.path.exists(exe + ".updated.tmp"), what="the partial download")
    assert not os.path.exists(exe + ".updated")
    release.set()
    assert ctl.wait_response("updater", "update_agent")["packet"]["status"] == 200, m.log(a)
    (get,) = [e for e in ctl.transcript if e.get("kind") == "file"]
    assert (get["path"], get["status"]) == (EXE_URL, 200) and get["client_cn"] in ctl.issued
    assert read(exe + ".updated") == new
    assert not os.path.exists(exe + ".updated.tmp")
    assert read(exe + ".current") == old  # nothing is rotated under a running client

    # The next start of the client rotates the download in and runs it.
    ctl.queue_for("master", restart_step("kelmohost0"))
    assert ctl.wait_response("master", "restart")["packet"]["status"] == 200
    wait_until(lambda: len(client_starts(m.base, "kelmohost")) == 2, what="a restart:\n" + m.log(a))
    file, pid, _ = client_starts(m.base, "kelmohost")[1]
    assert file == "qx-kelmohost.exe.current" and alive(pid)
    assert read(exe + ".current") == new and read(exe + ".previous") == old
    assert not os.path.exists(exe + ".updated")
    assert read("/proc/%d/exe" % pid) == new
    assert not alive(first[0][1])

    # "qel_shutdown" ends the updater; the supervisor sees a clean exit.
    (up,) = updaters(m)
    ctl.queue_for("updater", {"message": "qel_shutdown"})
    wait_until(lambda: not alive(up), what="the updater's end:\n" + m.log(a))
    a.wait_log(r"QMS00135D .*Updater process exited correctly")

    # A second updater runs until the supervisor's own shutdown stops it.
    ctl.queue_for("master", {"request": "start_updater"})
    assert ctl.wait_response("master", "start_updater", 2)["packet"]["status"] == 200
    wait_until(lambda: len(ctl.sent_by("updater", "qel_hello")) == 2, what="a second check-in")
    (up2,) = updaters(m)
    ctl.queue_for("master", {"message": "qel_shutdown"})
    assert a.proc.wait(timeout=load_support.scaled(30)) == 0
    assert e2e.programs_running_from(m.base) == []
    assert not alive(up2) and not alive(pid)
    # The updater ended on the event the supervisor set, within the stop wait.
    lines = a.lines()
    stop = max(i for i, l in enumerate(lines) if "QMS00316I [windows_stop_instance] Stop instance: updater0" in l)
    ended = next(l for l in lines[stop:] if "QMS00336D [ask_to_end] Wait complete" in l)
    assert ended.endswith("Wait complete"), ended
    assert not e2e.master_logs(a, r"QMS00136E")
