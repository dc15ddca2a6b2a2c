"""The supervisor's unit under the real service manager: systemd as PID 1
of a container (systemd_container.py), the install step run inside it, then
the unit's life as systemd drives it: start (READY=1), restart, stop
(STOPPING=1, exit 0), a supervisor killed with SIGKILL and started again,
and the exit with 55 after "master_update" that the restart turns into the
new supervisor's start; a service that cannot reach its controller, or
cannot start, says why in its journal. systemd's own record of the notify
messages is its journal at debug level.

The fake controller listens inside the container's network namespace (it
has only loopback). The installed supervisor trusts Debian's bundle, so the
same program built with the test CA replaces it under the installed name,
as the demo does. One container serves the whole module."""
import json
import os
import re
import shutil
import socket
import sys

import pytest

import e2e_support as e2e
from e2e_support import wait_until
from systemd_container import Container
from test_updater_controller import update_agent_step

SRC = os.environ.get("QX_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", ".."))
BUILD = os.environ.get("QX_BUILD_DIR", os.path.join(SRC, "build", "test"))
sys.path.insert(0, os.path.join(SRC, "tests", "peers"))
import controller as fake  # noqa: E402

CA_DIR = os.path.join(BUILD, "testca")
MASTER_TESTCA = os.path.join(BUILD, "master", "qx-master-testca")
HOST_NAME = "controller.qx.invalid"
PREFIX = "/opt/qx"  # the install step's default
UNIT = "qx-master.service"

pytestmark = [pytest.mark.usefixtures("in_test_namespace"), pytest.mark.real_peer,
              pytest.mark.xdist_group("systemd")]


@pytest.fixture(scope="module")
def box(tmp_path_factory):
    work = str(tmp_path_factory.mktemp("systemd"))
    # The install step writes its manifest into the build tree.
    c = Container(work, read_only=[os.path.realpath(SRC)], writable=[os.path.realpath(BUILD)]).start()
    try:
        # The manager's notify messages are logged at debug level only.
        c.run("systemctl", "log-level", "debug", check=True)
        yield c
    finally:
        try:
            c.run("systemctl", "stop", UNIT, timeout=300)
        finally:
            c.close()


def install(box, prefix=None, root=None):
    """`cmake --install` inside, as root on a host where systemd runs."""
    cmd = ["cmake", "--install", os.path.realpath(BUILD)] + (["--prefix", prefix] if prefix else [])
    r = box.run(*cmd, env={"QX_SYSTEM_ROOT": root} if root else {}, timeout=600)
    if r.returncode == 0:
        # The test build's sanitizer settings reach the service too (an empty
        # Environment= would clear the unit's own).
        env = ['"%s=%s"' % (k, os.environ[k]) for k in ("ASAN_OPTIONS", "UBSAN_OPTIONS")
               if k in os.environ]
        dropin = box.path("/etc/systemd/system/%s.d" % UNIT)
        os.makedirs(dropin, exist_ok=True)
        with open(os.path.join(dropin, "sanitizers.conf"), "w") as f:
            f.write("[Service]\n" + ("Environment=%s\n" % " ".join(env) if env else ""))
        box.run("systemctl", "daemon-reload", check=True)
    return r


@pytest.fixture(scope="module")
def ctl(box, tmp_path_factory):
    with box.network():
        c = fake.Controller(CA_DIR, str(tmp_path_factory.mktemp("ctl")), HOST_NAME).start()
    yield c
    c.stop()


@pytest.fixture(scope="module")
def agent(box, ctl):
    """The default install, configured for the fake controller."""
    r = install(box)
    assert r.returncode == 0, r.stdout + r.stderr
    shutil.copy(MASTER_TESTCA, box.path(PREFIX + "/qx-master"))
    fake.make_prov_cert(CA_DIR, os.path.join(ctl.work, "prov"), box.path(PREFIX))
    box.run(PREFIX + "/qx-master", "configure", "-H", "127.0.0.1", "-P", str(ctl.port), "--key", "k",
            check=True)
    return box


