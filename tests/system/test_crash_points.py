"""Kills at the crash points of provisioning, registration, re-provisioning,
the certificate bundle, client rotation and downloads: qx-master-testca is
run until it reaches a named point between two writes or renames
(QX_TEST_CRASH_AT), where it kills itself with SIGKILL; then it is started
again against the same fake controller and must start, reconnect with a
certificate the controller issued (provisioning again where it has to) and
leave no stored file half-written or mismatched. The cases run side by
side, each with its own system root, folders and controller port."""
import os
import re
import shutil
import sqlite3
import time
import load_support  # bounds below: seconds on an idle machine, well above what each step takes there, times the load

import pytest

import crash_support as cs
import e2e_support as e2e
import test_master_controller as tmc
from crash_support import HOST_UUID, ROLE_UUID
from qx_schemas import master_proto

fake = tmc.fake
pytestmark = pytest.mark.usefixtures("in_test_namespace")

UPDATER_TEST = os.path.join(tmc.BUILD, "updater", "qx-updater-test")


def reprovision_step():
    r = master_proto.reprovision_input(api_key="second-api-key")
    return {"request": "reprovision", "payload_hex": r.SerializeToString().hex()}


def install_rotating_client(base):
    """A client with a waiting update and a current file to keep as previous."""
    path = e2e.install_client(base, "kelmohost")
    shutil.copy(path, path + ".current")
    shutil.copy(path, path + ".updated")
    os.chmod(path + ".updated", 0o644)  # as a download leaves it: not yet runnable


def stale_ca_bundle(base):
    """An installed ".current" bundle that differs from the built-in one."""
    with open(os.path.join(tmc.CA_DIR, "ca_crt.pem")) as f:
        text = f.read()
    with open(os.path.join(base, "ca_crt.pem.current"), "w") as f:
        f.write(text + "\n")


def ca_current_kept(a):
    if os.path.exists(os.path.join(a.base, "ca_crt.pem.current")):
        return []
    return ["no ca_crt.pem.current after the kill"]


def client_config_applied(ctl, b, t0):
    """The resent master_config is answered 200."""
    got = ctl.wait_for(lambda e: e["t"] > t0 and e.get("packet", {}).get("name") == "master_config"
                       and e["packet"].get("kind") == "response", timeout=30)
    if not got:
        return ["no answer to master_config"]
    if got["packet"]["status"] != 200:
        return ["master_config answered %s:\n%s" % (got["packet"]["status"], "\n".join(b.lines()[-40:]))]
    return []


# Scenarios: the packets of the first run, what the machine holds before
# it, and the packets the restarted program gets.
SCENARIOS = {
    "provision": dict(first=[fake.register_step(HOST_UUID)], again=[]),
    "register": dict(first=[fake.register_step(HOST_UUID, ROLE_UUID)],
                     again=[fake.register_step(HOST_UUID, ROLE_UUID)]),
    "reprovision": dict(first=[fake.register_step(HOST_UUID), reprovision_step()],
                        again=[fake.register_step(HOST_UUID)]),
    "ca": dict(first=[], again=[], setup=stale_ca_bundle, after_kill=ca_current_kept),
    # Not a crash point: a whole run, then a damaged file.
    "damaged": dict(first=[fake.register_step(HOST_UUID)], again=[fake.register_step(HOST_UUID)]),
    "rotate": dict(first=[fake.register_step(HOST_UUID), e2e.master_config_step({"kelmohost": 1})],
                   again=[e2e.master_config_step({"kelmohost": 1})], setup=install_rotating_client,
                   check=client_config_applied),
}

# Every crash point with the scenario that reaches it.
POINTS = [
    ("provision.cert_saved", "provision"),
    ("write_file.tmp_written:host_crt.pem", "provision"),
    ("write_file.tmp_written:host_key.pem", "provision"),
    ("registry.written:host_uuid", "register"),
    ("registry.written:role_instance_uuid", "register"),
    ("write_file.tmp_written:tmp_crt.pem", "reprovision"),
    ("write_file.tmp_written:tmp_key.pem", "reprovision"),
    ("reprovision.pair_saved", "reprovision"),
    ("reprovision.key_moved", "reprovision"),
    ("ca.previous_saved", "ca"),
    ("write_file.tmp_written:ca_crt.pem.previous", "ca"),
    ("write_file.tmp_written:ca_crt.pem.current", "ca"),
    ("rotate.current_moved", "rotate"),
    ("move_program:qx-kelmohost.exe.current", "rotate"),
    ("master_config.applied", "rotate"),
    ("registry.written:master.conf", "rotate"),
    ("damage:host_key.pem", "damaged"),
    ("damage:host_crt.pem", "damaged"),
]


# One item per point, so that parallel workers share them out.
@pytest.mark.parametrize("point, scenario", POINTS, ids=[p for p, _ in POINTS])
def test_every_crash_point_recovers(tmp_path, point, scenario):
    cs.run_side_by_side(tmp_path, [(point, SCENARIOS[scenario])], cs.run_case)


