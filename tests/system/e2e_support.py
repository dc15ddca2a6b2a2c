"""Shared pieces of the end-to-end tests: one fake controller that keeps a
packet queue per program (the supervisor and the updater it starts share
the controller host), the supervisor with the short test waits, stand-in
client programs in its base directory, and views of the stand-in machine
(stored values, running programs)."""
import os
import re
import shutil
import signal
import subprocess
import sys
import threading
import time

import pytest

_here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, _here)
import load_support  # noqa: E402
import test_master_controller as tmc  # noqa: E402
import update_server  # noqa: E402  (tests/peers, on the path through tmc)
from qx_schemas import master_proto  # noqa: E402

BUILD = tmc.BUILD
CA_DIR = tmc.CA_DIR
HOST_NAME = tmc.HOST_NAME
CLIENT = os.path.join(BUILD, "tests", "master_client")
UPDATER = os.path.join(BUILD, "updater", "qx-updater")
PLAT_HELPER = os.path.join(BUILD, "tests", "plat_helper")
QX_REG = os.path.join(BUILD, "platform", "qx-reg")
BASE_KEY = "SOFTWARE\\Vantrel\\unified"
is_packet = tmc.is_packet

# The supervisor's waits in these tests: one short slice after each pass,
# a graceful stop that gives up after half a second.
TEST_WAITS = {"QX_TEST_WAIT_CAP": "1", "QX_TEST_SLICE_MS": "100", "QX_TEST_STOP_WAIT_MS": "500"}