def show(box, *props):
    r = box.run("systemctl", "show", UNIT, *("-p" + p for p in props), check=True)
    return dict(line.split("=", 1) for line in r.stdout.splitlines())


def journal(box):
    return box.run("journalctl", "-u", UNIT, "-o", "cat", "--no-pager").stdout.splitlines()


def entries(box):
    """(priority, message) of each of the unit's journal entries, in the
    order and number of journal(box)."""
    r = box.run("journalctl", "-u", UNIT, "-o", "json", "--no-pager")
    out = []
    for line in r.stdout.splitlines():
        e = json.loads(line)
        msg = e.get("MESSAGE")
        if isinstance(msg, list):  # not valid UTF-8: bytes
            msg = bytes(msg).decode(errors="replace")
        out.append((int(e.get("PRIORITY", 6)), msg or ""))
    return out


AGENT_LINE = re.compile(r"^(QEL|QMS|WNQ)\d{5}[CEWITD] \[")


def journal_entries(box, text, fields=()):
    """(priority, message) of every journal entry that holds text, of any
    unit or none; with fields, each entry's values of them follow."""
    r = box.run("journalctl", "-o", "json", "--no-pager", "-g", text)
    got = []
    for line in r.stdout.splitlines():
        e = json.loads(line)
        msg = e.get("MESSAGE")
        if isinstance(msg, list):
            msg = bytes(msg).decode(errors="replace")
        got.append((int(e.get("PRIORITY", 6)), msg or "") + tuple(e.get(f) for f in fields))
    return got


def agent_entries(got):
    """The supervisor's own lines: each begins with its identifier, since
    the journal keeps the time and the tag; none may carry them again."""
    mine = [(p, m) for p, m in got if re.search(r"\b(QEL|QMS|WNQ)\d{5}[CEWITD] \[", m)]
    assert all(AGENT_LINE.match(m) for p, m in mine), [m for p, m in mine if not AGENT_LINE.match(m)]
    return mine


def notifications(lines):
    """(pid, message) of each notify message the manager logged."""
    got = (re.search(r"Got notification message from PID (\d+) \((.*)\)$", l) for l in lines)
    return [(int(m.group(1)), m.group(2)) for m in got if m]


def record(box, prefix=PREFIX):
    """What tells why a start failed: the manager's record and the
    supervisor's log (which ends at the first check-in)."""
    try:
        with open(box.path(prefix + "/master.log"), errors="replace") as f:
            log = f.read()[-3000:]
    except FileNotFoundError:
        log = "(no master.log)"
    return "\n".join(journal(box)[-30:]) + "\n" + log


def start(box, prefix=PREFIX):
    r = box.run("systemctl", "start", UNIT, timeout=300)
    assert r.returncode == 0, r.stderr + record(box, prefix)
    return show(box, "ActiveState", "SubState", "MainPID", "NRestarts")


def stop(box):
    """Stops the unit; returns its state and the manager's record of the stop."""
    mark = len(journal(box))
    r = box.run("systemctl", "stop", UNIT, timeout=300)
    assert r.returncode == 0, r.stderr
    return show(box, "ActiveState", "Result"), journal(box)[mark:]


def exited(lines, status):
    return any("Main process exited, code=exited, status=%s/" % status in l for l in lines)


def checkins(ctl):
    return [e for e in ctl.transcript if e["kind"] == "packet"]


def test_start_restart_and_stop(agent, ctl):
    box = agent
    mark = len(journal(box))
    seen = len(checkins(ctl))
    s = start(box)
    assert (s["ActiveState"], s["SubState"]) == ("active", "running")
    first = int(s["MainPID"])
    assert any(p == first and "READY=1" in m for p, m in notifications(journal(box)[mark:]))
    wait_until(lambda: len(checkins(ctl)) > seen, 120, lambda: "a check-in:\n" + record(box))

    r = box.run("systemctl", "restart", UNIT, timeout=300)
    assert r.returncode == 0, r.stderr
    s = show(box, "ActiveState", "MainPID")
    second = int(s["MainPID"])
    assert s["ActiveState"] == "active" and second != first

    # A healthy start and check-in: nothing the journal takes for a warning
    # or an error, from the agent or as its priority (journalctl -p warning).
    got = agent_entries(entries(box)[mark:])
    assert not [(p, m) for p, m in got if p <= 4 or re.match(r"\S+[CEW] ", m)], got

    s, lines = stop(box)
    assert (s["ActiveState"], s["Result"]) == ("inactive", "success")
    assert exited(lines, 0), "\n".join(lines)
    # The stop control reached the supervisor's handler, which reported it.
    told = notifications(lines)
    assert any(p == second and "STOPPING=1" in m for p, m in told), told