def checkpoint(db):
    """Everything into the main file, so that the damage is not masked by a
    newer copy of the page in the write-ahead log."""
    with sqlite3.connect(db) as c:
        c.execute("PRAGMA wal_checkpoint(TRUNCATE)")


def smash_header(db):
    checkpoint(db)
    with open(db, "r+b") as f:
        f.write(b"not a database, not at all" * 4)


def smash_page(db):
    checkpoint(db)
    size = os.path.getsize(db)
    with open(db, "r+b") as f:
        f.seek(size // 2)
        f.write(b"\xa5" * min(4096, size // 2))


def cut_to_nothing(db):
    """What a file system that lost a recently written file's data leaves,
    or a disk that was full when the file was made."""
    checkpoint(db)
    os.truncate(db, 0)


@pytest.mark.parametrize("smash, reason", [(smash_header, "file is not a database"),
                                                (smash_page, ""),
                                                (cut_to_nothing, "the file is empty, beside the host's certificate")])
def test_damaged_registry_is_reported_and_not_taken_for_a_new_host(tmp_path, smash, reason):
    tmp = str(tmp_path)
    ctl = fake.Controller(tmc.CA_DIR, os.path.join(tmp, "ctl"), tmc.HOST_NAME, idle_timeout=1).start()
    try:
        ctl.queue(fake.register_step(HOST_UUID))
        a = tmc.Agent(tmp, ctl, env=e2e.TEST_WAITS, log_name="first.log")
        assert ctl.wait_for(lambda e: e.get("packet", {}).get("name") == "qel_register"
                            and e["packet"].get("kind") == "response")
        a.stop()
        db = os.path.join(tmp, "root", "registry.db")
        smash(db)
        t0 = time.monotonic()
        b = tmc.Agent(tmp, ctl, env=e2e.TEST_WAITS, log_name="again.log")
        try:
            assert b.proc.wait(timeout=load_support.scaled(15)) != 0
        finally:
            b.stop()
        said = [l for l in b.lines() if "QEL00134C" in l]
        assert len(said) == 1 and db in said[0] and reason in said[0], "\n".join(b.lines()[-20:])
        assert "The registry cannot be used" in said[0]
        assert not [e for e in ctl.transcript if e["t"] > t0], "the damaged host talked to the controller"
    finally:
        ctl.stop()


def run_download_case(tmp, point):
    """The updater (test variant) killed during a client download: what
    bears the final name is the complete, checked file or nothing, and the
    next download completes."""
    from test_e2e_updater import EXE_URL, program
    from test_updater_controller import update_agent_step
    os.makedirs(os.path.join(tmp, "base"))
    ctl = e2e.RoutedController(tmc.CA_DIR, os.path.join(tmp, "ctl"), tmc.HOST_NAME).start()
    ctl.idle["master"] = 1
    a = None
    try:
        exe = e2e.install_client(os.path.join(tmp, "base"), "kelmohost")
        new = program(b"3.1.0")
        ctl.files[EXE_URL] = new
        shutil.copy(UPDATER_TEST, os.path.join(tmp, "base", "qx-updater.exe"))
        ctl.queue_for("master", fake.register_step(HOST_UUID), {"request": "start_updater"})
        ctl.queue_for("updater", update_agent_step("kelmohost", "3.1.0"))
        a = tmc.Agent(tmp, ctl, env=dict(e2e.TEST_WAITS, QX_TEST_CRASH_AT=point,
                                          QX_TEST_CRASH_ONCE=os.path.join(tmp, "crashed")))
        try:
            a.wait_log(r"crash point %s reached" % re.escape(point), timeout=90)
        except AssertionError as e:
            return ["never reached: %s" % e]
        faults = []
        if os.path.exists(exe + ".updated") and open(exe + ".updated", "rb").read() != new:
            faults.append("an incomplete download bears the final name")
        a.wait_log(r"QMS00136E .*Updater process crashed", timeout=60)  # seen as ended: it may start again
        ctl.queue_for("master", {"request": "start_updater"})
        ctl.queue_for("updater", update_agent_step("kelmohost", "3.1.0"))
        try:
            got = ctl.wait_response("updater", "update_agent", timeout=90)
        except AssertionError:
            return faults + ["no second download:\n" + "\n".join(a.lines()[-30:])]
        if got["packet"]["status"] != 200 or open(exe + ".updated", "rb").read() != new:
            faults.append("the second download did not complete")
        return faults
    finally:
        if a:
            a.stop()
        for pid in e2e.programs_running_from(os.path.join(tmp, "base")):
            os.kill(pid, 9)
        ctl.stop()


@pytest.mark.parametrize("point", ["download.block_written", "download.checked"])
def test_killed_download_never_takes_the_final_name(tmp_path, point):
    cs.run_side_by_side(tmp_path, [(point,)], run_download_case)
