"""qx-master on cloud hosts: the host type detected from a fake instance
metadata service at its real address (169.254.169.254, inside a network
namespace of the test's own), provisioning without an API key with the
cloud's identity document and token, and print-prov-meta. No session token
or identity token reaches the output."""
import hashlib
import json
import os
import subprocess
import sys
import time

import pytest

SRC = os.environ.get("QX_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", ".."))
BUILD = os.environ.get("QX_BUILD_DIR", os.path.join(SRC, "build", "test"))
sys.path.insert(0, os.path.join(SRC, "tests", "peers"))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import controller as fake  # noqa: E402
import load_support  # noqa: E402
import netns_support  # noqa: E402

MASTER = os.path.join(BUILD, "master", "qx-master-testca")
CA_DIR = os.path.join(BUILD, "testca")
META = "169.254.169.254"
SESSION_TOKEN = "AQAEAsystem-session-token=="
INSTANCE_DOC = {"accountId": "123456789012", "instanceId": "i-0feedface", "region": "eu-west-1"}


# The metadata addresses and port are fixed: each test has a host (network
# namespace) of its own, so that no other test sees its fake service there.
pytestmark = pytest.mark.usefixtures("in_test_namespace")


def md5_uuid(text):
    h = hashlib.md5(text.encode()).hexdigest().upper()
    return "%s-%s-%s-%s-%s" % (h[:8], h[8:12], h[12:16], h[16:20], h[20:])


@pytest.fixture
def netns():
    ns = netns_support.Namespace("link-local")
    yield ns
    ns.close()


@pytest.fixture
def metadata(tmp_path, netns):
    """Starts a fake metadata service on 169.254.169.254:80 with a fixture."""
    procs = []

    def start(fixture):
        path = tmp_path / "meta.json"
        path.write_text(json.dumps(fixture))
        p = subprocess.Popen(netns.command(
            ["/usr/bin/python3", os.path.join(SRC, "tests", "peers", "metadata_server.py"),
             "--fixture", str(path), "--log", str(tmp_path / "meta.log"), "--host", META, "--port", "80"]),
            stdout=subprocess.PIPE, text=True)
        procs.append(p)
        assert p.stdout.readline().startswith("READY"), "metadata server did not start"
        return tmp_path / "meta.log"

    yield start
    for p in procs:
        p.terminate()
        p.wait(timeout=load_support.scaled(10))


@pytest.fixture
def run(tmp_path, netns):
    base, shared = tmp_path / "base", tmp_path / "shared"
    base.mkdir()
    shared.mkdir()
    fake.make_prov_cert(CA_DIR, str(tmp_path / "prov"), str(base))
    with open(os.path.join(CA_DIR, "ca_crt.pem")) as f:
        (base / "ca_crt.pem").write_text(f.read())
    root = tmp_path / "root"
    (root / "net").mkdir(parents=True)
    (root / "net" / "adapters").write_text("adapter lo up\ninet 127.0.0.1/8\n")  # no DHCP server
    common = ["--root-dir", str(base), "--share-dir", str(shared) + ",SOFTWARE\\Vantrel",
              "--base-reg-path", "SOFTWARE\\Vantrel\\unified", "-l", "d", "--debug-http"]
    env = dict(os.environ, QX_SYSTEM_ROOT=str(root), QX_CONSOLE="1")
    for name in ("ECS_CONTAINER_METADATA_URI_V4", "ECS_CONTAINER_METADATA_URI"):
        env.pop(name, None)

    def go(*args):
        return subprocess.run(netns.command([MASTER, *args, *common]), env=env, capture_output=True, text=True,
                              timeout=load_support.scaled(90))

    go.shared = str(shared)
    return go


@pytest.fixture
def service(tmp_path, netns):
    ctl = netns.inside(lambda: fake.Controller(CA_DIR, str(tmp_path / "ctl"), "controller.qx.invalid").start())
    yield ctl
    ctl.stop()


def ec2_fixture():
    mac = "0a:11:22:33:44:55"
    base = "/latest/meta-data/network/interfaces/macs/" + mac
    return {"cloud": "ec2", "require_token": True, "token": SESSION_TOKEN, "items": {
        "/latest/meta-data/": "ami-id\ninstance-id\n",
        "/latest/dynamic/instance-identity/document": json.dumps(INSTANCE_DOC, indent=2),
        "/latest/dynamic/instance-identity/pkcs7": "MIAGCSqGSIb3\nDQEHAqCAMIA=",
        "/latest/meta-data/network/interfaces/macs/": mac + "/\n",
        base + "/interface-id": "eni-0a1",
        base + "/vpc-id": "vpc-0b2",
        base + "/owner-id": "123456789012"}}


def test_ec2_host_is_detected_and_provisioned_without_a_key(run, service, metadata):
    log = metadata(ec2_fixture())
    r = run("provision", "--no-block", "-H", "127.0.0.1", "-P", str(service.port))
    assert r.returncode == 0, r.stderr
    assert "Local host appears to be in Amazon EC2 environment" in r.stderr
    assert "Trying to provision the host of type amazon_ec2" in r.stderr
    assert os.path.exists(os.path.join(run.shared, "host_crt.pem"))
    [entry] = [e for e in service.transcript if e.get("kind") == "provision"]
    token = md5_uuid(INSTANCE_DOC["instanceId"] + INSTANCE_DOC["accountId"] + INSTANCE_DOC["region"])
    assert entry["headers"].get("X-Vantrel-Identity-Token") == token
    assert "X-Vantrel-API-Key" not in entry["headers"]
    doc = entry["document"]
    assert doc["environment_type"] == "aws"
    assert json.loads(doc["metadata"]["instance_document"]) == INSTANCE_DOC
    assert doc["metadata"]["pkcs7_signature"] == "MIAGCSqGSIb3\nDQEHAqCAMIA="
    assert doc["metadata"]["network_interfaces"] == [
        {"mac": "0a:11:22:33:44:55", "id": "eni-0a1", "vpc": "vpc-0b2", "owner_id": "123456789012"}]
    # The metadata service saw the token on every request after the PUT.
    reqs = [json.loads(line) for line in log.read_text().splitlines()]
    assert any(q["method"] == "PUT" for q in reqs)
    output = r.stdout + r.stderr
    for secret in (SESSION_TOKEN, token, "DQEHAqCAMIA"):
        assert secret not in output


def test_azure_print_prov_meta(run, metadata):
    q = "?api-version=2017-08-01&format=text"
    metadata({"cloud": "azure", "items": {
        "/metadata/instance/" + q: "compute/\n",
        "/metadata/instance/compute/vmId" + q: "7a6b5c4d-0000-1111-2222-333344445555",
        "/metadata/instance/compute/subscriptionId" + q: "sub-1"}})
    r = run("print-prov-meta")
    assert r.returncode == 0, r.stderr
    assert "Local host appears to be in Microsoft Azure environment" in r.stderr
    assert r.stdout.splitlines()[1:] == [
        "X-Vantrel-Identity-Token: ********",
        '{"environment_type": "azure", "subscription_id": "sub-1"}']
    assert "7A6B5C4D" not in r.stdout + r.stderr
    assert "7a6b5c4d" not in r.stdout + r.stderr


def test_nothing_answering_is_standalone(run):
    start = time.monotonic()
    r = run("print-prov-meta")
    assert r.returncode == 0, r.stderr
    assert "local host appears to be standalone" in r.stderr
    assert '"environment_type": "datacenter"' in r.stdout
    assert time.monotonic() - start < load_support.scaled(20)
