"""The installed road: the install step into a scratch prefix and system
root, then only the installed programs, nothing copied or renamed by hand.
The fake controller drives one session through what a controller does
after the first check-in: the updater started and checking in, an
executable and a package with install, stop and start commands installed,
the client configured, updated and rotated in at its next start, the
updater's own update rotated in at its next start (and that updater
creating processes), the supervisor's own update ending it with 55, the
restart running its ".current" copy, which starts the clients again, and a
rollback. Once in the console with the install folder as the base data
directory, once as a service (the test is the service manager on the
notify socket) with a base data directory apart from the install folder
(--root-dir), which a second install step laid out as a product's
installer would.

The test tree's programs trust its test CA (scripts/test configures it), as
a build for one's own controller does. The supervisor runs with its
defaults: no -t, no test waits. All traffic stays on 127.0.0.1."""
import hashlib
import os
import signal
import socket
import subprocess
import load_support  # bounds below: seconds on an idle machine, well above what each step takes there, times the load

import pytest

import e2e_support as e2e
from e2e_support import alive, client_starts, wait_until
from qx_schemas import component_proto, master_proto
from test_updater_controller import install_step, update_agent_step

BUILD = e2e.BUILD
CLIENT_URL = "/updates/kelmo/Windows-i386/qx-kelmohost.exe-%s"
UPDATER_URL = "/updates/unified/Windows-i386/qx-updater.exe-2.27.0"
MASTER_URL = "/updates/unified/Windows-i386/qx-master.exe-2.27.0"
WAIT = 180  # the supervisor's own waits (3 s slices, 10 s stops) on a loaded machine

pytestmark = pytest.mark.usefixtures("in_test_namespace")


def install(prefix, root, units):
    env = dict(os.environ, QX_SYSTEM_ROOT=root, QX_SYSTEMD_UNIT_DIR=units)
    r = subprocess.run(["cmake", "--install", BUILD, "--prefix", prefix], env=env, capture_output=True,
                       text=True, timeout=load_support.scaled(120))
    assert r.returncode == 0, r.stdout + r.stderr


def build_file(path, tag):
    """A program of the build with a trailer that tells versions apart."""
    with open(path, "rb") as f:
        return f.read() + b"\0qx test build " + tag


def read(path):
    with open(path, "rb") as f:
        return f.read()


def package(name, marker):
    """A package whose commands each append a word to marker; it counts as
    installed (its version command prints a number above 0) once its start
    command has run."""
    info = component_proto.component_info(name=name, type=component_proto.package, version="1.0")
    body = b"echo installed >> '%s'\n" % marker.encode()
    info.file.name = "setup.sh"
    info.file.sha1 = hashlib.sha1(body).hexdigest()
    info.file.sources.add(port=0, uri_ref="/files/%s/setup.sh" % name)
    info.version_command.add(command_line="/bin/sh -c 'grep -c started %s || true'" % marker, success_codes=[0])
    for commands, word in ((info.install_command, None), (info.stop_command, "stopped"),
                           (info.start_command, "started")):
        line = "/bin/sh setup.sh" if word is None else "/bin/sh -c 'echo %s >> %s'" % (word, marker)
        commands.add(command_line=line, success_codes=[0])
    return info, body


def step(request, message):
    return {"request": request, "payload_hex": message.SerializeToString().hex()}


class Road:
    """One installed machine, its controller and its supervisor runs."""

    def __init__(self, tmp, prefix, base, args=(), notify=None, wrap=()):
        self.tmp, self.prefix, self.base, self.args, self.notify = tmp, prefix, base, list(args), notify
        self.wrap = list(wrap)  # a command the supervisor's runs start under
        self.root = os.path.join(tmp, "root")
        self.ctl = e2e.RoutedController(e2e.CA_DIR, os.path.join(tmp, "ctl"), e2e.HOST_NAME).start()
        self.ctl.idle["master"] = 1  # so that each queued request reaches it after one slice
        self.env = dict(os.environ, QX_SYSTEM_ROOT=self.root, QX_CONSOLE="1")
        if notify:
            self.env["NOTIFY_SOCKET"] = notify
        self.runs = []
        self.preexec = None  # run in each started supervisor before it execs

    def master(self, *args):
        return subprocess.run([os.path.join(self.prefix, "qx-master"), *args, *self.args], env=self.env,
                              capture_output=True, text=True, timeout=load_support.scaled(60))

    def start(self):
        log = open(os.path.join(self.tmp, "master-%d.log" % len(self.runs)), "w")
        p = subprocess.Popen([*self.wrap, os.path.join(self.prefix, "qx-master"), *self.args], env=self.env,
                             stdout=log, stderr=subprocess.STDOUT, cwd=self.tmp, preexec_fn=self.preexec)
        log.close()
        self.runs.append(p)
        return p

    def log(self):
        out = []
        for i in range(len(self.runs)):
            with open(os.path.join(self.tmp, "master-%d.log" % i), errors="replace") as f:
                out.append(f.read()[-3000:])
        return "\n".join(out)

    def answer(self, program, name, count=1):
        got = wait_until(lambda: self.ctl.sent_by(program, name, "response")[count - 1:], WAIT,
                         lambda: "%s's answer %d to %s:\n%s" % (program, count, name, self.log()))
        return got[0]["packet"]["status"]

    def starts(self, n):
        return wait_until(lambda: len(client_starts(self.base, "kelmohost")) >= n and
                          alive(client_starts(self.base, "kelmohost")[n - 1][1]) and
                          client_starts(self.base, "kelmohost")[n - 1], WAIT,
                          lambda: "start %d of the client:\n%s" % (n, self.log()))

    def running(self):
        """(pid, executable) of what runs from the install folder or the base."""
        out = []
        for folder in {self.prefix, self.base}:
            for p in e2e.programs_running_from(folder):
                try:
                    out.append((p, os.readlink("/proc/%d/exe" % p)))
                except FileNotFoundError:
                    pass  # ended since it was listed
        return out

    def close(self):
        for p in self.runs:
            if p.poll() is None:
                p.kill()
                p.wait()
        for pid, _ in self.running():
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        self.ctl.stop()


