"""The install step (`cmake --install`) into a scratch prefix and system
root: it lays out the programs (the updater under the name the supervisor
starts it by), qx-reg, the process keeper and the supervisor's unit, and sets up the registry as the installers do, so that
the programs run without --root-dir, --share-dir and --base-reg-path, and
the installed supervisor provisions and checks in."""
import os
import shutil
import subprocess
import sys
import load_support  # bounds below: seconds on an idle machine, well above what each step takes there, times the load

import pytest

SRC = os.environ.get("QX_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", ".."))
BUILD = os.environ.get("QX_BUILD_DIR", os.path.join(SRC, "build", "test"))
sys.path.insert(0, os.path.join(SRC, "tests", "peers"))
import controller as fake  # noqa: E402

CA_DIR = os.path.join(BUILD, "testca")

pytestmark = pytest.mark.usefixtures("in_test_namespace")


def install(tmp_path, **extra_env):
    prefix, root = tmp_path / "opt" / "qx", tmp_path / "root"
    env = dict(os.environ, QX_SYSTEM_ROOT=str(root), QX_SYSTEMD_UNIT_DIR=str(tmp_path / "units"),
               **extra_env)
    r = subprocess.run(["cmake", "--install", BUILD, "--prefix", str(prefix)], env=env,
                       capture_output=True, text=True, timeout=load_support.scaled(120))
    assert r.returncode == 0, r.stdout + r.stderr
    return prefix, dict(os.environ, QX_SYSTEM_ROOT=str(root), QX_CONSOLE="1")


def built_in_bundle():
    """The CA bundle the build embeds in qx-master (QX_CA_BUNDLE)."""
    with open(os.path.join(BUILD, "CMakeCache.txt")) as f:
        (path,) = [l.split("=", 1)[1].strip() for l in f if l.startswith("QX_CA_BUNDLE:")]
    with open(path, "rb") as f:
        return f.read()


def test_installed_programs_run_without_the_path_options(tmp_path):
    prefix, env = install(tmp_path)
    assert sorted(os.listdir(prefix)) == ["ca_crt.pem", "qx-keeper", "qx-master", "qx-master.service", "qx-reg",
                                          "qx-updater.exe"]
    # The CA file the sessions verify against until the service writes its
    # ".current" copy: the bundle built into qx-master.
    assert (prefix / "ca_crt.pem").read_bytes() == built_in_bundle()
    assert (prefix / "ca_crt.pem").stat().st_mode & 0o7777 == 0o644
    # The keeper file for hosts that forbid running it from memory: the very
    # image the programs carry, or they would not take it.
    with open(os.path.join(BUILD, "platform", "qx-keeper"), "rb") as f:
        assert (prefix / "qx-keeper").read_bytes() == f.read()
    assert (prefix / "qx-keeper").stat().st_mode & 0o7777 == 0o755
    unit = (prefix / "qx-master.service").read_text()
    assert '\nExecStart="%s/qx-master"\n' % prefix in unit
    assert '\nEnvironment="QX_SYSTEM_ROOT=%s/root"\n' % tmp_path in unit

    def master(*args):
        return subprocess.run([str(prefix / "qx-master"), *args], env=env, cwd=str(tmp_path),
                              capture_output=True, text=True, timeout=load_support.scaled(60))

    r = master("configure", "-H", "127.0.0.1", "-P", "8443")
    assert r.returncode == 0, r.stderr
    assert "*** configuration settings saved ***" in r.stdout
    r = master("print-config")
    assert r.returncode == 0, r.stderr
    assert "0. base directory = %s\n" % prefix in r.stdout
    assert "0. base registry path = SOFTWARE\\Vantrel\\agent\n" in r.stdout
    assert "shared directory = %s/root/CommonFiles/Vantrel\n" % tmp_path in r.stdout
    assert "controller_host = 127.0.0.1\n" in r.stdout and "controller_port = 8443" in r.stdout
    q = subprocess.run([str(prefix / "qx-reg"), "query", "SOFTWARE\\Vantrel\\agent", "/v",
                        "controller_host"], env=env, capture_output=True, text=True, timeout=load_support.scaled(60))
    assert q.returncode == 0 and "127.0.0.1" in q.stdout, q.stdout + q.stderr


