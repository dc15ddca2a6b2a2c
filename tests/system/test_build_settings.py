"""The build's deployment settings as a user gives them to scripts/build or
cmake: the controller name (QX_CONTROLLER_HOST) reaches the one file that
holds it, and a value that is no host name stops the configure step with a
line that names the setting."""
import json
import os
import subprocess

import pytest

SRC = os.environ.get("QX_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", ".."))


def configure(tmp_path, *options):
    build = tmp_path / "build"
    r = subprocess.run(["cmake", "-S", SRC, "-B", str(build), "-G", "Ninja", "-DQX_BUILD_TESTS=OFF",
                        "-DQX_BUILD_BENCHMARKS=OFF", *options],
                       capture_output=True, text=True, timeout=300)
    return r, build


def test_the_controller_name_is_a_build_setting(tmp_path):
    r, build = configure(tmp_path, "-DQX_CONTROLLER_HOST=controller.example.invalid")
    assert r.returncode == 0, r.stdout + r.stderr
    with open(build / "compile_commands.json") as f:
        commands = json.load(f)
    carrying = [os.path.realpath(c["file"]) for c in commands
                if 'QX_DEFAULT_CONTROLLER_HOST=\\"controller.example.invalid\\"' in c["command"]]
    assert carrying == [os.path.join(os.path.realpath(SRC), "libqel", "config.cpp")], carrying


@pytest.mark.parametrize("value", ["controller.example.invalid:8443", "https://controller.example.invalid/",
                                   "", "two words"])
def test_a_controller_name_that_is_no_host_name_stops_the_configure_step(tmp_path, value):
    r, _ = configure(tmp_path, "-DQX_CONTROLLER_HOST=" + value)
    assert r.returncode != 0
    assert "QX_CONTROLLER_HOST must be a DNS host name" in r.stderr, r.stderr