def test_killed_supervisor_is_started_again(agent):
    box = agent
    s = start(box)
    pid, restarts = int(s["MainPID"]), int(s["NRestarts"])
    box.run("kill", "-KILL", str(pid), check=True)

    def restarted():  # Restart=on-failure, after RestartSec
        s = show(box, "ActiveState", "MainPID", "NRestarts")
        return s if s["ActiveState"] == "active" and int(s["MainPID"]) not in (0, pid) else None
    s = wait_until(restarted, 120, lambda: "the restart after SIGKILL:\n" + record(box))
    assert int(s["NRestarts"]) == restarts + 1
    assert any("Main process exited, code=killed, status=9/KILL" in l for l in journal(box))
    assert stop(box)[0]["ActiveState"] == "inactive"


def test_exit_55_starts_the_updated_supervisor(agent, ctl):
    box = agent
    # The supervisor asks again every second, so that a request queued
    # later reaches it.
    ctl.idle_timeout = 1
    try:
        first = int(start(box)["MainPID"])
        # The updater's download: the new supervisor under the fixed name,
        # without execute permission.
        updated = box.path(PREFIX + "/qx-master.exe.updated")
        shutil.copy(MASTER_TESTCA, updated + ".part")
        os.chmod(updated + ".part", 0o644)
        os.rename(updated + ".part", updated)
        mark = len(journal(box))
        ctl.queue({"request": "master_update"})

        def answered():
            return [e for e in checkins(ctl) if e.get("packet", {}).get("name") == "master_update"
                    and e["packet"].get("kind") == "response"]
        (answer,) = wait_until(answered, 180, lambda: "the answer to master_update:\n" + record(box))
    finally:
        ctl.idle_timeout = 3600
    assert answer["packet"]["status"] == 200
    lines = journal(box)[mark:]
    assert exited(lines, 55), "\n".join(lines)
    s = show(box, "ActiveState", "MainPID")
    parent = int(s["MainPID"])
    assert s["ActiveState"] == "active" and parent != first
    # The readiness after the restart came from the ".current" child.
    ready = [p for p, m in notifications(lines) if "READY=1" in m and p != parent]
    assert ready, notifications(lines)
    exe = box.run("readlink", "/proc/%d/exe" % ready[-1]).stdout.strip()
    assert exe == PREFIX + "/qx-master.current"
    assert not os.path.exists(updated)
    # The self-update is the designed road: no warning or error about it in
    # the journal (the ".current" copy shares the shutdown event by design).
    got = agent_entries(entries(box)[mark:])
    assert not [(p, m) for p, m in got if p <= 4], got

    s, lines = stop(box)
    assert s["ActiveState"] == "inactive" and exited(lines, 0), "\n".join(lines)
    assert box.run("test", "-e", "/proc/%d" % ready[-1]).returncode != 0, "the child ended too"


def test_the_readme_way_shows_a_running_services_log(agent, ctl):
    # The README's commands: keep the log file going, restart, read it. A
    # service has no console, so the file is at debug level and goes on
    # past the first check-in.
    box = agent
    box.run(PREFIX + "/qx-master", "configure", "--local-log-mb", "10", check=True)
    try:
        seen = len(checkins(ctl))
        box.run("systemctl", "restart", UNIT, timeout=300, check=True)
        wait_until(lambda: len(checkins(ctl)) > seen, 120, lambda: "a check-in:\n" + record(box))
        log = box.path(PREFIX + "/master.log")
        wait_until(lambda: "[STATE] QEL_IDLE" in open(log, errors="replace").read(), 120,
                   lambda: "the idle state in the log:\n" + record(box))
        text = open(log, errors="replace").read()
        assert "Local file logging disabled." not in text
        assert re.search(r"QEL\d{5}D ", text), text[-2000:]
    finally:
        box.run(PREFIX + "/qx-master", "configure", "--local-log-mb", "0", check=True)
        stop(box)