def updaters(road):
    return [(p, exe) for p, exe in road.running() if os.path.basename(exe).startswith("qx-updater.exe")]


def updater_exes(road):
    return sorted(exe for _, exe in updaters(road))


def installed_machine(tmp):
    """The install step into tmp/opt/qx for the machine tmp/root, with the
    provisioning pair an installer leaves; the install folder."""
    prefix = os.path.join(tmp, "opt", "qx")
    install(prefix, os.path.join(tmp, "root"), os.path.join(tmp, "units"))
    e2e.tmc.fake.make_prov_cert(e2e.CA_DIR, os.path.join(tmp, "prov"), prefix)
    return prefix


def configure_and_provision(road):
    """What an installer, or an operator checking the key, runs after the
    install step and the pair, before the service ever starts: configure,
    then provision without retries, which gets the host its identity."""
    ctl = road.ctl
    r = road.master("configure", "-H", "127.0.0.1", "-P", str(ctl.port), "--key", "k")
    assert r.returncode == 0, r.stdout + r.stderr
    r = road.master("provision", "--no-block")
    assert r.returncode == 0, "exit %d\n%s%s" % (r.returncode, r.stdout, r.stderr)
    (asked,) = [e for e in ctl.transcript if e.get("kind") == "provision"]
    assert asked["client_cn"] == e2e.tmc.fake.PROV_CN and len(ctl.issued) == 1, ctl.transcript
    r = road.master("provision", "--no-block")
    assert r.returncode == 1 and "QEL00118E" in r.stderr, r.stdout + r.stderr  # once only


def check_in_and_start_updater(road):
    """Configures and provisions, then starts the supervisor, which checks in
    and starts the updater, which checks in; the supervisor's process."""
    ctl = road.ctl
    configure_and_provision(road)
    e2e.registered(ctl)
    ctl.queue_for("master", {"request": "start_updater"})
    a = road.start()
    assert road.answer("master", "start_updater") == 200
    hello = ctl.wait_for(lambda e: e.get("kind") == "packet" and e["path"].endswith("/updater"), timeout=WAIT)
    assert hello["packet"]["name"] == "qel_hello" and hello["client_cn"] in ctl.issued
    return a


def start_client(road):
    """From a fresh machine: the supervisor checks in and starts the updater,
    which installs the client; a configuration of one instance starts it.
    (the supervisor's process, (name, pid) of the client's start)."""
    road.ctl.files[CLIENT_URL % "3.0.0"] = build_file(e2e.CLIENT, b"3.0.0")
    a = check_in_and_start_updater(road)
    road.ctl.queue_for("updater", update_agent_step("kelmohost", "3.0.0"))
    assert road.answer("updater", "update_agent") == 200
    road.ctl.queue_for("master", e2e.master_config_step({"kelmohost": 1}))
    assert road.answer("master", "master_config") == 200
    return a, road.starts(1)


