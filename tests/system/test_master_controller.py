"""qx-master against the fake controller: provisioning, check-in, requests,
idling, fail-over between the primary and the backup controller, shutdown
and bad packets. Every run has its own system root and directories; all
traffic stays on 127.0.0.1 and TLS is verified against the test CA that
qx-master-testca embeds."""
import os
import re
import subprocess
import sys
import time

import pytest

SRC = os.environ.get("QX_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", ".."))
BUILD = os.environ.get("QX_BUILD_DIR", os.path.join(SRC, "build", "test"))
sys.path.insert(0, os.path.join(SRC, "tests", "peers"))
import controller as fake  # noqa: E402
import load_support  # noqa: E402  (tests/system, beside this file)

HOST_NAME = "controller.qx.invalid"  # the default controller host: the URL host of every request
MASTER = os.path.join(BUILD, "master", "qx-master-testca")
CA_DIR = os.path.join(BUILD, "testca")


pytestmark = pytest.mark.usefixtures("in_test_namespace")


class Agent:
    """One qx-master process with a machine of its own."""

    def __init__(self, tmp, primary, backup=None, extra=(), wait_cap=None, first=(), key="test-api-key",
                 program=MASTER, base_reg_path="SOFTWARE\\Vantrel\\unified", env=None, log_name="master.log"):
        self.tmp = tmp
        self.base = os.path.join(tmp, "base")
        self.shared = os.path.join(tmp, "shared")
        os.makedirs(self.base, exist_ok=True)
        os.makedirs(self.shared, exist_ok=True)
        fake.make_prov_cert(CA_DIR, os.path.join(tmp, "prov"), self.base)
        args = [program, *first, "--root-dir", self.base, "--share-dir", self.shared + ",SOFTWARE\\Vantrel",
                "-l", "t"]
        if primary:  # else the stored controller endpoints are used
            args += ["-H", "127.0.0.1", "-P", str(primary.port)]
        if base_reg_path:
            args += ["--base-reg-path", base_reg_path]
        if key:
            args += ["--key", key]
        if backup:
            args += ["-BH", "127.0.0.1", "-BP", str(backup.port)]
        args += list(extra)
        extra_env = env or {}
        env = dict(os.environ, QX_SYSTEM_ROOT=os.path.join(tmp, "root"), QX_CONSOLE="1")
        if wait_cap is not None:
            env["QX_TEST_WAIT_CAP"] = str(wait_cap)
        env.update(extra_env)
        self.log_path = os.path.join(tmp, log_name)
        self.log = open(self.log_path, "w")
        self.proc = subprocess.Popen(args, stdout=self.log, stderr=subprocess.STDOUT, env=env)

    def lines(self):
        with open(self.log_path) as f:
            return f.read().splitlines()

    def wait_log(self, pattern, count=1, timeout=30):
        deadline = load_support.Deadline(timeout)
        while not deadline.passed():
            hits = [l for l in self.lines() if re.search(pattern, l)]
            if len(hits) >= count:
                return hits
            if self.proc.poll() is not None:
                break
            time.sleep(0.1)
        raise AssertionError("no %d lines like %r in:\n%s" % (count, pattern, "\n".join(self.lines()[-40:])))

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait()
        self.log.close()


@pytest.fixture
def env(tmp_path):
    made = []

    def controller(name="primary"):
        c = fake.Controller(CA_DIR, str(tmp_path / ("ctl-" + name)), HOST_NAME, name=name,
                            idle_timeout=3600).start()
        made.append(c)
        return c

    agents = []

    def agent(*a, **k):
        x = Agent(str(tmp_path), *a, **k)
        agents.append(x)
        return x

    yield controller, agent
    for x in agents:
        x.stop()
    for c in made:
        try:
            c.stop()
        except Exception:
            pass


def is_packet(name, kind="message"):
    return lambda e: e.get("kind") == "packet" and e.get("packet", {}).get("kind") == kind \
        and e["packet"].get("name") == name


def test_provisions_then_checks_in_with_hello(env):
    controller, agent = env
    ctl = controller()
    ctl.queue(fake.register_step("11111111-2222-3333-4444-555555555555"),
              {"message": "qel_idle", "timeout": 1})
    a = agent(ctl, wait_cap=1)
    prov = ctl.wait_for(lambda e: e.get("kind") == "provision")
    assert prov["client_cn"] == fake.PROV_CN
    assert prov["path"] == "/ostrel/unified/agent/master/new"
    assert prov["headers"]["X-Vantrel-API-Key"] == "test-api-key"
    assert prov["headers"]["X-Vantrel-Inst-Type"] == "host"
    assert prov["content_type"] == "application/json"
    assert prov["document"]["environment_type"] == "datacenter"
    assert isinstance(prov["document"]["ip_addresses"], list)
    # The key file is the owner's alone; the certificate is a certificate.
    key = os.path.join(a.shared, "host_key.pem")
    assert ctl.wait_for(is_packet("qel_unregistered"))
    assert os.stat(key).st_mode & 0o077 == 0
    with open(os.path.join(a.shared, "host_crt.pem")) as f:
        assert f.read().startswith("-----BEGIN CERTIFICATE-----")
    reg = ctl.wait_for(is_packet("qel_register", "response"))
    assert reg["packet"]["status"] == 200
    hello = ctl.wait_for(is_packet("qel_hello"))
    assert hello["client_cn"] in ctl.issued
    assert hello["checkin"] == {"app_version": "2.26.0", "platform": "Windows-i386"}
    assert hello["path"] == "/qxharvest/unified/agent/master"


