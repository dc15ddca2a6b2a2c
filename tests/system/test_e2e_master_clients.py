"""End to end: the controller configures the client programs of qx-master
("master_config"); the supervisor starts them from its base directory,
restarts one that dies, stops the surplus of a smaller configuration,
stops them all on "qel_shutdown" and restores the stored configuration
when it starts again. The clients are the stand-in client program copied
as "qx-<name>.exe"; all traffic stays on 127.0.0.1."""
import os
import load_support  # bounds below: seconds on an idle machine, well above what each step takes there, times the load
import signal

import pytest

import e2e_support as e2e
from cgroup_support import FrozenProcess
from e2e_support import machine  # noqa: F401 (a fixture)
from e2e_support import alive, client_starts, index_of, parent_of, wait_until
from qx_schemas import master_proto


pytestmark = pytest.mark.usefixtures("in_test_namespace")


def stored_config(m):
    data = e2e.stored_value(m.root, "master.conf")
    if data is None:
        return None
    c = master_proto.config_input()
    c.ParseFromString(data)
    return {cl.name: cl.instance_count for cl in c.client}, c.config_version


def running(m, program):
    return [(pid, index_of(args)) for _, pid, args in client_starts(m.base, program) if alive(pid)]


def test_master_config_runs_restarts_trims_and_is_restored(machine):
    m, ctl = machine, machine.ctl
    e2e.install_client(m.base, "kelmohost")          # ends on its shutdown event "kelmohost"
    e2e.install_client(m.base, "vadi", "instance")   # ends on "vadi<index>" only
    e2e.registered(ctl)
    ctl.queue_for("master", e2e.master_config_step({"vadi": 2, "kelmohost": 1}, "1"))
    a = m.start_master()

    assert ctl.wait_response("master", "master_config")["packet"]["status"] == 200
    wait_until(lambda: len(running(m, "vadi")) == 2 and len(running(m, "kelmohost")) == 1,
               what="three clients:\n" + m.log(a))
    assert sorted(i for _, i in running(m, "vadi")) == ["0", "1"]
    file, _, args = client_starts(m.base, "kelmohost")[0]
    assert file == "qx-kelmohost.exe"
    assert args[:3] == ["-s", "-i", "0"] and "--root-dir" in args and args.count("-i") == 1
    assert stored_config(m) == ({"vadi": 2, "kelmohost": 1}, "1")

    # A client that dies is started again by the wait loop.
    (old_pid, _), = running(m, "kelmohost")
    os.kill(old_pid, signal.SIGKILL)
    wait_until(lambda: len(client_starts(m.base, "kelmohost")) == 2 and running(m, "kelmohost"),
               what="a restarted kelmohost:\n" + m.log(a))
    assert e2e.master_logs(a, r"QMS00138E .*Program kelmohost kelmohost0 with pid %d crashed" % old_pid)

    # A smaller configuration stops the surplus and keeps the rest running.
    (vadi0, _), = [r for r in running(m, "vadi") if r[1] == "0"]
    ctl.queue_for("master", e2e.master_config_step({"vadi": 1}, "2"))
    assert ctl.wait_response("master", "master_config", 2)["packet"]["status"] == 200
    wait_until(lambda: running(m, "vadi") == [(vadi0, "0")] and not running(m, "kelmohost"),
               what="only vadi0 left:\n" + m.log(a))
    assert stored_config(m) == ({"vadi": 1}, "2")
    assert len(client_starts(m.base, "vadi")) == 2  # nothing was started again

    # "qel_shutdown" stops every client and ends the supervisor with 0.
    ctl.queue_for("master", {"message": "qel_shutdown"})
    assert a.proc.wait(timeout=load_support.scaled(30)) == 0
    assert e2e.programs_running_from(m.base) == []
    a.stop()

    # The next start restores the stored configuration before any request.
    b = m.start_master()
    wait_until(lambda: len(client_starts(m.base, "vadi")) == 3 and running(m, "vadi"),
               what="vadi started from master.conf:\n" + m.log(b))
    assert [i for _, i in running(m, "vadi")] == ["0"]
    assert not running(m, "kelmohost") and len(client_starts(m.base, "kelmohost")) == 2
    assert len(ctl.sent_by("master", "master_config", "response")) == 2


def test_a_killed_supervisor_leaves_no_client_behind(machine):
    # The service manager starts a supervisor that died again; the clients
    # of the dead one must not live on beside the ones the new one starts.
    m, ctl = machine, machine.ctl
    e2e.install_client(m.base, "kelmohost", "ignore")  # never ends on its own
    e2e.registered(ctl)
    ctl.queue_for("master", e2e.master_config_step({"kelmohost": 1}))
    a = m.start_master()
    assert ctl.wait_response("master", "master_config")["packet"]["status"] == 200
    (first, _), = wait_until(lambda: running(m, "kelmohost"), what="kelmohost:\n" + m.log(a))
    a.proc.kill()
    a.proc.wait()
    wait_until(lambda: not alive(first), timeout=10, what="the client's end with its supervisor")
    b = m.start_master()
    (second, _), = wait_until(lambda: running(m, "kelmohost"), what="kelmohost again:\n" + m.log(b))
    assert second != first and e2e.programs_running_from(m.base) == [second]


