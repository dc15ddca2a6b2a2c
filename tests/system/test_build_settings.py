"""The build's deployment settings as a user gives them to scripts/build or
cmake: the controller name (QX_CONTROLLER_HOST) reaches the one file that
holds it, and a value that is no host name stops the configure step with a
line that names the setting."""
import json
import os
import subprocess
import load_support  # bounds below: seconds on an idle machine, well above what each step takes there, times the load

import pytest

SRC = os.environ.get("QX_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", ".."))


def configure(tmp_path, *options):
    build = tmp_path / "build"
    r = subprocess.run(["cmake", "-S", SRC, "-B", str(build), "-G", "Ninja", "-DQX_BUILD_TESTS=OFF",
                        "-DQX_BUILD_BENCHMARKS=OFF", *options],
                       capture_output=True, text=True, timeout=load_support.scaled(300))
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


CERT = os.path.join(os.environ.get("QX_BUILD_DIR", os.path.join(SRC, "build", "test")), "testca", "ca_crt.pem")


def bundle_cases(tmp):
    """(value of QX_CA_BUNDLE, the reason the configure step gives, or None
    when the value is a bundle)."""
    text = tmp / "hostname"
    text.write_text("host-1\n")
    key = tmp / "key.pem"
    key.write_text("-----BEGIN PRIVATE KEY-----\nMIGHAgEAMBMGByqGSM49AgEGCCqGSM49AwEHBG0wawIBAQQg\n-----END PRIVATE KEY-----\n")
    cut = tmp / "cut.pem"
    with open(CERT) as f:
        cut.write_text(f.read().split("-----END")[0])
    two = tmp / "two.pem"
    with open(CERT) as f:
        two.write_text("# the test CA, twice\n" + f.read() * 2)
    return [(str(tmp / "missing.pem"), "it does not exist"), (str(tmp), "it is a folder"),
            (str(text), "it holds no PEM certificate"), (str(key), "it holds no PEM certificate"),
            (str(cut), "it holds no PEM certificate"), (CERT, None), (str(two), None)]


def test_a_ca_bundle_that_is_no_bundle_stops_the_configure_step(tmp_path):
    cases = tmp_path / "cases"
    cases.mkdir()
    for i, (value, why) in enumerate(bundle_cases(cases)):
        r, _ = configure(tmp_path / str(i), "-DQX_CA_BUNDLE=" + value)
        shown = "QX_CA_BUNDLE=%s: exit %d\n%s" % (value, r.returncode, r.stderr)
        if why is None:
            assert r.returncode == 0, shown
            continue
        assert r.returncode != 0, shown
        line = "QX_CA_BUNDLE must name a readable PEM file with at least one CA certificate: %s (%s)" % (value, why)
        assert line in " ".join(r.stderr.split()), shown