def test_a_certificate_without_the_controller_name_is_refused_with_the_name_checked(tmp_path):
    # The controller's certificate names another host and the address that
    # -H gives, not the controller name built into the program: the TLS name
    # check fails, and its line says which name it checked and why.
    ctl = fake.Controller(CA_DIR, str(tmp_path / "ctl"), "ctl.example.invalid").start()
    a = Agent(str(tmp_path), ctl)
    try:
        line = a.wait_log(r"QEL00313E .*\(60\)", timeout=60)[0]
        assert "the name checked is %s, the controller name built into this program " \
               "(QX_CONTROLLER_HOST)" % HOST_NAME in line, line
        assert "choose only the address dialled, 127.0.0.1:%d)" % ctl.port in line, line
        assert not [e for e in ctl.transcript if e.get("kind") == "provision"]
    finally:
        a.stop()
        ctl.stop()


# Runs the program given after the folder with that folder mounted
# read-only, in a mount namespace of its own.
READ_ONLY = 'mount --bind "$1" "$1" && mount -o remount,bind,ro "$1" && shift && exec "$@"'


@pytest.mark.parametrize("console", ["1", "0"])
def test_a_read_only_install_folder_is_named_at_every_attempt(env, tmp_path, console):
    # The install folder (the base data directory, beside the executable)
    # cannot be written and has lost the CA bundle the install step laid
    # out: the built-in bundle cannot be written there either and no log
    # file opened. Each is reported once, and every connection attempt says
    # which CA files are missing and where they come from, on standard
    # error also without a console (a service, whose journal keeps only
    # that stream).
    controller, agent = env
    ctl = controller()
    base = str(tmp_path / "base")
    # The installed qx-master, its install folder the agent's base folder.
    env_ = dict(os.environ, QX_SYSTEM_ROOT=str(tmp_path / "root"), QX_SYSTEMD_UNIT_DIR=str(tmp_path / "units"))
    r = subprocess.run(["cmake", "--install", BUILD, "--prefix", base], env=env_, capture_output=True,
                       text=True, timeout=load_support.scaled(120))
    assert r.returncode == 0, r.stdout + r.stderr
    os.unlink(os.path.join(base, "ca_crt.pem"))
    exe = os.path.join(base, "qx-master")
    a = agent(ctl, program="unshare",
              first=["--mount", "--propagation", "private", "sh", "-c", READ_ONLY, "sh", base, exe],
              env={"QX_CONSOLE": console})
    tries = a.wait_log(r"QEL00399E .*No CA bundle to verify the server with", count=2, timeout=120)
    assert "neither {0}/ca_crt.pem nor {0}/ca_crt.pem.current can be read; the install step lays out the " \
           "supervisor's built-in bundle as {0}/ca_crt.pem (install again to restore it), and the supervisor's " \
           "service writes it as {0}/ca_crt.pem.current when it starts: (2) No such file or directory" \
           .format(base) in tries[0], tries[0]
    text = "\n".join(a.lines())
    assert re.search(r"QMS00179E .*Failed to update CA certificates \(writing %s/ca_crt.pem.current, .*"
                     r"must be writable by the service\): \(30\) Read-only file system" % re.escape(base), text), text
    opened = [l for l in a.lines() if "QEL00901W" in l]
    assert len(opened) == 1 and "Unable to open the local log file %s/master.log" % base in opened[0] \
        and opened[0].endswith("Read-only file system"), text
    assert not [e for e in ctl.transcript if e.get("kind") == "provision"]


def test_self_update_start_answers_master_update_before_checking_in(env):
    # A supervisor started with the self-update command answers the request
    # its predecessor received: "master_update" with 200, once, on the first
    # session, before its first check-in.
    controller, agent = env
    ctl = controller()
    ctl.queue({"message": "qel_idle", "timeout": 1})
    agent(ctl, wait_cap=1, first=["--self-update"])
    ctl.wait_for(is_packet("qel_unregistered"), timeout=30)
    ctl.wait_for(lambda e: len([p for p in ctl.transcript if p.get("kind") == "packet"]) >= 3)
    packets = [e["packet"] for e in ctl.transcript if e.get("kind") == "packet"]
    assert packets[0]["kind"] == "response"
    assert (packets[0]["name"], packets[0]["status"]) == ("master_update", 200)
    assert [p["name"] for p in packets[1:3]] == ["qel_unregistered", "qel_unregistered"]