def drive(road, full):
    """The session; full adds the updater's own update and the rollback."""
    ctl, base = road.ctl, road.base
    old, new = build_file(e2e.CLIENT, b"3.0.0"), build_file(e2e.CLIENT, b"3.1.0")
    ctl.files[CLIENT_URL % "3.0.0"], ctl.files[CLIENT_URL % "3.1.0"] = old, new
    ctl.files[UPDATER_URL] = build_file(os.path.join(BUILD, "updater", "qx-updater"), b"2.27.0")
    ctl.files[MASTER_URL] = build_file(os.path.join(BUILD, "master", "qx-master"), b"2.27.0")
    marker = os.path.join(road.tmp, "package.txt")
    tools, body = package("kelmotools", marker)
    ctl.files["/files/kelmotools/setup.sh"] = body

    a = check_in_and_start_updater(road)
    assert updater_exes(road) == [os.path.join(base, "qx-updater.exe")]

    # The client as an executable, a package whose commands run.
    ctl.queue_for("updater", update_agent_step("kelmohost", "3.0.0"), install_step(tools))
    assert road.answer("updater", "update_agent") == 200
    assert road.answer("updater", "install_component") == 200
    with open(marker) as f:
        assert f.read().split() == ["installed", "stopped", "started"]
    ctl.queue_for("master", e2e.master_config_step({"kelmohost": 1}))
    assert road.answer("master", "master_config") == 200
    first = road.starts(1)
    assert first[0] == "qx-kelmohost.exe.current" and read("/proc/%d/exe" % first[1]) == old

    # Updates: the client's rotated in at its next start; the supervisor's
    # left as ".updated".
    ctl.queue_for("updater", update_agent_step("kelmohost", "3.1.0"), update_agent_step("master", "2.27.0"))
    assert road.answer("updater", "update_agent", 3) == 200
    assert read(os.path.join(base, "qx-master.exe.updated")) == ctl.files[MASTER_URL]
    ctl.queue_for("master", step("restart", master_proto.restart_client_input(name="kelmohost0")))
    assert road.answer("master", "restart") == 200
    second = road.starts(2)
    assert read("/proc/%d/exe" % second[1]) == new

    if full:
        # The updater's own update, rotated in at its next start; that
        # updater installs a package too (its commands run).
        # The supervisor starts no updater while it sees the old one run.
        old_updater = e2e.started(p for p, _ in updaters(road))
        assert old_updater, road.running()
        ctl.queue_for("updater", update_agent_step("updater", "2.27.0"), {"message": "qel_shutdown"})
        assert road.answer("updater", "update_agent", 4) == 200
        wait_until(lambda: e2e.reaped(old_updater), WAIT, "the updater's end")
        ctl.queue_for("master", {"request": "start_updater"})
        assert road.answer("master", "start_updater", 2) == 200
        wait_until(lambda: len(ctl.sent_by("updater", "qel_hello")) == 2, WAIT, "the new updater's check-in")
        (exe,) = updater_exes(road)
        assert exe == os.path.join(base, "qx-updater.exe.current") and read(exe) == ctl.files[UPDATER_URL]
        os.unlink(marker)
        ctl.queue_for("updater", install_step(tools))
        assert road.answer("updater", "install_component", 2) == 200
        with open(marker) as f:
            assert f.read().split() == ["installed", "stopped", "started"]

    # The supervisor's own update: 55, then the restart runs its ".current"
    # copy, which answers and starts the client again.
    ctl.queue_for("master", {"request": "master_update"})
    assert a.wait(WAIT) == 55
    wait_until(lambda: road.running() == [], WAIT, lambda: "the end of %s" % road.running())
    b = road.start()  # as the service manager does after 55
    assert road.answer("master", "master_update") == 200
    third = road.starts(3)
    current = os.path.join(base, "qx-master.current")
    assert read(current) == ctl.files[MASTER_URL]
    assert any(exe == current for _, exe in road.running()), road.running()
    assert read("/proc/%d/exe" % third[1]) == new

    if full:
        ctl.queue_for("master", step("rollback", master_proto.rollback_input(name="kelmohost")))
        assert road.answer("master", "rollback") == 200
        fourth = road.starts(4)
        assert read("/proc/%d/exe" % fourth[1]) == old
    return b


def no_keeper_trouble(road):
    assert "WNQ00275" not in road.log() and "Cannot execute" not in road.log(), road.log()


def test_installed_road_in_the_console(tmp_path):
    tmp = str(tmp_path)
    prefix = os.path.join(tmp, "opt", "qx")
    install(prefix, os.path.join(tmp, "root"), os.path.join(tmp, "units"))
    assert sorted(os.listdir(prefix)) == ["ca_crt.pem", "qx-keeper", "qx-master", "qx-master.service", "qx-reg",
                                          "qx-updater.exe"]
    e2e.tmc.fake.make_prov_cert(e2e.CA_DIR, os.path.join(tmp, "prov"), prefix)
    road = Road(tmp, prefix, prefix)
    try:
        b = drive(road, full=True)
        road.ctl.queue_for("master", {"message": "qel_shutdown"})
        assert b.wait(WAIT) == 0
        wait_until(lambda: road.running() == [], WAIT, lambda: "the end of %s" % road.running())
        no_keeper_trouble(road)
    finally:
        road.close()