def test_hangup_and_user_signals_leave_the_service_running(agent, ctl):
    """SIGHUP, SIGUSR1 and SIGUSR2 mean nothing to the service: it says so
    in its journal and goes on; the stop afterwards is still its ordered
    stop."""
    box = agent
    seen = len(checkins(ctl))
    pid = int(start(box)["MainPID"])
    wait_until(lambda: len(checkins(ctl)) > seen, 120, lambda: "a check-in:\n" + record(box))
    # Both ways an operator sends one: to every process of the unit, and
    # to its main process alone.
    for sig, how in [(sig, how) for how in ("systemctl kill", "kill") for sig in ("HUP", "USR1", "USR2")]:
        mark = len(journal(box))
        if how == "kill":
            box.run("kill", "-" + sig, str(pid), check=True)
        else:
            box.run("systemctl", "kill", "-s", sig, UNIT, check=True)
        said = lambda: [(p, m) for p, m in agent_entries(entries(box)[mark:]) if "Ignored SIG" + sig in m]
        (p, m), *_ = wait_until(said, 60, lambda: "the line for SIG%s:\n%s" % (sig, record(box)))
        assert p == 6, (p, m)
        s = show(box, "ActiveState", "MainPID")
        assert (s["ActiveState"], int(s["MainPID"])) == ("active", pid), (how, sig, s, record(box))
    s, lines = stop(box)
    assert (s["ActiveState"], s["Result"]) == ("inactive", "success")
    assert exited(lines, 0), "\n".join(lines)
    assert any("STOPPING=1" in m for p, m in notifications(lines)), lines


# The install step's defaults, and an install folder and a system root that
# need systemd's quoting: spaces, "%" (a specifier), and in the root '"' and
# "\".
@pytest.mark.parametrize("prefix,root", [
    (None, None),
    ("/opt/qx agent", "/var/lib/qx system"),
    ("/opt/qx 100%", '/var/lib/qx "root" \\ 5%'),
])
def test_unit_names_the_install_paths_as_systemd_reads_them(box, prefix, root):
    r = install(box, prefix, root)
    assert r.returncode == 0, r.stdout + r.stderr
    prefix, root = prefix or PREFIX, root or "/var/lib/qx-system"
    box.run(prefix + "/qx-master", "configure", "-H", "127.0.0.1", env={"QX_SYSTEM_ROOT": root},
            check=True)
    r = box.run("systemd-analyze", "verify", "/etc/systemd/system/" + UNIT)
    assert r.returncode == 0 and UNIT not in r.stderr, r.stderr
    # Started, the supervisor found its settings under that root.
    s = start(box, prefix)
    assert s["ActiveState"] == "active"
    pid = int(s["MainPID"])
    assert box.run("readlink", "/proc/%d/exe" % pid).stdout.strip() == prefix + "/qx-master"
    with open(box.path("/proc/%d/environ" % pid), "rb") as f:
        assert ("QX_SYSTEM_ROOT=" + root).encode() in f.read().split(b"\0")
    assert stop(box)[0]["ActiveState"] == "inactive"