def test_installed_layout_provisions_and_checks_in(tmp_path):
    """What scripts/demo does after the install step: the provisioning pair
    in the install folder, configure, then a plain run. The installed build
    trusts Debian's bundle, so the same program built with the test CA
    stands in for the installed qx-master under the installed name."""
    prefix, env = install(tmp_path)
    shutil.copy(os.path.join(BUILD, "master", "qx-master-testca"), prefix / "qx-master")
    fake.make_prov_cert(CA_DIR, str(tmp_path / "prov"), str(prefix))
    ctl = fake.Controller(CA_DIR, str(tmp_path / "ctl"), "controller.qx.invalid").start()
    master = str(prefix / "qx-master")
    r = subprocess.run([master, "configure", "-H", "127.0.0.1", "-P", str(ctl.port), "--key", "k"],
                       env=env, capture_output=True, text=True, timeout=load_support.scaled(60))
    assert r.returncode == 0, r.stderr
    agent = subprocess.Popen([master], env=env, cwd=str(tmp_path), stdout=subprocess.DEVNULL,
                             stderr=subprocess.DEVNULL)
    try:
        checkin = ctl.wait_for(lambda e: e["kind"] == "packet", timeout=120)
    finally:
        agent.kill()
        agent.wait()
        ctl.stop()
    log = (prefix / "master.log").read_text()
    assert checkin, "no check-in; the log beside the executable:\n" + log[-3000:]
    provision = [e for e in ctl.transcript if e["kind"] == "provision"]
    assert provision and provision[0]["client_cn"] == fake.PROV_CN
    assert checkin["client_cn"] in ctl.issued, "checked in with the certificate it was issued"
    shared = tmp_path / "root" / "CommonFiles" / "Vantrel"
    assert (shared / "host_crt.pem").exists() and (shared / "host_key.pem").exists()
    # The installed bundle is the built-in one, so the service had nothing
    # to write: ".current" appears only when they differ.
    current = prefix / "ca_crt.pem.current"
    with open(os.path.join(CA_DIR, "ca_crt.pem"), "rb") as f:
        assert (current if current.exists() else prefix / "ca_crt.pem").read_bytes() == f.read()


def test_relative_prefix_gives_the_unit_the_folder_the_files_went_to(tmp_path):
    env = dict(os.environ, QX_SYSTEM_ROOT=str(tmp_path / "root"),
               QX_SYSTEMD_UNIT_DIR=str(tmp_path / "units"))
    r = subprocess.run(["cmake", "--install", BUILD, "--prefix", "opt/qx"], env=env, cwd=str(tmp_path),
                       capture_output=True, text=True, timeout=load_support.scaled(120))
    assert r.returncode == 0, r.stdout + r.stderr
    prefix = tmp_path / "opt" / "qx"
    assert '\nExecStart="%s/qx-master"\n' % prefix in (prefix / "qx-master.service").read_text()


def test_staged_install_lays_out_files_only(tmp_path):
    stage = tmp_path / "stage"
    prefix, env = install(tmp_path, DESTDIR=str(stage))
    staged = stage / str(prefix).lstrip("/")
    assert (staged / "qx-master").exists() and (staged / "qx-master.service").exists()
    assert not prefix.exists()
    assert not (tmp_path / "root").exists(), "no registry for a staged install"


# What a unit cannot name: systemd takes no ' " \ $ in a program path and no
# control character in any line (test_service_under_systemd.py runs the
# paths it can name under systemd).
@pytest.mark.parametrize("prefix,root,says", [
    ('opt/a"b', "root", "The install folder"),
    ("opt/a\\b", "root", "The install folder"),
    ("opt/a$b", "root", "The install folder"),
    ("opt/a'b", "root", "The install folder"),
    ("opt/a\nb", "root", "The install folder"),
    ("opt/qx", "ro\tot", "The system root"),
])
def test_install_refuses_paths_the_unit_cannot_name(tmp_path, prefix, root, says):
    env = dict(os.environ, QX_SYSTEM_ROOT=str(tmp_path / root),
               QX_SYSTEMD_UNIT_DIR=str(tmp_path / "units"))
    r = subprocess.run(["cmake", "--install", BUILD, "--prefix", str(tmp_path / prefix)], env=env,
                       capture_output=True, text=True, timeout=load_support.scaled(120))
    assert r.returncode != 0
    said = " ".join(r.stderr.split())  # cmake wraps its messages
    assert says in said and "cannot be named in the supervisor's systemd unit" in said, r.stderr
    assert os.listdir(tmp_path) == [], "nothing is installed or set up"
