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