def test_request_answered_and_bad_packet_refused(env):
    controller, agent = env
    ctl = controller()
    ctl.queue({"request": "qel_initialize"}, {"neither": True}, {"request": "no_such_request"})
    agent(ctl)
    ok = ctl.wait_for(is_packet("qel_initialize", "response"))
    assert ok["packet"]["status"] == 200
    bad = ctl.wait_for(lambda e: e.get("packet", {}).get("status") == 1000 and
                       e["packet"].get("protocol_error_code") == 400)
    assert bad["packet"]["protocol_error_details"] == "bad packet: request or message expected"
    assert bad["packet"]["name"] == ""
    nf = ctl.wait_for(is_packet("no_such_request", "response"))
    assert nf["packet"]["status"] == 1000 and nf["packet"]["protocol_error_code"] == 404


def test_idle_is_honoured(env):
    controller, agent = env
    ctl = controller()
    ctl.queue({"message": "qel_idle", "timeout": 3})
    a = agent(ctl)
    first = ctl.wait_for(is_packet("qel_unregistered"))
    assert first
    a.wait_log(r"Waiting 3 s before the next pass")
    t0 = time.monotonic()
    checkins = lambda: [e for e in ctl.transcript if e.get("packet", {}).get("kind") == "message"]
    while len(checkins()) < 2 and time.monotonic() - t0 < load_support.scaled(10):
        time.sleep(0.05)
    assert len(checkins()) == 2, "no second check-in"
    # Silent for the idle time, timed by the controller: the first check-in
    # was recorded before its idle answer went out, so nothing the test
    # itself is slow to notice shortens the measured silence.
    assert checkins()[1]["t"] - first["t"] >= 3.0


def test_shutdown_message_ends_process_with_0(env):
    controller, agent = env
    ctl = controller()
    ctl.queue({"message": "qel_shutdown"})
    a = agent(ctl)
    assert a.proc.wait(timeout=load_support.scaled(30)) == 0
    a.wait_log(r"QEL00095W \[handle_shutdown\] Forced shutdown|QEL00095I \[handle_shutdown\] Graceful shutdown")


def waits(agent):
    return [int(m.group(1)) for l in agent.lines()
            for m in [re.search(r"Waiting (\d+) s before the next pass", l)] if m]


def test_failed_controller_backs_off_and_switches_to_backup(env):
    controller, agent = env
    primary = controller("primary")
    backup = controller("backup")
    backup.issued = primary.issued  # one controller service: either host accepts the identity
    primary.queue({"message": "qel_idle", "timeout": 1})
    backup.queue({"message": "qel_idle", "timeout": 2})
    a = agent(primary, backup, wait_cap=0)
    primary.wait_for(is_packet("qel_unregistered"))
    a.wait_log(r"Waiting 1 s before the next pass")
    primary.stop()
    # Failures 1 and 2 retry the primary after 3-7 s; the third switches to
    # the backup and stays fast.
    assert backup.wait_for(is_packet("qel_unregistered"), timeout=30)
    a.wait_log(r"Waiting 2 s before the next pass")
    assert len(a.wait_log(r"QEL00015W .*Reached maximum FAST retries, switching to backup controller")) == 1
    assert [l for l in a.lines() if "Switching the controller" in l][0].endswith(
        "Switching the controller to 127.0.0.1:%d. " % backup.port)
    # The received packet reset the count, not the choice: with the backup
    # gone too, failures 1-2 retry it, 3 switches back (fast), 4-5 retry,
    # 6 switches and turns slow, and from then on every failure switches.
    backup.stop()
    a.wait_log(r"QEL00016W .*switching to slow")
    a.wait_log(r"Switching the controller to 127\.0\.0\.1:", count=5)
    fail = [x for x in waits(a) if x not in (1, 2, 3600)]
    assert len(fail) >= 8, fail
    assert all(3 <= x <= 7 for x in fail[:8]), fail
    assert all(31 <= x <= 90 for x in fail[8:]), fail
    switches = [l.rsplit(":", 1)[1].strip(" .") for l in a.lines() if "Switching the controller" in l]
    assert switches[:5] == [str(backup.port), str(primary.port), str(backup.port),
                            str(primary.port), str(backup.port)], switches


def test_crash_dump_goes_out_after_the_first_check_in(env, tmp_path):
    controller, agent = env
    ctl = controller()
    dumps = tmp_path / "root" / "Temp" / "qx-dumps"
    dumps.mkdir(parents=True)
    dump = dumps / "qx-master.exe.1234.dmp"
    dump.write_bytes(os.urandom(10000))
    a = agent(ctl, extra=["-l", "d", "--comp", "6"])
    # The dump packet follows the very first check-in, on the connection
    # that check-in opened.
    checkin = ctl.wait_for(is_packet("qel_unregistered"))
    sent = ctl.wait_for(is_packet("qel_coredump"))
    assert checkin and sent, "\n".join(a.lines()[-40:])
    assert sent["content_encoding"] == "deflate"
    assert sent["packet"]["sections"][:3] == ["qel_coredump_chunk"] * 3
    a.wait_log(r"QEL00073D .*Coredump file \".*qx-master\.exe\.1234\.dmp\" was found\.")
    deadline = load_support.Deadline(10)  # the dump goes once its packet is answered: at once when idle
    while dump.exists() and not deadline.passed():
        time.sleep(0.1)
    assert not dump.exists()
    assert not [l for l in a.lines() if "QEL00075" in l]
