"""Kills between the writes of stored settings: the values "configure"
saves, and the stored transport configuration as the controller sets it
and as unregistration removes it. After each kill the supervisor is
started again and must start, reach a controller and find its settings
all old or all new: never a host of one set with the port, backup or API
key of the other, and never a transport configuration that outlived the
registration it came with."""
import os
import subprocess
import time
import load_support  # bounds below: seconds on an idle machine, well above what each step takes there, times the load

import pytest

import crash_support as cs
import e2e_support as e2e
import test_master_controller as tmc
from crash_support import HOST_UUID, ROLE_UUID
from qx_schemas import master_proto, qel_control_proto, transport

fake = tmc.fake
pytestmark = pytest.mark.usefixtures("in_test_namespace")

SHARED_KEY = "SOFTWARE\\Vantrel"


def reg_values(root, key):
    """{name: text} of the string values of a key of the stand-in registry."""
    r = subprocess.run([e2e.QX_REG, "query", key], capture_output=True, text=True,
                       env=dict(os.environ, QX_SYSTEM_ROOT=root))
    out = {}
    for line in r.stdout.splitlines():
        parts = line.strip().split("    ")
        if len(parts) >= 2 and parts[1] == "REG_SZ":
            out[parts[0]] = parts[2] if len(parts) > 2 else ""
    return out


def reg_add(root, key, name, text):
    subprocess.run([e2e.QX_REG, "add", key, "/v", name, "/d", text, "/f"], check=True,
                   capture_output=True, env=dict(os.environ, QX_SYSTEM_ROOT=root))


# ---- "configure" ----

# The settings "configure" saves, as the options that give them and as the
# stored values they become; the old set also remembers a home controller,
# as a redirect leaves it, which "configure" drops.
def settings(host, port, backup_port, key, log_mb, direct):
    args = ["-H", host, "-P", str(port), "-BH", host, "-BP", str(backup_port), "--key", key,
            "--proxy", "0", "--local-log-mb", str(log_mb), "--direct-transport", direct]
    stored = {"controller_host": host, "controller_port": str(port), "backup_controller_host": host,
              "backup_controller_port": str(backup_port), "agent_api_key": key, "use_proxy": "0",
              "debug_log": str(log_mb), "use_direct_transport": direct, "host_type": "unknown"}
    return args, stored


CONFIGURE_POINTS = [
    "registry.written:controller_host",
    "registry.deleted:home_controller_port",
    "registry.deleted:home_controller_host",
    "registry.written:controller_port",
    "registry.written:backup_controller_host",
    "registry.written:backup_controller_port",
    "registry.written:agent_api_key",
    "registry.written:use_proxy",
    "registry.written:debug_log",
    "registry.written:use_direct_transport",
    "registry.written:host_type",
    None,  # no kill: the new set whole
]


def stored_settings(root):
    got = reg_values(root, e2e.BASE_KEY)
    got.update((k, v) for k, v in reg_values(root, SHARED_KEY).items() if k == "agent_api_key")
    return got


def run_configure_case(tmp, point):
    os.makedirs(tmp)
    root = os.path.join(tmp, "root")
    old_ctl = fake.Controller(tmc.CA_DIR, os.path.join(tmp, "ctl-old"), tmc.HOST_NAME, name="old",
                              idle_timeout=1).start()
    new_ctl = fake.Controller(tmc.CA_DIR, os.path.join(tmp, "ctl-new"), tmc.HOST_NAME, name="new",
                              idle_timeout=1).start()
    old_args, old = settings("127.0.0.1", old_ctl.port, 1, "old-api-key", 0, "1")
    new_args, new = settings("localhost", new_ctl.port, 2, "new-api-key", 2, "0")
    old.update(home_controller_host="127.0.0.1", home_controller_port=str(old_ctl.port))
    agents = []
    try:
        a = tmc.Agent(tmp, None, first=["configure"], extra=old_args, key=None, log_name="old.log")
        agents.append(a)
        if a.proc.wait(timeout=load_support.scaled(60)) != 0:
            return ["the first configure failed:\n" + "\n".join(a.lines())]
        reg_add(root, e2e.BASE_KEY, "home_controller_host", "127.0.0.1")
        reg_add(root, e2e.BASE_KEY, "home_controller_port", str(old_ctl.port))
        env = {"QX_TEST_CRASH_AT": point} if point else {}
        a = tmc.Agent(tmp, None, first=["configure"], extra=new_args, key=None, env=env, log_name="new.log")
        agents.append(a)
        if point:
            fault = cs.crashed_at(a.proc, a.lines, point)
            if fault:
                return [fault]
        elif a.proc.wait(timeout=load_support.scaled(60)) != 0:
            return ["configure failed:\n" + "\n".join(a.lines())]
        got = stored_settings(root)
        if got not in (old, new):
            return ["stored settings are a mix:\n  %s" % "\n  ".join(
                "%s = %r (old %r, new %r)" % (k, got.get(k), old.get(k), new.get(k))
                for k in sorted(set(old) | set(new)) if not old.get(k) == got.get(k) == new.get(k))]
        ctl, key = (old_ctl, "old-api-key") if got == old else (new_ctl, "new-api-key")
        t0 = time.monotonic()
        b = tmc.Agent(tmp, None, key=None, env=e2e.TEST_WAITS, log_name="again.log")
        agents.append(b)
        if not cs.checkin_after(ctl, t0):
            return ["no check-in at the %s controller:\n%s" % (ctl.name, "\n".join(b.lines()[-40:]))]
        faults = []
        if ctl.api_keys != {key}:
            faults.append("provisioned at the %s controller with %s" % (ctl.name, sorted(ctl.api_keys)))
        other = new_ctl if ctl is old_ctl else old_ctl
        if other.transcript:
            faults.append("the %s controller was reached too" % other.name)
        return faults
    finally:
        for x in agents:
            x.stop()
        old_ctl.stop()
        new_ctl.stop()


