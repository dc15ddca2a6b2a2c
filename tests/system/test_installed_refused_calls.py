"""The installed supervisor on a host that refuses system calls a container
runtime's older default profile does not list: pidfd_open and futex_waitv
answered with EPERM, for the supervisor and everything it starts (a seccomp
filter set before its exec). One controller session: check-in, the updater
started and checking in, a client installed, started and stopped by master
configurations, the supervisor shut down with the updater's keeper
stopped; the start-up says once per program what it could not use, no
creation fails, and nothing the supervisor or its updater started is
left, the stopped keeper included. Defaults otherwise: no -t, no
test waits; all traffic stays on 127.0.0.1."""
import os
import re
import resource
import signal
import subprocess
import time
import load_support  # bounds below: seconds on an idle machine, well above what each step takes there, times the load

import pytest

import e2e_support as e2e
import load_support
from e2e_support import alive, client_starts, wait_until
from test_installed_road import WAIT, Road, installed_machine, start_client

REFUSE_EXEC = os.path.join(e2e.BUILD, "tests", "refuse_exec")
REFUSED = [REFUSE_EXEC, "pidfd_open=EPERM,futex_waitv=EPERM"]
SLICE_S = 3  # the supervisor's waiting slice

pytestmark = pytest.mark.usefixtures("in_test_namespace")


class RefusedRoad(Road):
    """The road with the supervisor run under the filter."""

    def __init__(self, tmp, prefix, base):
        super().__init__(tmp, prefix, base, wrap=REFUSED)

    def master(self, *args):
        return subprocess.run([*self.wrap, os.path.join(self.prefix, "qx-master"), *args, *self.args],
                              env=self.env, capture_output=True, text=True, timeout=load_support.scaled(60))

    def ours(self):
        """Pids of every process that runs with this machine's system root:
        the supervisor, the updater, clients, commands and their keepers."""
        mark = b"QX_SYSTEM_ROOT=" + self.root.encode() + b"\0"
        out = []
        for d in os.listdir("/proc"):
            try:
                with open("/proc/%s/environ" % d, "rb") as f:
                    if mark in f.read() + b"\0":
                        out.append(int(d))
            except (OSError, ValueError):
                pass  # not a process, or ended since it was listed
        return out


def test_installed_supervisor_without_pidfds_and_futex_waitv(tmp_path):
    tmp = str(tmp_path)
    prefix = installed_machine(tmp)
    road = RefusedRoad(tmp, prefix, prefix)
    ctl = road.ctl
    try:
        a, first = start_client(road)
        client = first[1]
        ctl.queue_for("master", e2e.master_config_step({}, version="2"))
        assert road.answer("master", "master_config", 2) == 200
        wait_until(lambda: not alive(client), WAIT, lambda: "the client's stop:\n" + road.log())

        # A stopped keeper (the updater's) is no reason for anything to stay.
        (updater,) = [p for p in e2e.programs_running_from(prefix)
                      if os.readlink("/proc/%d/exe" % p).endswith("qx-updater.exe")]
        with open("/proc/%d/stat" % updater) as f:
            keeper = int(f.read().rsplit(")", 1)[1].split()[1])
        os.kill(keeper, signal.SIGSTOP)
        ctl.queue_for("master", {"message": "qel_shutdown"})
        assert a.wait(WAIT) == 0, road.log()
        wait_until(lambda: road.ours() == [], WAIT, lambda: "the end of %s:\n%s" % (road.ours(), road.log()))
        log = road.log()
        assert "Cannot execute" not in log and "WNQ00275" not in log, log
        said = re.findall(r"(\S+)\[(\d+)\]: WNQ00278W .*Processes are watched without pidfds "
                          r"\(pidfd_open: Operation not permitted\)", log)
        assert said and len(said) == len(set(said)), log  # each program said it, once
        assert any(tag.startswith("qx-master") for tag, _ in said), log
    finally:
        road.close()


def test_installed_supervisor_keeps_its_client_through_a_moment_without_descriptors(tmp_path):
    """pidfd_open refused, and for a while the supervisor may open no
    descriptor (its limit lowered to its lowest free number) while it
    checks in every second: a look at the client that cannot be made is no
    end, so the client is never taken for crashed (no exit status logged,
    no restart as crashed), and a host certificate that could not be read
    then is no new identity (no reset of the supervisor): the client runs
    on, the same process, past a check-in with descriptors again."""
    tmp = str(tmp_path)
    prefix = installed_machine(tmp)
    road = RefusedRoad(tmp, prefix, prefix)
    try:
        a, first = start_client(road)
        client = first[1]
        limits = resource.prlimit(a.pid, resource.RLIMIT_NOFILE)
        # A new descriptor takes the lowest free number: a limit at that
        # number leaves none.
        held = {int(fd) for fd in os.listdir("/proc/%d/fd" % a.pid)}
        lowest_free = next(n for n in range(len(held) + 1) if n not in held)
        resource.prlimit(a.pid, resource.RLIMIT_NOFILE, (lowest_free, limits[1]))
        try:
            time.sleep(3 * SLICE_S)  # the supervisor's waits and check-ins over that time
        finally:
            resource.prlimit(a.pid, resource.RLIMIT_NOFILE, limits)
        back = time.monotonic()
        hello = road.ctl.wait_for(lambda e: e["t"] > back and e.get("kind") == "packet"
                                  and e["path"].endswith("/master"), timeout=WAIT)
        assert hello, "no request of the supervisor's with descriptors again:\n" + road.log()
        with open(os.path.join(road.tmp, "master-0.log"), errors="replace") as f:
            log = f.read()  # whole: the lines looked for may lie before the tail road.log() shows
        assert "QMS00141E" not in log and "QMS00138E" not in log, "the client was taken for crashed:\n" + log
        assert "QMS00178I" not in log, "an unread certificate was taken for a new identity:\n" + log
        assert alive(client), "the client did not run on:\n" + log
    finally:
        road.close()


def test_installed_supervisor_sees_a_client_end_while_its_keeper_is_stopped(tmp_path):
    """pidfd_open refused: the client's keeper is stopped and the client
    killed. Nothing reports the end then (the keeper cannot), yet the
    supervisor sees it within its next slices and starts the client again,
    as it does with pidfds, not a minute later."""
    tmp = str(tmp_path)
    prefix = installed_machine(tmp)
    road = RefusedRoad(tmp, prefix, prefix)
    keeper = None
    try:
        a, first = start_client(road)
        client = first[1]
        with open("/proc/%d/stat" % client) as f:
            keeper = int(f.read().rsplit(")", 1)[1].split()[1])
        os.kill(keeper, signal.SIGSTOP)
        os.kill(client, signal.SIGKILL)
        ended = time.monotonic()
        bound = load_support.scaled(3 * SLICE_S)
        starts = lambda: client_starts(road.base, "kelmohost")  # noqa: E731
        wait_until(lambda: len(starts()) >= 2 and alive(starts()[1][1]), bound,
                   lambda: "no new start of the client %.0f s after its end, its keeper stopped:\n%s"
                   % (time.monotonic() - ended, road.log()))
    finally:
        try:
            if keeper:
                os.kill(keeper, signal.SIGCONT)
        except ProcessLookupError:
            pass  # ended with the client's job
        road.close()

