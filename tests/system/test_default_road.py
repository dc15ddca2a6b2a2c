"""qx-master as a user runs it: no host type on the command line, so the
agent finds it by asking the metadata services. Each case is a host of its
own (a network namespace, tests/system/netns_support.py) with the fake
controller on its loopback and, for a cloud, the fake metadata service at
the cloud's address. In the console, as a service and with
"provision --no-block" the agent provisions with the identity document of
that kind of host and checks in with its host type; a stop during
detection ends the service; a metadata service that comes up after the
first detection is found after the hello."""
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import time
import load_support  # bounds below: seconds on an idle machine, well above what each step takes there, times the load

import pytest

_here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, _here)
import netns_support  # noqa: E402
import test_cloud_provision as tcp  # noqa: E402
import test_master_controller as tmc  # noqa: E402

fake = tmc.fake
SRC = tcp.SRC
KEY = "road-api-key"
TASK_ARN = "arn:aws:ecs:eu-west-1:123456789012:task/road/0f1e2d3c"

pytestmark = pytest.mark.usefixtures("in_test_namespace")


def ecs_fixture(path, launch_type=None):
    task = {"TaskARN": TASK_ARN, "Family": "road", "Revision": "3", "Containers": []}
    if launch_type:
        task["LaunchType"] = launch_type
    doc = lambda d: {"body": json.dumps(d), "content_type": "application/json"}
    return {"cloud": "ecs", "items": {path + "/task": doc(task), path: doc({"DockerId": "c0ffee"}),
                                      "/v2/metadata": doc(task)}}


AZURE = {"cloud": "azure", "items": {
    "/metadata/instance/?api-version=2017-08-01&format=text": "compute/\nnetwork/\n",
    "/metadata/instance/compute/vmId?api-version=2017-08-01&format=text": "7a6b5c4d-0000-1111-2222-333344445555",
    "/metadata/instance/compute/subscriptionId?api-version=2017-08-01&format=text": "sub-1"}}


def ec2(require_token):
    f = tcp.ec2_fixture()
    f["require_token"] = require_token
    return f


# kind of host: (namespace kind, metadata service (address, port, fixture) or
# None, the ECS variable that points at it or None, host type, environment
# type of the identity document). Without a cloud the agent needs its key.
HOSTS = {
    "no link-local address": ("no-link-local", None, None, "standalone", "datacenter"),
    "link-local refusing": ("link-local", None, None, "standalone", "datacenter"),
    "link-local dropped": ("dropping", None, None, "standalone", "datacenter"),
    "ec2 without token": ("link-local", ("169.254.169.254", 80, ec2(False)), None, "amazon_ec2", "aws"),
    "ec2 with token": ("link-local", ("169.254.169.254", 80, ec2(True)), None, "amazon_ec2", "aws"),
    "azure": ("link-local", ("169.254.169.254", 80, AZURE), None, "ms_azure", "azure"),
    "ecs v4 fargate": ("link-local", ("127.0.0.1", 0, ecs_fixture("/v4/road")),
                       "ECS_CONTAINER_METADATA_URI_V4", "amazon_ecs", "aws"),
    "ecs v4 not fargate": ("link-local", ("127.0.0.1", 0, ecs_fixture("/v4/road", "EC2")),
                           "ECS_CONTAINER_METADATA_URI_V4", "standalone", "datacenter"),
    "ecs fixed address fargate": ("link-local", ("169.254.170.2", 80, ecs_fixture("/v4/road")), None,
                                  "amazon_ecs", "aws"),
    "ecs fixed address not fargate": ("link-local", ("169.254.170.2", 80, ecs_fixture("/v4/road", "EC2")),
                                      None, "standalone", "datacenter"),
}


class Host:
    """One host: its namespace, fake controller, metadata services and the
    qx-master processes started on it."""

    def __init__(self, tmp, kind):
        self.tmp = tmp
        self.ns = netns_support.Namespace(kind)
        self.procs = []
        self.env = dict(os.environ, QX_SYSTEM_ROOT=os.path.join(tmp, "root"), QX_CONSOLE="1")
        for name in ("ECS_CONTAINER_METADATA_URI_V4", "ECS_CONTAINER_METADATA_URI", "NOTIFY_SOCKET"):
            self.env.pop(name, None)
        os.makedirs(os.path.join(tmp, "root", "net"))
        with open(os.path.join(tmp, "root", "net", "adapters"), "w") as f:
            f.write("adapter lo up\ninet 127.0.0.1/8\n")  # no DHCP server
        self.ctl = self.ns.inside(lambda: fake.Controller(
            tmc.CA_DIR, os.path.join(tmp, "ctl"), tmc.HOST_NAME, idle_timeout=3600).start())
        # Registered, then the hello after a pass of one second.
        self.ctl.queue(fake.register_step("11111111-2222-3333-4444-555555555555"),
                       {"message": "qel_idle", "timeout": 1})
        self.base, self.shared = os.path.join(tmp, "base"), os.path.join(tmp, "shared")
        os.makedirs(self.base)
        os.makedirs(self.shared)
        fake.make_prov_cert(tmc.CA_DIR, os.path.join(tmp, "prov"), self.base)
        # As the installer leaves it: "provision" runs no supervisor that
        # would install its built-in bundle.
        shutil.copy(os.path.join(tmc.CA_DIR, "ca_crt.pem"), os.path.join(self.base, "ca_crt.pem"))

    def serve_metadata(self, addr, port, fixture, name="meta"):
        """Starts a fake metadata service; its port."""
        path = os.path.join(self.tmp, name + ".json")
        with open(path, "w") as f:
            json.dump(fixture, f)
        p = subprocess.Popen(self.ns.command(
            ["/usr/bin/python3", os.path.join(SRC, "tests", "peers", "metadata_server.py"), "--fixture", path,
             "--log", os.path.join(self.tmp, name + ".log"), "--host", addr, "--port", str(port)]),
            stdout=subprocess.PIPE, text=True)
        self.procs.append(p)
        line = p.stdout.readline()
        assert line.startswith("READY"), "metadata server did not start"
        return int(line.split()[1])

    def master(self, *args, key=True, env=None, log="master.log"):
        argv = [tmc.MASTER, *args, "--root-dir", self.base, "--share-dir", self.shared + ",SOFTWARE\\Vantrel",
                "--base-reg-path", "SOFTWARE\\Vantrel\\unified", "-H", "127.0.0.1", "-P", str(self.ctl.port),
                "-l", "d"] + (["--key", KEY] if key else [])
        out = open(os.path.join(self.tmp, log), "w")
        p = subprocess.Popen(self.ns.command(argv), stdout=out, stderr=subprocess.STDOUT,
                             env=dict(self.env, **(env or {})))
        self.procs.append(p)
        return p

    def log(self, name="master.log"):
        with open(os.path.join(self.tmp, name)) as f:
            return f.read()

    def host_types(self):
        with self.ctl.lock:
            return [e["host_type"] for e in self.ctl.transcript if e.get("host_type")]

    def close(self):
        for p in self.procs:
            if p.poll() is None:
                p.kill()
            p.wait()
        self.ctl.stop()
        self.ns.close()


