"""End to end: requests of the controller that change the running clients
of qx-master: "rollback" of a program with running instances, and
"reprovision" (clients stopped, "master.conf" deleted, the request's API
key used for that provisioning only), and the pause of a supervisor that is
not the primary one on the host, and its return. The clients are the stand-in client
program; all traffic stays on 127.0.0.1."""
import os
import shutil
import subprocess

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
    first = wait_until(lambda: len(running(m, "kelmohost")) == 2 and running(m, "kelmohost"), timeout=60,
                       what="two instances:\n" + m.log(a))
    assert all(f == "qx-kelmohost.exe.current" for _, _, f in first)

    ctl.queue_for("master", rollback_step("kelmohost"))
    assert ctl.wait_response("master", "rollback")["packet"]["status"] == 200, m.log(a)
    now = wait_until(lambda: len(client_starts(m.base, "kelmohost")) == 4 and
                     len(running(m, "kelmohost")) == 2 and running(m, "kelmohost"), timeout=60,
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


def reprovision_step(key):
    m = master_proto.reprovision_input(api_key=key)
    return {"request": "reprovision", "payload_hex": m.SerializeToString().hex()}


def provisions(ctl):
    with ctl.lock:
        return [e for e in ctl.transcript if e.get("kind") == "provision"]


def test_reprovision_stops_the_clients_and_provisions_with_the_given_key(machine):
    # A host with an identity and no API key of its own: the key of the
    # request is the one the provisioning carries, and only for it.
    m, ctl = machine, machine.ctl
    e2e.install_client(m.base, "kelmohost")
    ctl.issue_host_identity(os.path.join(m.tmp, "shared"))
    e2e.registered(ctl)
    ctl.queue_for("master", e2e.master_config_step({"kelmohost": 1}))
    a = m.start_master(key=None)
    (pid, _, _), = wait_until(lambda: running(m, "kelmohost"), timeout=60, what="kelmohost:\n" + m.log(a))
    assert e2e.stored_value(m.root, "master.conf") is not None
    assert provisions(ctl) == []

    ctl.queue_provision({})
    ctl.queue_for("master", reprovision_step("key-one"))
    assert ctl.wait_response("master", "reprovision")["packet"]["status"] == 200, m.log(a)
    (p1,) = provisions(ctl)
    assert p1["headers"].get("X-Vantrel-API-Key") == "key-one"
    assert not alive(pid) and running(m, "kelmohost") == []
    assert e2e.stored_value(m.root, "master.conf") is None
    # The new identity is unregistered: the next check-in says so.
    ctl.wait_for(e2e.is_packet("qel_unregistered"))

    ctl.queue_provision({"status": 500, "json": {"code": "internal"}})
    ctl.queue_for("master", reprovision_step("key-two"))
    r = ctl.wait_response("master", "reprovision", 2)
    assert r["packet"]["status"] == 500, m.log(a)
    with ctl.lock:
        answers = [x for x in ctl.transcript if x.get("kind") == "response" and x["name"] == "reprovision"]
    e = master_proto.reprovision_error()
    e.ParseFromString(bytes.fromhex(answers[1]["payload_hex"]))
    assert e.reason == "Unable to do reprovisioning"
    assert provisions(ctl)[1]["headers"].get("X-Vantrel-API-Key") == "key-two"
    # The key was for those requests only.
    assert all("X-Vantrel-API-Key" not in p["headers"] for p in provisions(ctl)[2:])
    assert not any("key-one" in l or "key-two" in l for l in a.lines())


def reg(m, *args):
    subprocess.run([e2e.QX_REG, *args], check=True, capture_output=True,
                   env=dict(os.environ, QX_SYSTEM_ROOT=m.root))


def test_not_primary_pause_and_return(machine):
    # Installed by the "pryse" family (its client executable beside the
    # supervisor's own); while the earlier family "kelmo" holds another role
    # instance, the supervisor runs neither its controller loop nor clients.
    m, ctl = machine, machine.ctl
    e2e.install_client(m.base, "kelmohost")
    bindir = os.path.join(m.tmp, "bin")
    os.makedirs(bindir)
    exe = os.path.join(bindir, "qx-master-testca")
    shutil.copy(e2e.tmc.MASTER, exe)
    open(os.path.join(bindir, "qx-pryse-agent.exe"), "w").close()
    reg(m, "add", "SOFTWARE\\Vantrel\\pryse-agent", "/v", "installed", "/d", "1")
    reg(m, "add", "SOFTWARE\\Vantrel\\kelmo-agent", "/v", "installed", "/d", "1")
    ctl.queue_for("master", e2e.tmc.fake.register_step("11111111-2222-3333-4444-555555555555", "my-role"),
                  e2e.master_config_step({"kelmohost": 1}))
    a = m.start_master(program=exe, base_reg_path=None)
    (pid, _, _), = wait_until(lambda: running(m, "kelmohost"), timeout=60, what="kelmohost:\n" + m.log(a))

    reg(m, "add", "SOFTWARE\\Vantrel\\kelmo-agent", "/v", "role_instance_uuid", "/d", "other-role")
    a.wait_log(r"QMS00339I .*Current master is not primary; disabling QEL loop and all clients", timeout=60)
    wait_until(lambda: not alive(pid), timeout=30, what="the client's stop")
    checkins = len(ctl.sent_by("master", "qel_ready"))
    a.wait_log(r"QMS00339I", count=2, timeout=60)  # still paused at the next pass
    assert len(ctl.sent_by("master", "qel_ready")) == checkins, "no controller pass while paused"
    assert running(m, "kelmohost") == []

    # The other family's role goes: the supervisor is primary again.
    ctl.queue_for("master", e2e.master_config_step({"kelmohost": 1}, "2"))
    reg(m, "delete", "SOFTWARE\\Vantrel\\kelmo-agent", "/v", "role_instance_uuid", "/f")
    assert ctl.wait_response("master", "master_config", 2, timeout=60)["packet"]["status"] == 200, m.log(a)
    wait_until(lambda: running(m, "kelmohost"), timeout=60, what="kelmohost again:\n" + m.log(a))