class _RoutedHandler(update_server._UpdateHandler):
    def do_GET(self):
        held = self.ctl.held.get(self.path)
        if held is None or self._peer_cn() not in self.ctl.issued:
            return super().do_GET()
        data, release = held
        entry = self._base("GET")
        entry.update(kind="file", status=200)
        self.ctl.record(entry)
        self.send_response(200)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data[:len(data) // 2])
        self.wfile.flush()
        release.wait(load_support.scaled(20))  # the test releases it once it saw the partial file
        self.wfile.write(data[len(data) // 2:])

    def _controller(self, body):
        self.ctl.tls.program = self.path.rstrip("/").rsplit("/", 1)[-1]
        return super()._controller(body)


class RoutedController(update_server.UpdateController):
    """The update controller with one packet queue per program, chosen by
    the last segment of the controller path ("master", "updater"). An empty
    queue idles the program for idle[program] seconds. A file in held
    (path: (bytes, threading.Event)) is sent half, then the rest once the
    event is set."""

    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        self.tls = threading.local()
        self.routes = {}
        self.held = {}
        self.idle = {"master": 3600, "updater": 1}
        self.httpd.RequestHandlerClass = type("Handler", (_RoutedHandler,), {"ctl": self})

    def queue_for(self, program, *steps):
        with self.lock:
            self.routes.setdefault(program, []).extend(steps)

    def next_packet(self):
        program = getattr(self.tls, "program", "")
        with self.lock:
            q = self.routes.get(program)
            if q:
                return q.pop(0)
        return {"message": "qel_idle", "timeout": self.idle.get(program, self.idle_timeout)}

    def sent_by(self, program, name=None, kind=None):
        """Transcript entries of one program's packets, optionally by name and kind."""
        with self.lock:
            out = list(self.transcript)
        return [e for e in out if e.get("kind") == "packet" and e["path"].endswith("/" + program)
                and (name is None or e.get("packet", {}).get("name") == name)
                and (kind is None or e.get("packet", {}).get("kind") == kind)]

    def wait_response(self, program, name, count=1, timeout=30):
        """Waits for the count-th response of program to request name."""
        deadline = load_support.Deadline(timeout)
        while not deadline.passed():
            got = self.sent_by(program, name, "response")
            if len(got) >= count:
                return got[count - 1]
            time.sleep(0.05)
        raise AssertionError("no response %d of %s to %s" % (count, program, name))


def master_config_step(clients, version="1"):
    """A "master_config" request for {program: instance count}."""
    c = master_proto.config_input(config_version=version)
    for name, count in clients.items():
        c.client.add(name=name, instance_count=count)
    return {"request": "master_config", "payload_hex": c.SerializeToString().hex()}


def install_client(base, program, mode=None):
    """The stand-in client as "<base>/qx-<program>.exe"."""
    path = os.path.join(base, "qx-%s.exe" % program)
    shutil.copy(CLIENT, path)
    if mode is not None:
        with open(os.path.join(base, program + ".mode"), "w") as f:
            f.write(mode)
    return path


def client_starts(base, program):
    """Each start of a stand-in client: (file, pid, args)."""
    try:
        with open(os.path.join(base, program + ".log")) as f:
            rows = [l.split(" ") for l in f.read().splitlines() if l]
    except FileNotFoundError:
        return []
    return [(r[0], int(r[1]), r[2:]) for r in rows]


def index_of(args):
    return args[args.index("-i") + 1]


def stat_fields(pid):
    """The fields of /proc/<pid>/stat after the command name (the first is
    the state), or None when no process has that pid."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()
    except (FileNotFoundError, ProcessLookupError):
        return None


def parent_of(pid):
    """The pid of pid's parent (a started program's parent is its keeper)."""
    return int(stat_fields(pid)[1])


def start_time(pid):
    """When pid started (clock ticks after boot), or None when no process
    has that pid."""
    fields = stat_fields(pid)
    return int(fields[19]) if fields else None


def started(pids):
    """(pid, start time) of each pid that runs, for reaped()."""
    return [(p, t) for p, t in ((p, start_time(p)) for p in pids) if t is not None]


def reaped(procs):
    """True once no process of procs ((pid, start time), from started())
    remains: whoever waits on one has seen it end. A process that has
    begun to exit shows no executable, and may show as a zombie while its
    other threads still end, long before that on a loaded machine."""
    return all(start_time(p) != t for p, t in procs)


def alive(pid):
    """True while pid runs (a zombie has ended)."""
    fields = stat_fields(pid)
    return fields is not None and fields[0] != "Z"


def programs_running_from(base):
    """Pids of running processes whose executable lies in base (keepers run
    from an image in memory, so none is among them). A process that has
    begun to exit is not among them either, though it has not ended yet:
    wait for an end with reaped()."""
    out = []
    for d in os.listdir("/proc"):
        if not d.isdigit():
            continue
        try:
            exe = os.readlink("/proc/%s/exe" % d)
        except OSError:
            continue
        if exe.startswith(base + "/") and alive(int(d)):
            out.append(int(d))
    return out


def wait_until(pred, timeout=20, what="condition"):
    """pred's first true value; what (a text, or a function that gives one
    at the time-out) names what was awaited."""
    deadline = load_support.Deadline(timeout)
    while not deadline.passed():
        v = pred()
        if v:
            return v
        time.sleep(0.05)
    raise AssertionError("timed out waiting for " + (what() if callable(what) else what))


def stored_value(root, name, key=BASE_KEY):
    """The bytes of a binary registry value of the stand-in machine, or None."""
    r = subprocess.run([QX_REG, "query", key, "/v", name], capture_output=True, text=True,
                       env=dict(os.environ, QX_SYSTEM_ROOT=root))
    if r.returncode != 0:
        return None
    for line in r.stdout.splitlines():
        parts = line.split()
        if len(parts) >= 2 and parts[0] == name and parts[1] == "REG_BINARY":
            return bytes.fromhex(parts[2]) if len(parts) > 2 else b""
    return None


class Machine:
    """The controller and the supervisors of one test, on one stand-in
    machine (the same base, shared and root folders for every start)."""

    def __init__(self, tmp, monkeypatch):
        self.tmp = tmp
        for k, v in TEST_WAITS.items():
            monkeypatch.setenv(k, v)
        self.ctl = RoutedController(CA_DIR, os.path.join(tmp, "ctl"), HOST_NAME).start()
        self.base = os.path.join(tmp, "base")
        self.root = os.path.join(tmp, "root")
        os.makedirs(self.base, exist_ok=True)
        self.agents = []

    def start_master(self, extra=(), **kw):
        a = tmc.Agent(self.tmp, self.ctl, extra=extra, **kw)
        self.agents.append(a)
        return a

    def log(self, agent):
        return "\n".join(agent.lines()[-60:])

    def close(self):
        for a in self.agents:
            a.stop()
        # Whatever a killed supervisor left behind goes too.
        for pid in programs_running_from(self.base):
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        self.ctl.stop()


@pytest.fixture
def machine(tmp_path, monkeypatch):
    """A Machine for the test (import this fixture into a test module)."""
    m = Machine(str(tmp_path), monkeypatch)
    yield m
    m.close()


def program(build):
    """The stand-in client with a trailer that tells builds apart (the
    loader ignores bytes past the image)."""
    with open(CLIENT, "rb") as f:
        return f.read() + b"\0qx test build " + build


def registered(ctl):
    """The first steps of a new host: register it so that its stored master
    configuration survives a restart."""
    ctl.queue_for("master", tmc.fake.register_step("11111111-2222-3333-4444-555555555555"))


def master_logs(agent, pattern):
    return [l for l in agent.lines() if re.search(pattern, l)]