@pytest.fixture
def host(tmp_path):
    made = []

    def make(kind):
        h = Host(str(tmp_path), kind)
        made.append(h)
        return h

    yield make
    for h in made:
        h.close()


def set_up(host, name):
    kind, service, variable, host_type, environment = HOSTS[name]
    h = host(kind)
    if service:
        port = h.serve_metadata(*service)
        if variable:
            h.env[variable] = "http://127.0.0.1:%d/v4/road" % port
    return h, host_type, environment


def notify_socket(tmp):
    path = os.path.join(tmp, "notify")
    sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    sock.bind(path)
    sock.settimeout(60)
    return sock, path


def received_until(sock, text, got):
    while not any(text in g for g in got):
        got.append(sock.recv(4096).decode())
    return got


def check_provisioned(h, host_type, environment):
    prov = h.ctl.wait_for(lambda e: e.get("kind") == "provision", timeout=60)
    assert prov, h.log()
    assert prov["document"]["environment_type"] == environment
    assert ("X-Vantrel-API-Key" in prov["headers"]) == (environment == "datacenter")
    if environment != "datacenter":
        assert prov["headers"].get("X-Vantrel-Identity-Token")
    if host_type == "amazon_ecs":
        assert prov["document"]["metadata"]["task_arn"] == TASK_ARN
    if host_type == "ms_azure":
        assert prov["document"]["subscription_id"] == "sub-1"


@pytest.mark.parametrize("name", HOSTS)
@pytest.mark.parametrize("mode", ["console", "service", "provision --no-block"])
def test_provisions_and_checks_in_with_the_host_type_it_finds(host, tmp_path, mode, name):
    h, host_type, environment = set_up(host, name)
    key = environment == "datacenter"  # a cloud provisions with its own identity
    if mode == "provision --no-block":
        p = h.master("provision", "--no-block", key=key)
        assert p.wait(timeout=load_support.scaled(90)) == 0, h.log()
        assert "Trying to provision the host of type %s" % host_type in h.log()
        check_provisioned(h, host_type, environment)
        assert os.path.exists(os.path.join(h.shared, "host_crt.pem"))
        return
    sock = path = None
    if mode == "service":
        sock, path = notify_socket(str(tmp_path))
    try:
        p = h.master(key=key, env={"NOTIFY_SOCKET": path} if path else None)
        check_provisioned(h, host_type, environment)
        hello = h.ctl.wait_for(lambda e: e.get("packet", {}).get("name") == "qel_hello", timeout=60)
        assert hello and hello["host_type"] == host_type, h.log()
        if sock:
            got = received_until(sock, "READY=1", [])
            p.send_signal(signal.SIGTERM)
            received_until(sock, "STATUS=stopped", got)
            assert p.wait(timeout=load_support.scaled(60)) == 0, h.log()
    finally:
        if sock:
            sock.close()


def test_a_stop_during_detection_ends_the_service(host, tmp_path):
    # Detection on a host that drops link-local traffic waits out a connect
    # time-out with the locks of provisioning held; the stop comes then.
    h = host("dropping")
    sock, path = notify_socket(str(tmp_path))
    try:
        p = h.master(env={"NOTIFY_SOCKET": path})
        got = received_until(sock, "READY=1", [])
        p.send_signal(signal.SIGTERM)
        received_until(sock, "STOPPING=1", got)
        received_until(sock, "STATUS=stopped", got)
        assert p.wait(timeout=load_support.scaled(60)) == 0, h.log()
        assert "Received service stop signal" in h.log()
    finally:
        sock.close()


def test_a_metadata_service_that_comes_up_later_is_found_after_the_hello(host):
    # The network of a booting EC2 instance is not up at the first
    # detection: the host provisions as standalone with its key; after the
    # hello the agent detects again and finds the metadata service.
    h = host("link-local")
    h.ctl.idle_timeout = 5  # the next check-in, after the service came up
    h.master()
    hello = h.ctl.wait_for(lambda e: e.get("packet", {}).get("name") == "qel_hello", timeout=60)
    assert hello and hello["host_type"] == "standalone", h.log()
    h.serve_metadata("169.254.169.254", 80, ec2(False))
    assert h.ctl.wait_for(lambda e: e.get("host_type") == "amazon_ec2", timeout=60), h.log()
    assert "Local host appears to be in Amazon EC2 environment" in h.log()
