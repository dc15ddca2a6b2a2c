"""The installed supervisor when its pids limit is reached mid-run (every
process and thread counts against it, as in a unit with a pids limit): it
keeps running with its clients. Starts refused for lack of processes say
so (89), an "execute" request fails cleanly, and so does a container probe
("docker ps", when stale metadata is collected) that falls in that time; a
client is stopped, and once there is room again a client starts and the
session goes on to a clean end.

The install step lays out the programs; the supervisor runs with its
defaults in the console. All traffic stays on 127.0.0.1."""
import os
import stat

import pytest

import e2e_support as e2e
from e2e_support import alive, wait_until
from pids_limit import PidsCgroup
from qx_schemas import master_proto
from test_installed_road import WAIT, Road, installed_machine, start_client

pytestmark = pytest.mark.usefixtures("in_test_namespace")
NO_ROOM = "(89) The system cannot start another process at this time."


def execute_step(command_line):
    m = master_proto.execute_input(command_line=command_line)
    return {"request": "execute", "payload_hex": m.SerializeToString().hex()}


def fake_docker(folder, marker):
    """A docker that lists no container and notes each run."""
    os.makedirs(folder)
    path = os.path.join(folder, "docker")
    with open(path, "w") as f:
        f.write("#!/bin/sh\necho \"$@\" >> '%s'\n" % marker)
    os.chmod(path, stat.S_IRWXU)


def whole_log(tmp):
    with open(os.path.join(tmp, "master-0.log"), errors="replace") as f:
        return f.read()


def execute_answer(ctl, supervisor, count, tmp):
    """The count-th answer to "execute", unless the supervisor ended first."""
    got = wait_until(lambda: supervisor.poll() is not None or ctl.sent_by("master", "execute", "response")[count - 1:],
                     WAIT, lambda: "answer %d to execute:\n%s" % (count, whole_log(tmp)[-3000:]))
    assert supervisor.poll() is None, "the supervisor ended (%s):\n%s" % (supervisor.returncode,
                                                                         whole_log(tmp)[-3000:])
    out = master_proto.execute_output()
    out.ParseFromString(bytes.fromhex(got[0]["packet"]["payload_hex"]))
    return out


def test_installed_supervisor_keeps_running_when_its_pids_limit_is_reached(tmp_path):
    tmp = str(tmp_path)
    prefix = installed_machine(tmp)
    cgroup = PidsCgroup("qx-test-supervisor-%d" % os.getpid())
    if not cgroup.dir:
        cgroup.close()
        pytest.skip("no pids cgroup can be made here")
    road = Road(tmp, prefix, prefix)
    road.preexec = cgroup.join
    probes = os.path.join(tmp, "docker-runs.txt")
    fake_docker(os.path.join(tmp, "bin"), probes)
    road.env["PATH"] = os.path.join(tmp, "bin") + ":" + road.env["PATH"]
    ctl = road.ctl
    try:
        a, first = start_client(road)
        wait_until(lambda: os.path.exists(probes), WAIT, lambda: "a docker probe:\n" + road.log())

        # The limit reached: nothing more can start in the supervisor's unit.
        cgroup.reach()
        limit_at = len(whole_log(tmp))
        ctl.queue_for("master", e2e.master_config_step({"kelmohost": 2}, version="2"))
        assert road.answer("master", "master_config", 2) == 500  # the second instance did not start
        assert "-s -i 1': " + NO_ROOM in whole_log(tmp)[limit_at:], whole_log(tmp)[limit_at:]
        ctl.queue_for("master", execute_step("/bin/echo near the limit"))
        out = execute_answer(ctl, a, 1, tmp)
        assert out.exit_code == -1 and out.standard_output == "", out
        runs = len(open(probes).read().splitlines())
        # The check-ins go on near the limit. A docker probe due meanwhile
        # (metadata is collected when stale, which a loaded machine may
        # reach later) fails to start, with its reason, and docker never runs.
        before = len(ctl.sent_by("master", kind="message"))
        wait_until(lambda: len(ctl.sent_by("master", kind="message")) >= before + 3, WAIT,
                   lambda: "three more check-ins near the limit:\n" + road.log())
        assert len(open(probes).read().splitlines()) == runs, "docker ran with no room for it"
        after = whole_log(tmp)[limit_at:]
        if "[qel_container_get_local_metadata]" in after or '"docker"' in after:
            assert "Cannot execute '\"docker\" --log-level=fatal ps -q --no-trunc': " + NO_ROOM in after, after
        assert a.poll() is None and alive(first[1]), road.log()

        # Near the limit: room for the command and its keeper, not for the
        # runner's threads. It fails as cleanly (or runs, where one ended).
        cgroup.limit(cgroup.current() + 2)
        near_at = len(whole_log(tmp))
        ctl.queue_for("master", execute_step("/bin/echo near the limit"))
        out = execute_answer(ctl, a, 2, tmp)
        near = whole_log(tmp)[near_at:]
        assert (out.exit_code == 0 and out.standard_output == "near the limit\n") or (
            out.exit_code == -1 and ("Unable to start thread for" in near or "Cannot execute" in near)
            and NO_ROOM in near), near
        assert a.poll() is None and alive(first[1]), road.log()

        # A client stopped under the limit; with room again, one starts.
        ctl.queue_for("master", e2e.master_config_step({}, version="3"))
        assert road.answer("master", "master_config", 3) == 200
        wait_until(lambda: not alive(first[1]), WAIT, lambda: "the client's stop:\n" + road.log())
        cgroup.limit("max")
        ctl.queue_for("master", e2e.master_config_step({"kelmohost": 1}, version="4"))
        assert road.answer("master", "master_config", 4) == 200
        road.starts(2)
        ctl.queue_for("master", {"message": "qel_shutdown"})
        assert a.wait(WAIT) == 0, road.log()
        wait_until(lambda: road.running() == [], WAIT, lambda: "the end of %s" % road.running())
        log = whole_log(tmp)
        assert "Not enough memory" not in log and "Bad thread synchronization state" not in log, log
        assert len(road.runs) == 1  # one supervisor run from start to end
    finally:
        road.close()
        cgroup.close()