def test_installed_road_under_systemd(box, tmp_path):
    """The installed programs only, under the real service manager: the
    supervisor starts the installed updater, which downloads a client and
    the supervisor's update; the exit with 55 that "master_update" ends with
    makes systemd start the unit again, whose ".current" copy answers and
    starts the client again."""
    prefix, root = "/opt/qx road", "/var/lib/qx-road"
    r = install(box, prefix, root)
    assert r.returncode == 0, r.stdout + r.stderr
    with box.network():
        ctl = e2e.RoutedController(CA_DIR, str(tmp_path / "ctl"), HOST_NAME).start()
    try:
        ctl.idle["master"] = 1
        client = e2e.program(b"3.0.0")
        ctl.files["/updates/kelmo/Windows-i386/qx-kelmohost.exe-3.0.0"] = client
        with open(os.path.join(BUILD, "master", "qx-master"), "rb") as f:
            ctl.files["/updates/unified/Windows-i386/qx-master.exe-2.27.0"] = f.read() + b"\0 2.27.0"
        fake.make_prov_cert(CA_DIR, str(tmp_path / "prov"), box.path(prefix))
        box.run(prefix + "/qx-master", "configure", "-H", "127.0.0.1", "-P", str(ctl.port), "--key", "k",
                env={"QX_SYSTEM_ROOT": root}, check=True)
        e2e.registered(ctl)
        ctl.queue_for("master", {"request": "start_updater"})
        start(box, prefix)
        assert ctl.wait_response("master", "start_updater", timeout=180)["packet"]["status"] == 200, record(box, prefix)
        ctl.queue_for("updater", update_agent_step("kelmohost", "3.0.0"), update_agent_step("master", "2.27.0"))
        assert ctl.wait_response("updater", "update_agent", 2, timeout=180)["packet"]["status"] == 200
        ctl.queue_for("master", e2e.master_config_step({"kelmohost": 1}))
        assert ctl.wait_response("master", "master_config", timeout=180)["packet"]["status"] == 200
        starts = lambda n: len(e2e.client_starts(box.path(prefix), "kelmohost")) >= n
        wait_until(lambda: starts(1), 180, lambda: "the client:\n" + record(box, prefix))

        mark = len(journal(box))
        ctl.queue_for("master", {"request": "master_update"})
        assert ctl.wait_response("master", "master_update", timeout=300)["packet"]["status"] == 200, \
            record(box, prefix)
        lines = journal(box)[mark:]
        assert exited(lines, 55), "\n".join(lines)
        wait_until(lambda: starts(2), 180, lambda: "the client again:\n" + record(box, prefix))
        ready = [p for p, m in notifications(journal(box)[mark:]) if "READY=1" in m]
        exe = box.run("readlink", "/proc/%d/exe" % ready[-1]).stdout.strip()
        assert exe == prefix + "/qx-master.current"
        assert e2e.client_starts(box.path(prefix), "kelmohost")[1][0] == "qx-kelmohost.exe.current"
        s, lines = stop(box)
        assert s["ActiveState"] == "inactive" and exited(lines, 0), "\n".join(lines)
    finally:
        box.run("systemctl", "stop", UNIT, timeout=300)
        ctl.stop()


def agent_alerts(lines):
    """The service's own warnings, errors and critical lines in the journal."""
    return [l for l in lines if re.search(r"\b(QEL|QMS|WNQ)\d{5}[CEW] \[", l)]


def unreached_agent(box, tmp_path, prefix, root):
    """An installed agent, its pair and a configuration for a controller
    port where nothing listens; returns the port."""
    r = install(box, prefix, root)
    assert r.returncode == 0, r.stdout + r.stderr
    with box.network():
        s = socket.socket()
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
        s.close()
    fake.make_prov_cert(CA_DIR, str(tmp_path / "prov"), box.path(prefix))
    box.run(prefix + "/qx-master", "configure", "-H", "127.0.0.1", "-P", str(port), "--key", "k",
            env={"QX_SYSTEM_ROOT": root}, check=True)
    return port


