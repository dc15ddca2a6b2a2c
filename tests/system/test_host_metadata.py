"""qx-master's "print-metadata": a local collection from adapter and system
fixtures under the test root, and the failure when the adapters cannot be
queried."""
import os
import subprocess
import load_support  # bounds below: seconds on an idle machine, well above what each step takes there, times the load

import pytest

SRC = os.environ.get("QX_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", ".."))
BUILD = os.environ.get("QX_BUILD_DIR", os.path.join(SRC, "build", "test"))
MASTER = os.path.join(BUILD, "master", "qx-master-testca")


@pytest.fixture
def run(tmp_path):
    root = tmp_path / "root"
    (root / "net").mkdir(parents=True)
    (root / "sysinfo").mkdir()
    (root / "sysinfo" / "system.conf").write_text("hostname=MetaBox\ntotal_mem=4294967296\nprocessors=2\n")
    base = tmp_path / "base"
    base.mkdir()
    # A search path without this machine's own docker: the inventory must
    # never reach the host's container engine.
    (tmp_path / "bin").mkdir()
    env = dict(os.environ, QX_SYSTEM_ROOT=str(root), QX_CONSOLE="1",
               PATH=str(tmp_path / "bin") + ":/usr/bin:/bin")

    def go(adapters):
        (root / "net" / "adapters").write_text(adapters)
        cmd = [MASTER, "print-metadata", "--root-dir", str(base),
               "--base-reg-path", "SOFTWARE\\Vantrel\\unified"]
        return subprocess.run(cmd, env=env, capture_output=True, text=True, timeout=load_support.scaled(60))

    return go


def test_print_metadata_shows_the_collected_record(run):
    r = run("adapter eth0 up Ethernet\n  inet 10.1.2.3/24\n  inet6 fd00::7\n"
            "adapter lo up\n  inet 127.0.0.1/8\n")
    assert r.returncode == 0, r.stderr
    assert r.stdout.startswith("\n*** host metadata ***\n\n")
    out = r.stdout
    keys = [line.split('"')[1] for line in out.splitlines() if line.strip().startswith("key:")]
    assert keys[:2] == ["version", "os_type"]
    assert keys[-2:] == ["total_mem_mb", "num_logical_processors"]
    for key in ("host_type", "local_ipv4", "local_ipv6", "local_ipv4_net", "local_ipv6_net",
                "local_hostname"):
        assert key in keys
    assert "public_ipv4" not in keys and "127.0.0.1" not in out
    assert "container_metadata" not in keys
    for text in ('str: "standalone"', 'str: "10.1.2.0/24"', 'str: "fd00::/64"',
                 'str: "metabox"', "i: 4096", "i: 2", "data_checksum:"):
        assert text in out


def test_print_metadata_fails_when_the_adapters_cannot_be_read(run):
    r = run("error 1460\n")
    assert r.returncode == 1
    assert "Failed to read host metadata\n" in r.stderr
    assert "*** host metadata ***" not in r.stdout
