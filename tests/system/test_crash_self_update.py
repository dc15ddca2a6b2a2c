"""Kills along the supervisor's own update and rollback: the supervisor,
installed as "<base>/qx-master.exe" (the test variant), is run until it
reaches a named point between two renames of its own executables, where it
kills itself; it is started again as the service manager would (the name
it starts never changes) and must run the right executable (its
".current" file when one is kept, saying so when a failed update was
rolled back), reconnect, answer a pending "master_update", and leave the
rotation whole: every file under its final name, nothing half-moved. The
cases run side by side, each with its own system root, folders and
controller port."""
import concurrent.futures
import os
import re
import shutil
import subprocess
import time
import load_support  # bounds below: seconds on an idle machine, well above what each step takes there, times the load

import pytest

import e2e_support as e2e
import test_master_controller as tmc
from crash_support import HOST_UUID, checkin_after, leftovers
from test_crash_points import UPDATER_TEST, stale_ca_bundle
from test_e2e_master_requests import rollback_step
from test_updater_controller import update_agent_step

pytestmark = pytest.mark.usefixtures("in_test_namespace")

EXE = "qx-master.exe"
# What the restart leaves behind only when a move went half-way: the
# temporary name a rename over a file in use moves the destination to.
MOVED_ASIDE = re.compile(r"^qx-master\.exe\..*\.\d+$")


def copy_master(base, name, runnable=True):
    """A copy of the test supervisor (an inode of its own, so that the test
    can tell the versions apart by what runs)."""
    path = os.path.join(base, name)
    shutil.copy(tmc.MASTER, path)
    os.chmod(path, 0o755 if runnable else 0o644)  # a download is not runnable yet
    return os.stat(path).st_ino


def install(base, roles):
    """The ordinary executable (hard link: the rotation never touches it)
    and the given rotation files; returns {role: inode}."""
    os.link(tmc.MASTER, os.path.join(base, EXE))
    got = {"ordinary": os.stat(os.path.join(base, EXE)).st_ino}
    for role in roles:
        got[role] = copy_master(base, EXE + "." + role, runnable=role != "updated")
    return got


# Scenarios: the rotation files before the first run, the packets of the
# first run, and what the restart must run from ".current" (None: the
# ordinary executable runs the service itself) and keep.
SCENARIOS = {
    # A downloaded supervisor waits as ".updated" after "master_update".
    "self_update": dict(files=["current", "updated"], first=[], runs="updated",
                        keeps={"current": "updated", "previous": "current"}, answers_update=True),
    # The running ".current" is bad: "rollback" of "master" brings back ".previous".
    "rollback": dict(files=["current", "previous"], first=[rollback_step("master")], runs="previous",
                     keeps={"current": "previous"}, says_rolled_back=True),
}

# Every crash point with the scenario that reaches it (in the first run, or
# in the start after a rollback's exit with 55).
POINTS = [
    ("self_update.current_moved", "self_update"),
    ("registry.written:self_update_pending", "self_update"),
    ("move_program:qx-master.exe.current", "self_update"),
    ("self_update.rotated", "self_update"),
    ("ca.previous_saved", "self_update"),  # in the new ".current" child, before it answers
    ("rollback.current_failed", "rollback"),
    ("move_program:qx-master.exe.current", "rollback"),
    ("self_update.failed_removed", "rollback"),
]


def run_to_the_crash(tmp, ctl, base, point):
    """Starts the supervisor until one of its processes dies at the point;
    a rollback's exit with 55 is followed by a new start, as the service
    manager's recovery does. Returns a fault text or None."""
    env = dict(e2e.TEST_WAITS, QX_TEST_CRASH_AT=point, QX_TEST_CRASH_ONCE=os.path.join(tmp, "crashed"))
    for start in range(2):
        a = tmc.Agent(tmp, ctl, program=os.path.join(base, EXE), env=env, log_name="run%d.log" % start)
        try:
            code = a.proc.wait(timeout=load_support.scaled(90))
        except subprocess.TimeoutExpired:
            return "never reached:\n" + "\n".join(a.lines()[-30:])
        finally:
            a.stop()
            kill_all(base)
        if any("crash point %s reached" % point in l for l in a.lines()):
            return None
        if code != 55:
            return "ended with %s before the crash:\n%s" % (code, "\n".join(a.lines()[-30:]))
    return "never reached in two starts"