def test_installed_road_as_a_service_with_a_base_apart(tmp_path):
    tmp = str(tmp_path)
    prefix, base = os.path.join(tmp, "opt", "qx"), os.path.join(tmp, "data", "qx")
    install(prefix, os.path.join(tmp, "root"), os.path.join(tmp, "units"))
    # The base data directory, laid out by a product's installer.
    install(base, os.path.join(tmp, "installer-root"), os.path.join(tmp, "installer-units"))
    e2e.tmc.fake.make_prov_cert(e2e.CA_DIR, os.path.join(tmp, "prov"), base)
    notify = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    notify.bind(os.path.join(tmp, "notify"))
    road = Road(tmp, prefix, base, args=["--root-dir", base], notify=os.path.join(tmp, "notify"))
    try:
        b = drive(road, full=False)
        assert os.readlink("/proc/%d/exe" % b.pid) == os.path.join(prefix, "qx-master")
        b.send_signal(signal.SIGTERM)  # the stop control
        assert b.wait(WAIT) == 0
        wait_until(lambda: road.running() == [], WAIT, lambda: "the end of %s" % road.running())
        notify.settimeout(0)
        got = []
        try:
            while True:
                got.append(notify.recv(4096).decode())
        except BlockingIOError:
            pass
        assert any("READY=1" in g for g in got) and any("STOPPING=1" in g for g in got), got
        no_keeper_trouble(road)
    finally:
        road.close()
        notify.close()


# The supervisor in a pid namespace of its own where no in-memory file may
# be made executable (vm.memfd_noexec is kept per pid namespace: the host's
# stays as it is). The shell stays the namespace's first process; 97: the
# kernel offers no such setting.
FORBID_MEMFD_EXEC = ["unshare", "--pid", "--fork", "--kill-child", "sh", "-c",
                     'echo 2 > /proc/sys/vm/memfd_noexec && [ "$(cat /proc/sys/vm/memfd_noexec)" = 2 ] || exit 97; '
                     '"$@"', "sh"]


def keeper_of(pid):
    """The executable of a process's keeper (its parent)."""
    with open("/proc/%d/stat" % pid) as f:
        parent = int(f.read().rsplit(")", 1)[1].split()[1])
    return os.readlink("/proc/%d/exe" % parent)


def test_installed_supervisor_where_memory_files_may_not_run(tmp_path):
    """Executable in-memory files forbidden: every keeper runs from the
    qx-keeper the install step laid out (no file is written under the
    system root), and one session goes through: check-in, start_updater,
    the updater's check-in and a client installed, started and stopped
    at shutdown. Processes are found by their executables, since the pids
    the client writes are those of its namespace."""
    tmp = str(tmp_path)
    prefix, root = os.path.join(tmp, "opt", "qx"), os.path.join(tmp, "root")
    install(prefix, root, os.path.join(tmp, "units"))
    assert os.path.isfile(os.path.join(prefix, "qx-keeper"))
    e2e.tmc.fake.make_prov_cert(e2e.CA_DIR, os.path.join(tmp, "prov"), prefix)
    road = Road(tmp, prefix, prefix, wrap=FORBID_MEMFD_EXEC)
    ctl = road.ctl
    keeper = os.path.join(prefix, "qx-keeper")

    def running(name):
        return [p for p, exe in road.running() if os.path.basename(exe).startswith(name)]

    try:
        ctl.files[CLIENT_URL % "3.0.0"] = build_file(e2e.CLIENT, b"3.0.0")
        configure_and_provision(road)
        e2e.registered(ctl)
        ctl.queue_for("master", {"request": "start_updater"})
        a = road.start()
        try:
            assert road.answer("master", "start_updater") == 200
        except AssertionError:
            if a.poll() == 97:
                pytest.skip("this kernel offers no vm.memfd_noexec")
            raise
        ctl.wait_for(lambda e: e.get("kind") == "packet" and e["path"].endswith("/updater"), timeout=WAIT)
        ctl.queue_for("updater", update_agent_step("kelmohost", "3.0.0"))
        assert road.answer("updater", "update_agent") == 200
        ctl.queue_for("master", e2e.master_config_step({"kelmohost": 1}))
        assert road.answer("master", "master_config") == 200
        (client,) = wait_until(lambda: running("qx-kelmohost.exe"), WAIT, lambda: "the client:\n" + road.log())
        (updater,) = running("qx-updater.exe")
        assert keeper_of(client) == keeper and keeper_of(updater) == keeper, road.running()
        assert not os.path.exists(os.path.join(root, "keeper")), os.listdir(os.path.join(root, "keeper"))
        ctl.queue_for("master", {"message": "qel_shutdown"})
        assert a.wait(WAIT) == 0, road.log()
        wait_until(lambda: road.running() == [], WAIT, lambda: "the end of %s" % road.running())
        no_keeper_trouble(road)
    finally:
        road.close()
