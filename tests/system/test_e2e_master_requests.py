"""End to end: requests of the controller that change the running clients
of qx-master: "rollback" of a program with running instances. The clients
are the stand-in client program; all traffic stays on 127.0.0.1."""
import os

import pytest

import e2e_support as e2e
from e2e_support import machine  # noqa: F401 (a fixture)
from e2e_support import program
from e2e_support import alive, client_starts, index_of, wait_until
from qx_schemas import master_proto


pytestmark = pytest.mark.usefixtures("in_test_namespace")


def put_program(path, data):
    with open(path, "wb") as f:
        f.write(data)
    os.chmod(path, 0o755)


def running(m, program_name):
    return [(pid, index_of(args), f) for f, pid, args in client_starts(m.base, program_name) if alive(pid)]


def rollback_step(name):
    m = master_proto.rollback_input(name=name)
    return {"request": "rollback", "payload_hex": m.SerializeToString().hex()}


def test_rollback_of_running_instances(machine):
    m, ctl = machine, machine.ctl
    exe = e2e.install_client(m.base, "kelmohost")
    bad, good = program(b"bad 3.1"), program(b"good 3.0")
    put_program(exe + ".current", bad)
    put_program(exe + ".previous", good)
    e2e.registered(ctl)
    ctl.queue_for("master", e2e.master_config_step({"kelmohost": 2}))
    a = m.start_master()
    first = wait_until(lambda: len(running(m, "kelmohost")) == 2 and running(m, "kelmohost"),
                       what="two instances:\n" + m.log(a))
    assert all(f == "qx-kelmohost.exe.current" for _, _, f in first)

    ctl.queue_for("master", rollback_step("kelmohost"))
    assert ctl.wait_response("master", "rollback")["packet"]["status"] == 200, m.log(a)
    now = wait_until(lambda: len(client_starts(m.base, "kelmohost")) == 4 and
                     len(running(m, "kelmohost")) == 2 and running(m, "kelmohost"),
                     what="two instances again:\n" + m.log(a))
    # Every instance runs the rolled-back file, the first as well as the rest.
    assert sorted(i for _, i, _ in now) == ["0", "1"]
    for pid, _, f in now:
        assert f == "qx-kelmohost.exe.current"
        with open("/proc/%d/exe" % pid, "rb") as g:
            assert g.read() == good
    with open(exe + ".current", "rb") as g:
        assert g.read() == good
    assert not os.path.exists(exe + ".previous")
    assert not any(alive(pid) for pid, _, _ in first)
    # The stop pass comes first: both instances stop before either starts.
    lines = a.lines()
    stops = [i for i, l in enumerate(lines) if "QMS00316I" in l and "Stop instance: kelmohost" in l]
    starts = [i for i, l in enumerate(lines) if "Instance_id: kelmohost" in l]
    assert len(stops) == 2 and len(starts) == 4 and max(stops) < starts[2]
