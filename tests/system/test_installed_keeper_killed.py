"""The installed supervisor, pidfd_open refused (the road a container
runtime's older default profile gives), with a client that leaves three
processes behind (in its process group, in a session of its own, forked
twice into another session). The client's keeper is killed while the
client runs; the supervisor sees the client end, restarts it, then stops
it when it leaves the configuration, and shuts down: nothing that ran
with this machine's system root is left, neither what the first client
left nor what the second did. Defaults otherwise; all traffic stays on
127.0.0.1."""
import os
import signal

import pytest

import e2e_support as e2e
from e2e_support import alive, wait_until
from test_installed_refused_calls import RefusedRoad
from test_installed_road import WAIT, installed_machine, start_client

pytestmark = pytest.mark.usefixtures("in_test_namespace")


def stat_of(pid):
    """(name, parent) of a process; None once it is gone."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            line = f.read()
    except OSError:
        return None
    name = line[line.index("(") + 1:line.rindex(")")]
    return name, int(line.rsplit(")", 1)[1].split()[1])


def left_by(road):
    """The sleeps that run with this machine's system root."""
    return [p for p in road.ours() if (stat_of(p) or ("", 0))[0] == "sleep"]


def test_what_a_client_left_ends_after_its_keeper_was_killed(tmp_path):
    tmp = str(tmp_path)
    prefix = installed_machine(tmp)
    road = RefusedRoad(tmp, prefix, prefix)
    with open(os.path.join(road.base, "kelmohost.mode"), "w") as f:
        f.write("leave")
    try:
        a, first = start_client(road)
        client = first[1]
        first_left = wait_until(lambda: len(left_by(road)) >= 3 and left_by(road), WAIT,
                                lambda: "what the client left:\n" + road.log())
        keeper = stat_of(client)[1]
        os.kill(keeper, signal.SIGKILL)
        wait_until(lambda: not alive(client), WAIT, lambda: "the client's end with its keeper:\n" + road.log())
        second = road.starts(2)[1]  # restarted as crashed
        road.ctl.queue_for("master", e2e.master_config_step({}, version="2"))
        assert road.answer("master", "master_config", 2) == 200
        wait_until(lambda: not alive(second), WAIT, lambda: "the client's stop:\n" + road.log())
        wait_until(lambda: not any(alive(p) for p in first_left), WAIT,
                   lambda: "what the first client left runs on: %s\n%s" % (
                       [p for p in first_left if alive(p)], road.log()))
        road.ctl.queue_for("master", {"message": "qel_shutdown"})
        assert a.wait(WAIT) == 0, road.log()
        wait_until(lambda: road.ours() == [], WAIT, lambda: "the end of %s:\n%s" % (road.ours(), road.log()))
    finally:
        road.close()
