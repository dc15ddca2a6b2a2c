"""scripts/setup on a machine that has none of its packages (dpkg-query and
apt-get stand-ins on PATH): the base set that the demo and scripts/build
install holds what building and running the agent needs and none of the test
world (the real daemons, Go, clang); scripts/test's sets add everything the
tests, benchmarks and fuzz targets use."""
import os
import subprocess
import load_support  # bounds below: seconds on an idle machine, well above what each step takes there, times the load

import pytest

SRC = os.environ.get("QX_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", ".."))

BUILD_AND_RUN = {"build-essential", "cmake", "ninja-build", "pkg-config", "libprotobuf-dev",
                 "protobuf-compiler", "libssl-dev", "openssl", "ca-certificates", "libcurl4-openssl-dev",
                 "libnghttp2-dev", "zlib1g-dev", "libpcre3-dev", "libjansson-dev", "libboost-locale-dev",
                 "libsqlite3-dev", "python3", "python3-protobuf", "iproute2"}
TEST_WORLD = {"libgtest-dev", "libgmock-dev", "libbenchmark-dev", "python3-pytest", "python3-pytest-xdist",
              "python3-grpcio", "python3-h2", "golang-go", "systemd", "systemd-container", "tinyproxy",
              "microsocks", "docker.io", "containerd", "runc", "containernetworking-plugins",
              "busybox-static", "curl", "git"}
FUZZ = {"clang-14", "libclang-rt-14-dev"}


def installed_by(tmp_path, *sets):
    """The packages scripts/setup asks apt-get to install on an empty machine."""
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir(exist_ok=True)
    record = tmp_path / "apt-get.args"
    (bin_dir / "dpkg-query").write_text("#!/bin/sh\nexit 1\n")
    (bin_dir / "apt-get").write_text('#!/bin/sh\n[ "$1" = update ] || echo "$@" >>"%s"\n' % record)
    for f in ("dpkg-query", "apt-get"):
        os.chmod(bin_dir / f, 0o755)
    if record.exists():
        record.unlink()
    env = dict(os.environ, PATH="%s:%s" % (bin_dir, os.environ["PATH"]))
    r = subprocess.run([os.path.join(SRC, "scripts", "setup"), *sets], env=env, capture_output=True,
                       text=True, timeout=load_support.scaled(60))
    assert r.returncode == 0, r.stderr
    words = record.read_text().split()
    assert words[:3] == ["install", "-y", "-qq"], words
    return {w for w in words[3:] if not w.startswith("-")}


def test_the_base_set_builds_and_runs_the_agent_without_the_test_world(tmp_path):
    got = installed_by(tmp_path)
    assert got == BUILD_AND_RUN, (sorted(got - BUILD_AND_RUN), sorted(BUILD_AND_RUN - got))


@pytest.mark.parametrize("sets, want", [
    (["test", "fuzz"], BUILD_AND_RUN | TEST_WORLD | FUZZ),
    (["fuzz"], BUILD_AND_RUN | FUZZ),
])
def test_the_test_and_fuzz_sets_add_what_they_use(tmp_path, sets, want):
    assert installed_by(tmp_path, *sets) == want


def test_each_script_asks_for_its_sets():
    def setup_line(script):
        with open(os.path.join(SRC, "scripts", script)) as f:
            return [l.split("#")[0].split() for l in f if '/scripts/setup"' in l and not l.lstrip().startswith("echo")]
    assert setup_line("demo") == [['"$top/scripts/setup"']]
    assert setup_line("test") == [['"$top/scripts/setup"', "test", "fuzz"]]
    assert setup_line("fuzz") == [['"$top/scripts/setup"', "fuzz"]]
