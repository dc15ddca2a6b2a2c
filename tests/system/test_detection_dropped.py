"""Host-type detection on a host that silently drops link-local traffic:
qx-master runs in a network namespace of this test's own whose default
route leads to a device of that namespace that forwards nothing
(netns_support), so connections to the metadata addresses time out
without an answer. Detection then costs one
connect time-out (5 s), not one per probe."""
import os
import subprocess
import sys
import load_support  # bounds below: seconds on an idle machine, well above what each step takes there, times the load

import pytest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import netns_support  # noqa: E402

SRC = os.environ.get("QX_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", ".."))
BUILD = os.environ.get("QX_BUILD_DIR", os.path.join(SRC, "build", "test"))
MASTER = os.path.join(BUILD, "master", "qx-master-testca")

pytestmark = pytest.mark.usefixtures("in_test_namespace")


@pytest.fixture
def dropping_namespace():
    ns = netns_support.Namespace("dropping")
    yield ns
    ns.close()


def test_print_config_waits_one_connect_time_out(tmp_path, dropping_namespace):
    base, root = tmp_path / "base", tmp_path / "root"
    (root / "net").mkdir(parents=True)
    (root / "net" / "adapters").write_text("adapter lo up\ninet 127.0.0.1/8\n")  # no DHCP server
    base.mkdir()
    env = dict(os.environ, QX_SYSTEM_ROOT=str(root), QX_CONSOLE="1")
    for name in ("ECS_CONTAINER_METADATA_URI_V4", "ECS_CONTAINER_METADATA_URI"):
        env.pop(name, None)
    cmd = dropping_namespace.command([MASTER, "print-config", "--root-dir", str(base),
                                      "--base-reg-path", "SOFTWARE\\Vantrel\\unified", "-l", "d"])
    r = subprocess.run(cmd, env=env, capture_output=True, text=True, timeout=load_support.scaled(60))
    assert r.returncode == 0, r.stderr
    assert "local host appears to be standalone" in r.stderr
    # The Azure probe goes to the address the EC2 probe found silent.
    assert "Not probing 169.254.169.254:80: it did not accept a connection before" in r.stderr
    # The task metadata address was dialled beside the EC2 probe; its
    # probe finds it silent too and dials nothing.
    assert "Not probing 169.254.170.2:80: it did not accept a connection before" in r.stderr
    # So only the two first dials can wait out a connect time-out, side by
    # side; how long that takes is measured by scripts/bench, not here.
