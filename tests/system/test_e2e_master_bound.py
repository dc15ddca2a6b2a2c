"""End to end at the supervisor's bound: 256 client instances configured at
once start once each and stay up (each waits on its program's named
shutdown event, as every instance of a program does in agent mode), and
the supervisor's shutdown stops them all within one stop wait, also when
some of them never end on their event."""
import time

import pytest

import e2e_support as e2e
import load_support
from e2e_support import machine  # noqa: F401 (a fixture)
from e2e_support import alive, client_starts, wait_until

pytestmark = pytest.mark.usefixtures("in_test_namespace")

WAITING, DEAF = 248, 8  # 256 in all
STOP_WAIT_S = 10


def test_256_instances_start_once_stay_up_and_stop_within_one_stop_wait(machine, monkeypatch):
    # The supervisor's own waiting slice and stop wait: what the test is about.
    monkeypatch.delenv("QX_TEST_SLICE_MS")
    monkeypatch.delenv("QX_TEST_STOP_WAIT_MS")
    m, ctl = machine, machine.ctl
    e2e.install_client(m.base, "vadi")                # ends on the event "vadi"
    e2e.install_client(m.base, "kelmohost", "ignore")  # never ends on "kelmohost"
    e2e.registered(ctl)
    ctl.queue_for("master", e2e.master_config_step({"vadi": WAITING, "kelmohost": DEAF}))
    a = m.start_master(extra=["-l", "d"])  # the stop's wait results are debug lines
    # Starting 256 sanitizer-built clients takes a while on a small machine.
    assert ctl.wait_response("master", "master_config", timeout=300)["packet"]["status"] == 200

    def all_running():
        return all(len([p for _, p, _ in client_starts(m.base, prog)]) >= n and
                   all(alive(p) for _, p, _ in client_starts(m.base, prog))
                   for prog, n in (("vadi", WAITING), ("kelmohost", DEAF)))
    wait_until(all_running, timeout=120, what="256 clients:\n" + m.log(a))
    # A few waiting slices later each has still started once and runs:
    # none of their waits failed (a client whose wait ends goes and is
    # started again).
    time.sleep(10)
    for prog, n in (("vadi", WAITING), ("kelmohost", DEAF)):
        starts = client_starts(m.base, prog)
        assert len(starts) == n, "%s started %d times for %d instances" % (prog, len(starts), n)
        assert sorted(int(e2e.index_of(args)) for _, _, args in starts) == list(range(n))
        assert all(alive(pid) for _, pid, _ in starts)

    ctl.queue_for("master", {"message": "qel_shutdown"})
    a.wait_log(r"QMS00119T .*Trying to stop all instances", timeout=60)
    began = time.monotonic()
    assert a.proc.wait(timeout=load_support.scaled(6 * STOP_WAIT_S)) == 0  # one stop wait, and the kills
    took = time.monotonic() - began
    assert e2e.programs_running_from(m.base) == []
    # Every client was asked and got the wait; the deaf ones used all of it,
    # and all of them shared the one wait.
    assert len(e2e.master_logs(a, r"QMS00316I \[windows_stop_instance\] Stop instance: ")) == WAITING + DEAF
    assert len(e2e.master_logs(a, r"QMS00336D \[ask_to_end\] Wait complete: \(258\)")) == DEAF
    # One wait for all: far below the DEAF waits one after another.
    assert STOP_WAIT_S - 1 < took < min(STOP_WAIT_S + load_support.scaled(STOP_WAIT_S), DEAF * STOP_WAIT_S - 1), \
        "the stop took %.1f s" % took
