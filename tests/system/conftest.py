"""Shared set-up of the system tests: tests that use the network run only in
the test network namespace, and the programs under test never find this
machine's own container engine on the search path, so the container
inventory can only see the fakes a test puts there."""
import os

import pytest


@pytest.fixture(autouse=True)
def _search_path_without_host_tools(tmp_path_factory, monkeypatch):
    empty = tmp_path_factory.mktemp("bin")
    monkeypatch.setenv("PATH", "%s:/usr/bin:/bin" % empty)


@pytest.fixture
def in_test_namespace():
    """Fails a network test outside the namespace that scripts/test makes."""
    if not os.environ.get("QX_TEST_NETNS"):
        pytest.fail("system tests run inside the test network namespace (scripts/test)")


def pytest_configure(config):
    config.addinivalue_line(
        "markers", "real_peer: runs against the real daemons (containerd, dockerd, systemd) of "
                   "this machine's packages; run them alone with -m real_peer")


# The real daemons: started once per session (on the one worker that runs
# the real_peer group) and ended with everything they started. A daemon
# that cannot start fails the tests that need it, with its error.

@pytest.fixture(scope="session")
def daemon_host():
    import shutil
    import tempfile

    import real_peer_support
    # Short paths: the daemons' Unix sockets live under it.
    workdir = tempfile.mkdtemp(prefix="qx-rp-", dir="/tmp")
    host = real_peer_support.DaemonHost(workdir)
    yield host
    host.close()
    shutil.rmtree(workdir, ignore_errors=True)


@pytest.fixture(scope="session")
def containerd(daemon_host):
    import real_peer_support
    daemon = real_peer_support.Containerd(daemon_host, daemon_host.workdir)
    yield daemon
    daemon.stop()


@pytest.fixture(scope="session")
def dockerd(daemon_host, containerd):
    import real_peer_support
    daemon = real_peer_support.Dockerd(daemon_host, daemon_host.workdir, containerd)
    yield daemon
    daemon.stop()