def kill_all(base):
    for pid in e2e.programs_running_from(base):
        try:
            os.kill(pid, 9)
        except ProcessLookupError:
            pass


def running(base):
    """{file name in base: inode} of the running processes."""
    out = {}
    for pid in e2e.programs_running_from(base):
        try:
            out[os.path.basename(os.readlink("/proc/%d/exe" % pid))] = os.stat("/proc/%d/exe" % pid).st_ino
        except OSError:
            pass
    return out


def check_files(base, inodes, keeps):
    """The rotation the restart must leave: each kept name holds the given
    version, runnable; no other rotation file and nothing moved aside."""
    faults = []
    names = {EXE + "." + role: inodes[src] for role, src in keeps.items()}
    names[EXE] = inodes["ordinary"]
    for name, ino in sorted(names.items()):
        path = os.path.join(base, name)
        if not os.path.exists(path):
            faults.append("%s is missing" % name)
        elif os.stat(path).st_ino != ino:
            faults.append("%s is not the expected version" % name)
        elif not os.access(path, os.X_OK):
            faults.append("%s cannot be started" % name)
    extra = sorted(n for n in os.listdir(base) if n.startswith(EXE + ".") and n not in names)
    if extra:
        faults.append("left behind: %s" % extra)
    left = leftovers(base) + [n for n in os.listdir(base) if MOVED_ASIDE.match(n)]
    if left:
        faults.append("left behind: %s" % left)
    return faults


def run_case(tmp, point, scenario):
    """Returns a list of what went wrong (empty when the point recovers)."""
    sc = SCENARIOS[scenario]
    base = os.path.join(tmp, "base")
    os.makedirs(base)
    inodes = install(base, sc["files"])
    stale_ca_bundle(base)
    ctl = e2e.RoutedController(tmc.CA_DIR, os.path.join(tmp, "ctl"), tmc.HOST_NAME).start()
    ctl.idle["master"] = 1
    b = None
    try:
        ctl.queue_for("master", tmc.fake.register_step(HOST_UUID), *sc["first"])
        fault = run_to_the_crash(tmp, ctl, base, point)
        if fault:
            return [fault]
        t0 = time.monotonic()
        b = tmc.Agent(tmp, ctl, program=os.path.join(base, EXE), env=e2e.TEST_WAITS, log_name="again.log")
        if not checkin_after(ctl, t0):
            return ["no check-in after the restart:\n" + "\n".join(b.lines()[-40:])]
        faults = []
        if sc.get("answers_update") and not ctl.wait_for(
                lambda e: e["t"] > t0 and e.get("packet", {}).get("name") == "master_update"
                and e["packet"].get("kind") == "response" and e["packet"].get("status") == 200, timeout=20):
            faults.append("the pending master_update was never answered")
        if e2e.stored_value(os.path.join(tmp, "root"), "self_update_pending") is not None and not wait_gone(tmp):
            faults.append("the pending self-update answer stays marked after the answer")
        run = running(base)
        want = {EXE: inodes["ordinary"], EXE + ".current": inodes[sc["runs"]]}
        if run != want:
            faults.append("running %s instead of %s" % (describe(run, inodes), describe(want, inodes)))
        if sc.get("says_rolled_back") and not said_rolled_back(tmp):
            faults.append("nothing in the log says that the update was rolled back")
        return faults + check_files(base, inodes, sc["keeps"])
    finally:
        if b:
            b.stop()
        kill_all(base)
        ctl.stop()


def wait_gone(tmp):
    """The mark of an unanswered self-update goes after the answer's pass."""
    try:
        return e2e.wait_until(lambda: e2e.stored_value(os.path.join(tmp, "root"), "self_update_pending") is None,
                              timeout=20)
    except AssertionError:
        return False


def said_rolled_back(tmp):
    """The start that found the rolled-back update (the restart, or the
    killed start when the kill came after it) says which file runs now."""
    for name in sorted(os.listdir(tmp)):
        if name.endswith(".log"):
            with open(os.path.join(tmp, name)) as f:
                if re.search(r"QMS00621W .*rolled back; running .*qx-master\.exe", f.read()):
                    return True
    return False


def describe(run, inodes):
    names = {ino: role for role, ino in inodes.items()}
    return ", ".join("%s (%s)" % (n, names.get(i, "?")) for n, i in sorted(run.items())) or "nothing"