def test_killed_configure_leaves_old_or_new_settings(tmp_path):
    cs.run_side_by_side(tmp_path, [(p or "none",) for p in CONFIGURE_POINTS],
                        lambda d, p: run_configure_case(d, None if p == "none" else p))


# ---- the stored transport configuration ----

def transport_step(version):
    c = qel_control_proto.transport_config_input(config_version=version)
    c.config.account_id = "acct-1"
    c.config.endpoints.add(schema=transport.https, host="127.0.0.1", port=9, uri_ref="/ingest")
    c.config.enabled_types.append("hostmeta")
    return {"request": "qel_transport_config", "payload_hex": c.SerializeToString().hex()}


def reprovision_step():
    r = master_proto.reprovision_input(api_key="second-api-key")
    return {"request": "reprovision", "payload_hex": r.SerializeToString().hex()}


def first_hello(ctl, t0):
    return ctl.wait_for(lambda e: e["t"] > t0 and e.get("packet", {}).get("name") == "qel_hello", timeout=30)


def stored_transport(b):
    return e2e.stored_value(os.path.join(b.tmp, "root"), "transport.conf")


def transport_kept_whole(ctl, b, t0):
    """What was stored is the whole configuration or nothing, and the
    check-in reports what is stored."""
    hello = first_hello(ctl, t0)
    if not hello:
        return ["no qel_hello after the restart"]
    stored = stored_transport(b)
    sent = bytes.fromhex(transport_step("t1")["payload_hex"])
    if stored not in (None, sent):
        return ["transport.conf is neither absent nor what was sent: %r" % stored]
    want = "t1" if stored else None
    if hello["checkin"].get("transport_config_version") != want:
        return ["the check-in reports transport config %r, stored: %r" %
                (hello["checkin"].get("transport_config_version"), want)]
    return []


def transport_gone(ctl, b, t0):
    """The host registered again carries nothing of its former registration."""
    hello = first_hello(ctl, t0)
    faults = [] if hello else ["no qel_hello after registering again"]
    if hello and "transport_config_version" in hello["checkin"]:
        faults.append("the new registration reports the old transport config %r" %
                      hello["checkin"]["transport_config_version"])
    if stored_transport(b) is not None:
        faults.append("transport.conf outlived the registration")
    return faults


def damage_stored_transport(a, _name):
    root = os.path.join(a.tmp, "root")
    data = e2e.stored_value(root, "transport.conf")
    subprocess.run([e2e.QX_REG, "add", e2e.BASE_KEY, "/v", "transport.conf", "/t", "REG_BINARY",
                    "/d", data[:len(data) // 2].hex(), "/f"], check=True, capture_output=True,
                   env=dict(os.environ, QX_SYSTEM_ROOT=root))


def damaged_transport_refused(ctl, b, t0):
    hello = first_hello(ctl, t0)
    faults = [] if hello else ["no qel_hello after the restart"]
    if hello and "transport_config_version" in hello["checkin"]:
        faults.append("a damaged transport config was loaded")
    if not any("QEL01604E" in l and "Could not parse transport config" in l for l in b.lines()):
        faults.append("the damaged transport config was not reported")
    return faults


TRANSPORT_SCENARIOS = {
    "set": dict(first=[fake.register_step(HOST_UUID), transport_step("t1")], again=[],
                check=transport_kept_whole),
    # Re-provisioning unregisters the host, which drops the transport config.
    "unregister": dict(first=[fake.register_step(HOST_UUID, ROLE_UUID), transport_step("t1"),
                              reprovision_step()],
                       again=[fake.register_step(HOST_UUID)], check=transport_gone),
    "damaged": dict(first=[fake.register_step(HOST_UUID), transport_step("t1")], again=[],
                    damage_after="qel_transport_config", damage=damage_stored_transport,
                    check=damaged_transport_refused),
}

TRANSPORT_POINTS = [
    ("registry.written:transport.conf", "set"),
    ("registry.deleted:reg_id_hash", "unregister"),
    ("registry.deleted:role_instance_uuid", "unregister"),
    ("registry.deleted:host_uuid", "unregister"),
    ("registry.deleted:transport.conf", "unregister"),
    ("damage:transport.conf", "damaged"),
]


def test_killed_transport_config_store_or_removal_recovers(tmp_path):
    cs.run_side_by_side(tmp_path, [(p, TRANSPORT_SCENARIOS[sc]) for p, sc in TRANSPORT_POINTS], cs.run_case)
