"""Shared by the crash tests: a program of a test variant is run until it
reaches a named crash point (QX_TEST_CRASH_AT), where it kills itself with
SIGKILL; then it is started again against the same fake controller and
must start, reconnect with a certificate the controller issued and leave
nothing half-written or mismatched. Each case has its own system root,
folders and controller port; the cases of one table run side by side."""
import concurrent.futures
import os
import re
import subprocess
import time
import load_support  # bounds below: seconds on an idle machine, well above what each step takes there, times the load

import e2e_support as e2e
import test_master_controller as tmc

fake = tmc.fake

HOST_UUID = "11111111-2222-3333-4444-555555555555"
ROLE_UUID = "66666666-7777-8888-9999-000000000000"
# Names that only an interrupted write or switch leaves behind.
LEFTOVER = re.compile(r"(\.[A-Za-z0-9]{6}|\.tmp|^tmp_(key|crt)\.pem)$")


def damage(path):
    """Cuts the file in half, as a full disk or a bad sector might."""
    with open(path, "rb") as f:
        data = f.read()
    with open(path, "wb") as f:
        f.write(data[:len(data) // 2])


def pair_matches(crt, key):
    def pub(*cmd):
        r = subprocess.run(["openssl", *cmd], capture_output=True, text=True)
        return r.stdout if r.returncode == 0 else None
    a = pub("x509", "-in", crt, "-noout", "-pubkey")
    return a is not None and a == pub("pkey", "-in", key, "-pubout")


def leftovers(*dirs):
    return sorted(os.path.join(d, n) for d in dirs if os.path.isdir(d)
                  for n in os.listdir(d) if LEFTOVER.search(n))


def checkin_after(ctl, t0, timeout=40):
    """A check-in made after t0 with a certificate the controller issued."""
    return ctl.wait_for(lambda e: e.get("kind") == "packet" and e["t"] > t0 and not e.get("refused")
                        and e.get("client_cn") in ctl.issued, timeout=timeout)


def crashed_at(proc, lines, point, timeout=30):
    """None when the process died by its own kill at point, else the fault.
    timeout: seconds on an idle machine, stretched by the load."""
    try:
        code = proc.wait(timeout=load_support.scaled(timeout))
    except subprocess.TimeoutExpired:
        return "never reached:\n" + "\n".join(lines()[-30:])
    if code != -9 or not any("crash point %s reached" % point in l for l in lines()):
        return "ended with %s instead of the crash:\n%s" % (code, "\n".join(lines()[-30:]))
    return None


def first_run(tmp, ctl, point, sc, agents):
    """Runs the supervisor to the crash point (or, for "damage:<file>", a
    whole run and then the damage); the agent, or a fault text."""
    if point.startswith("damage:"):
        a = tmc.Agent(tmp, ctl, env=e2e.TEST_WAITS, log_name="first.log")
        agents.append(a)
        if not ctl.wait_for(lambda e: e.get("packet", {}).get("name") == sc.get("damage_after", "qel_register")
                            and e["packet"].get("kind") == "response"):
            return "no %s in the first run" % sc.get("damage_after", "qel_register")
        a.stop()
        sc.get("damage", lambda agent, name: damage(os.path.join(agent.shared, name)))(a, point.split(":", 1)[1])
        return a
    a = tmc.Agent(tmp, ctl, env=dict(e2e.TEST_WAITS, QX_TEST_CRASH_AT=point), log_name="first.log")
    agents.append(a)
    return crashed_at(a.proc, a.lines, point) or a


def stored_files_whole(a, b):
    """The host pair belongs together, ".current" is the built-in bundle and
    no temporary name of an interrupted write is left."""
    faults = []
    crt, key = os.path.join(b.shared, "host_crt.pem"), os.path.join(b.shared, "host_key.pem")
    if not pair_matches(crt, key):
        faults.append("host certificate and key do not belong together")
    with open(os.path.join(tmc.CA_DIR, "ca_crt.pem"), "rb") as f, \
            open(os.path.join(b.base, "ca_crt.pem.current"), "rb") as g:
        if f.read() != g.read():
            faults.append("ca_crt.pem.current is not the built-in bundle")
    left = leftovers(b.shared, b.base)
    if left:
        faults.append("left behind: %s" % left)
    return faults


def run_case(tmp, point, sc):
    """One point of a scenario: the packets of the first run (first), what
    the machine holds before it (setup), checks right after the kill
    (after_kill) and after the restart (check), the packets the restarted
    program gets (again). Returns what went wrong (empty: it recovers)."""
    os.makedirs(tmp)
    ctl = fake.Controller(tmc.CA_DIR, os.path.join(tmp, "ctl"), tmc.HOST_NAME, idle_timeout=1).start()
    agents = []
    try:
        if sc.get("setup"):
            os.makedirs(os.path.join(tmp, "base"))
            sc["setup"](os.path.join(tmp, "base"))
        ctl.queue(*sc["first"])
        a = first_run(tmp, ctl, point, sc, agents)
        if isinstance(a, str):
            return [a]
        faults = sc["after_kill"](a) if sc.get("after_kill") else []
        t0 = time.monotonic()
        ctl.queue(*sc["again"])
        b = tmc.Agent(tmp, ctl, env=e2e.TEST_WAITS, log_name="again.log")
        agents.append(b)
        if not checkin_after(ctl, t0):
            return faults + ["no check-in after the restart:\n" + "\n".join(b.lines()[-40:])]
        if sc.get("check"):
            faults += sc["check"](ctl, b, t0)
        return faults + stored_files_whole(a, b)
    finally:
        for x in agents:
            x.stop()
        ctl.stop()


def case_dir(tmp_path, point):
    return str(tmp_path / re.sub(r"[^a-z0-9]+", "_", point))


def run_side_by_side(tmp_path, cases, run, workers=4):
    """Runs run(dir, *case) for each case (a tuple whose first item is the
    point) in a pool; fails with every fault of every case."""
    with concurrent.futures.ThreadPoolExecutor(max_workers=workers) as pool:
        runs = {c[0]: pool.submit(run, case_dir(tmp_path, c[0]), *c) for c in cases}
    bad = {p: f.result() for p, f in runs.items() if f.result()}
    assert not bad, "\n\n".join("%s: %s" % (p, "\n".join(f)) for p, f in bad.items())