@pytest.mark.parametrize("scenario", sorted(SCENARIOS))
def test_every_self_update_crash_point_recovers(tmp_path, scenario):
    points = [p for p, sc in POINTS if sc == scenario]
    with concurrent.futures.ThreadPoolExecutor(max_workers=4) as pool:
        runs = {p: pool.submit(run_case, str(tmp_path / re.sub(r"[^a-z0-9]+", "_", p)), p, scenario)
                for p in points}
    bad = {p: f.result() for p, f in runs.items() if f.result()}
    assert not bad, "\n\n".join("%s: %s" % (p, "\n".join(f)) for p, f in bad.items())


# The updater's part: a new supervisor downloaded as ".updated", marked
# runnable, then the recovery actions that make the service manager start
# the supervisor again after it ends with 55.
MASTER_URL = "/updates/unified/Windows-i386/qx-master.exe-2.26.0"  # the test build's own version
SERVICE_KEY = "SYSTEM\\CurrentControlSet\\Services\\qx_kelmo_agent"


def run_updater_case(tmp, point):
    """The updater (test variant) killed after the download of a new
    supervisor; the controller asks again. Returns what went wrong."""
    base, root = os.path.join(tmp, "base"), os.path.join(tmp, "root")
    os.makedirs(base)
    os.makedirs(root)
    subprocess.run([e2e.QX_REG, "add", SERVICE_KEY, "/v", "Start", "/t", "REG_DWORD", "/d", "2", "/f"],
                   env=dict(os.environ, QX_SYSTEM_ROOT=root), check=True, capture_output=True)
    ctl = e2e.RoutedController(tmc.CA_DIR, os.path.join(tmp, "ctl"), tmc.HOST_NAME).start()
    ctl.idle["master"] = 1
    a = None
    try:
        # A small stand-in that answers "version" as the supervisor does.
        new = ctl.files[MASTER_URL] = b"#!/bin/sh\necho Process Master\necho version 2.26.0\n"
        shutil.copy(UPDATER_TEST, os.path.join(base, "qx-updater.exe"))
        ctl.queue_for("master", tmc.fake.register_step(HOST_UUID), {"request": "start_updater"})
        ctl.queue_for("updater", update_agent_step("master", "2.26.0"))
        a = tmc.Agent(tmp, ctl, env=dict(e2e.TEST_WAITS, QX_TEST_CRASH_AT=point,
                                          QX_TEST_CRASH_ONCE=os.path.join(tmp, "crashed")))
        try:
            a.wait_log(r"crash point %s reached" % re.escape(point), timeout=90)
            a.wait_log(r"QMS00136E .*Updater process crashed", timeout=60)
        except AssertionError as e:
            return ["never reached: %s" % e]
        ctl.queue_for("master", {"request": "start_updater"})
        ctl.queue_for("updater", update_agent_step("master", "2.26.0"))
        try:
            got = ctl.wait_response("updater", "update_agent", timeout=90)
        except AssertionError:
            return ["no answer to the second update_agent:\n" + "\n".join(a.lines()[-30:])]
        faults = []
        updated = os.path.join(base, EXE + ".updated")
        if got["packet"]["status"] != 200:
            faults.append("the second update_agent answered %s" % got["packet"]["status"])
        if not os.path.exists(updated) or open(updated, "rb").read() != new or not os.access(updated, os.X_OK):
            faults.append("no whole, runnable qx-master.exe.updated")
        if e2e.stored_value(root, "FailureActions", key=SERVICE_KEY) is None:
            faults.append("the supervisor's service has no recovery actions: it would not start again after 55")
        return faults
    finally:
        if a:
            a.stop()
        kill_all(base)
        ctl.stop()


def test_killed_supervisor_download_still_gets_its_recovery_actions(tmp_path):
    points = ["update_agent.downloaded:master", "update_agent.marked:master"]
    with concurrent.futures.ThreadPoolExecutor(max_workers=2) as pool:
        runs = {p: pool.submit(run_updater_case, str(tmp_path / re.sub(r"[^a-z0-9]+", "_", p)), p) for p in points}
    bad = {p: f.result() for p, f in runs.items() if f.result()}
    assert not bad, "\n\n".join("%s: %s" % (p, "\n".join(f)) for p, f in bad.items())