def test_an_unconnected_service_says_why_in_its_journal(box, tmp_path):
    """A service that runs but cannot reach its controller: the operator
    reads why in `systemctl status` and `journalctl -u`, not only in the
    log file."""
    prefix, root = "/opt/qx-unreached", "/var/lib/qx-unreached"
    port = unreached_agent(box, tmp_path, prefix, root)
    try:
        mark = len(journal(box))
        s = start(box, prefix)
        assert (s["ActiveState"], s["SubState"]) == ("active", "running")
        reason = "Failed to connect to 127.0.0.1 port %d" % port
        wait_until(lambda: any(reason in l for l in agent_alerts(journal(box)[mark:])), 60,
                   lambda: "the reason in the journal:\n" + record(box, prefix))
        # The container's systemd logs at debug level: its own lines around
        # the start are many more than an operator's host shows.
        status = box.run("systemctl", "status", UNIT, "--no-pager", "-n", "100").stdout
        assert reason in status, status
        # Only warnings and errors: the file keeps the rest.
        assert not [l for l in journal(box)[mark:] if re.search(r"\bQEL\d{5}[ITD] \[", l)]
        assert stop(box)[0]["ActiveState"] == "inactive"
    finally:
        box.run("systemctl", "stop", UNIT, timeout=300)


def test_a_start_without_its_system_root_says_why_in_its_journal(box, tmp_path):
    prefix, root = "/opt/qx-rootless", "/var/lib/qx-rootless"
    unreached_agent(box, tmp_path, prefix, root)
    box.run("rm", "-rf", root, check=True)
    try:
        mark = len(journal(box))
        r = box.run("systemctl", "start", UNIT, timeout=300)
        assert r.returncode != 0
        named = lambda: [l for l in agent_alerts(journal(box)[mark:]) if root in l and re.search(r"\d{5}[CE] ", l)]
        wait_until(named, 60, lambda: "the start-up failure in the journal:\n" + record(box, prefix))
    finally:
        box.run("systemctl", "stop", UNIT, timeout=300)
        box.run("systemctl", "reset-failed", UNIT)


@pytest.mark.parametrize("fault", ["no system root", "objects writable by others",
                                   "install folder writable by others"])
def test_a_start_that_cannot_succeed_fails_for_good(box, tmp_path, fault):
    """A start refused for a cause that no restart mends ends with exit
    status 6, which the unit does not restart on: `systemctl status` shows
    the unit failed, with the reason, instead of `activating
    (auto-restart)` every 5 s."""
    name = "qx-refused-" + fault.split()[0]  # a machine of its own: a fault left behind breaks no other case
    prefix, root = "/opt/" + name, "/var/lib/" + name
    unreached_agent(box, tmp_path, prefix, root)
    if fault == "no system root":
        box.run("rm", "-rf", root, check=True)
        code = "QEL00138E"
    elif fault == "objects writable by others":
        box.run("chmod", "0777", root + "/objects", check=True)
        code = "WNQ00208E"
    else:
        box.run("chmod", "0777", prefix, check=True)
        code = "QMS00630E"
    try:
        mark = len(journal(box))
        box.run("systemctl", "start", UNIT, timeout=300)
        failed = lambda: (lambda s: s if s["ActiveState"] == "failed" else None)(
            show(box, "ActiveState", "SubState", "Result", "ExecMainStatus", "NRestarts"))
        s = wait_until(failed, 60, lambda: "the failed unit:\n%s\n%s" % (
            show(box, "ActiveState", "SubState", "NRestarts"), record(box, prefix)))
        assert (s["Result"], s["ExecMainStatus"], s["NRestarts"]) == ("exit-code", "6", "0"), s
        status = box.run("systemctl", "status", UNIT, "--no-pager").stdout
        assert "status=6/NOTCONFIGURED" in status, status
        # The agent's line, once, at error priority. A process that ends at
        # once may be gone before journald has read where its stream comes
        # from (on a loaded machine): the line is then in the journal without
        # the unit's name, so the whole journal is searched, for this case's
        # machine.
        where = root if fault != "install folder writable by others" else prefix
        told = lambda: [(p, m) for p, m in journal_entries(box, code) if where in m]  # noqa: E731
        got = wait_until(told, 60, lambda: "%s in the journal:\n%s" % (code, record(box, prefix)))
        assert [p for p, m in got] == [3], got
    finally:
        box.run("systemctl", "stop", UNIT, timeout=300)
        box.run("systemctl", "reset-failed", UNIT)
        box.run("chmod", "0755", prefix)