def test_a_smaller_configuration_stops_its_stuck_clients_within_one_stop_wait(machine, monkeypatch):
    # Clients that never end on their event: a configuration that lowers
    # their count stops the surplus together, so that the supervisor's next
    # request comes one stop wait after the configuration reached it, not
    # one wait per stopped client. The stop wait is what the test is about:
    # long enough to tell one from four.
    stop_wait = 3.0
    monkeypatch.setenv("QX_TEST_STOP_WAIT_MS", str(int(stop_wait * 1000)))
    m, ctl = machine, machine.ctl
    e2e.install_client(m.base, "kelmohost", "ignore")
    e2e.registered(ctl)
    ctl.queue_for("master", e2e.master_config_step({"kelmohost": 5}, "1"))
    a = m.start_master(extra=["-l", "d"])  # the stop's wait results are debug lines
    assert ctl.wait_response("master", "master_config")["packet"]["status"] == 200
    # Each client logs its start once its event exists.
    wait_until(lambda: len(running(m, "kelmohost")) == 5, timeout=120, what="five clients:\n" + m.log(a))
    ctl.queue_for("master", e2e.master_config_step({"kelmohost": 1}, "2"))
    response = ctl.wait_response("master", "master_config", 2, timeout=120)
    assert response["packet"]["status"] == 200
    packets = ctl.sent_by("master")
    fetched = packets[packets.index(response) - 1]  # the request whose answer brought it
    took = response["t"] - fetched["t"]
    waited = e2e.master_logs(a, r"QMS00336D \[ask_to_end\] Wait complete: \(258\)")
    assert len(waited) == 4, "each stopped client had its wait:\n" + m.log(a)
    # The kills take longer on a loaded machine; below 4 waits up to a load of 15 per processor.
    bound = stop_wait * (1.2 + 0.2 * (load_support.load_factor() - 1))
    assert stop_wait - 0.1 < took < bound, \
        "the next request came %.1f s after the configuration (one stop wait: %.1f s)" % (took, stop_wait)
    assert [i for _, i in running(m, "kelmohost")] == ["0"]


def test_a_surplus_that_outlives_its_forced_end_is_released_once_it_ends(machine, monkeypatch):
    # A client left out of the configuration whose process outlives its
    # forced end (frozen: the kill takes effect when it thaws) is kept as
    # ending; once it ends, the wait loop releases it, handles and keeper,
    # with no later start or configuration. The forced end's bound is 30 s;
    # the test is about what comes after it.
    monkeypatch.setenv("QX_TEST_END_WAIT_MS", "1000")
    m, ctl = machine, machine.ctl
    e2e.install_client(m.base, "kelmohost")
    e2e.install_client(m.base, "vadi", "instance")
    e2e.registered(ctl)
    ctl.queue_for("master", e2e.master_config_step({"vadi": 1, "kelmohost": 1}, "1"))
    a = m.start_master()
    assert ctl.wait_response("master", "master_config")["packet"]["status"] == 200
    (pid, _), = wait_until(lambda: running(m, "kelmohost"), what="kelmohost:\n" + m.log(a))
    wait_until(lambda: running(m, "vadi"), what="vadi:\n" + m.log(a))
    keeper = parent_of(pid)
    with FrozenProcess(pid) as frozen:
        if frozen.why:
            pytest.skip(frozen.why)
        ctl.queue_for("master", e2e.master_config_step({"vadi": 1}, "2"))
        assert ctl.wait_response("master", "master_config", 2, timeout=60)["packet"]["status"] == 200
        assert e2e.master_logs(a, r"QMS00342W .*Instance kelmohost0 is kept as ending until process %d " % pid), \
            m.log(a)
        assert alive(keeper)
        frozen.thaw()
        wait_until(lambda: not alive(pid), what="the thawed kelmohost's end")
    released = r"QMS00344I .*Process %d of instance kelmohost0 has ended" % pid
    wait_until(lambda: e2e.master_logs(a, released), what=lambda: "its release:\n" + m.log(a))
    wait_until(lambda: not alive(keeper), what="the end of its keeper %d" % keeper)
    assert len(ctl.sent_by("master", "master_config", "response")) == 2, "released by a later configuration"
    assert [i for _, i in running(m, "vadi")] == ["0"] and len(client_starts(m.base, "kelmohost")) == 1
