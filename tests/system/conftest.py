"""Shared set-up of the system tests: the programs under test never find this
machine's own container engine on the search path, so the container
inventory can only see the fakes a test puts there."""
import os

import pytest


@pytest.fixture(autouse=True)
def _search_path_without_host_tools(tmp_path_factory, monkeypatch):
    empty = tmp_path_factory.mktemp("bin")
    monkeypatch.setenv("PATH", "%s:/usr/bin:/bin" % empty)
