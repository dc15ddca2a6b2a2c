"""What the supervisor runs, rotates in or trusts, and odd system roots, on
the command line: an install folder or an update that another user could
have written is refused with a line naming the path and its fault; a
provisioning key others may read is used with a warning; a command that
only reads runs on a read-only root; a registry.db linked to nothing is no
machine and nothing is made through it; a root that is a file, written
with a trailing "/", is told as a file."""
import os
import shutil
import subprocess
import sys
import time

import pytest

from load_support import scaled

SRC = os.environ.get("QX_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", ".."))
BUILD = os.environ.get("QX_BUILD_DIR", os.path.join(SRC, "build", "test"))
sys.path.insert(0, os.path.join(SRC, "tests", "peers"))
import controller as fake  # noqa: E402

MASTER = os.path.join(BUILD, "master", "qx-master-testca")
CA_DIR = os.path.join(BUILD, "testca")
NOBODY = 65534

pytestmark = [pytest.mark.usefixtures("in_test_namespace"),
              pytest.mark.skipif(os.geteuid() != 0, reason="needs root: files of another user, mounts")]


class Machine:
    """A system root and base folders of one test, as the command-line tests
    use them (paths named, so the first command makes the machine)."""

    def __init__(self, tmp):
        self.tmp = tmp
        self.root = str(tmp / "root")
        self.base = str(tmp / "base")
        self.shared = str(tmp / "shared")
        for d in (self.root, self.base, self.shared):
            os.mkdir(d)
        self.opts = ["--root-dir", self.base, "--share-dir", self.shared + ",SOFTWARE\\Vantrel",
                     "--base-reg-path", "SOFTWARE\\Vantrel\\unified"]

    def env(self, root=None):
        return dict(os.environ, QX_SYSTEM_ROOT=root or self.root, QX_CONSOLE="1")

    def run(self, *args, root=None, wrap=()):
        return subprocess.run([*wrap, MASTER, *args, *self.opts], env=self.env(root), capture_output=True,
                              text=True, timeout=scaled(60))

    def supervise(self, until, what):
        """Starts the supervisor in the console; returns its output once
        until(output) holds (or it ended), then stops it."""
        log = self.tmp / "master.txt"
        with open(log, "w") as f:
            p = subprocess.Popen([MASTER, *self.opts], env=self.env(), stdin=subprocess.DEVNULL, stdout=f,
                                 stderr=subprocess.STDOUT, start_new_session=True)
        end = time.monotonic() + scaled(60)
        try:
            while not until(log.read_text()) and p.poll() is None:
                assert time.monotonic() < end, "%s:\n%s" % (what, log.read_text())
                time.sleep(0.1)
        finally:
            if p.poll() is None:
                os.killpg(p.pid, 9)
            p.wait()
        return p.returncode, log.read_text()


@pytest.fixture
def machine(tmp_path):
    os.chmod(tmp_path, 0o755)
    return Machine(tmp_path)


def lines(text, ident):
    return [l for l in text.splitlines() if ident in l]


def test_an_update_or_install_folder_others_could_write_is_refused(machine):
    """A planted qx-master.exe.updated would run as the service's user at
    the next start: one of another user is not rotated in (and never run);
    an install folder that all may write stops the start."""
    made = machine.run("configure", "-H", "ctl.example.invalid")
    assert made.returncode == 0, made.stderr
    marker = machine.tmp / "planted-ran"
    updated = os.path.join(machine.base, "qx-master.exe.updated")
    with open(updated, "w") as f:
        f.write("#!/bin/sh\necho ran > %s\n" % marker)
    os.chmod(updated, 0o755)
    os.chown(updated, NOBODY, NOBODY)
    refused = lambda out: lines(out, "QMS00630E")
    code, out = machine.supervise(lambda out: refused(out) or marker.exists(), "the refusal of the update")
    assert not marker.exists(), "the planted update ran:\n" + out
    assert "Refusing to rotate in %s: owned by another user" % updated in refused(out)[0], out
    assert os.path.exists(updated)  # left for the operator to look at

    os.unlink(updated)
    os.chmod(machine.base, 0o777)
    code, out = machine.supervise(lambda out: False, "the refused start")
    assert code == 1, out
    assert "Refusing to run from the install folder %s: writable by others" % machine.base in refused(out)[0], out


def test_a_provisioning_key_others_may_read_is_used_with_a_warning(machine):
    fake.make_prov_cert(CA_DIR, str(machine.tmp / "prov"), machine.base)
    key = os.path.join(machine.base, "prov_key.pem")
    os.chmod(key, 0o644)
    shutil.copy(os.path.join(CA_DIR, "ca_crt.pem"), machine.base)
    r = machine.run("provision", "--no-block", "-H", "127.0.0.1", "-P", "9", "--key", "k")
    said = lines(r.stderr, "QEL00411W")
    assert len(said) == 1, r.stderr
    assert "%s (mode 0644) may be read by other" % key in said[0] and "chmod 600 %s" % key in said[0]
    os.chmod(key, 0o600)
    r = machine.run("provision", "--no-block", "-H", "127.0.0.1", "-P", "9", "--key", "k")
    assert not lines(r.stderr, "QEL00411"), r.stderr


def test_print_config_reads_a_read_only_root(machine):
    made = machine.run("configure", "-H", "ctl.example.invalid")
    assert made.returncode == 0, made.stderr
    ro = ["unshare", "--mount", "--propagation", "private", "sh", "-c",
          'mount --bind "$QX_SYSTEM_ROOT" "$QX_SYSTEM_ROOT" && '
          'mount -o remount,bind,ro "$QX_SYSTEM_ROOT" && exec "$@"', "sh"]
    for objects in (True, False):  # as a service leaves it, and as an image ships it
        if not objects:
            shutil.rmtree(os.path.join(machine.root, "objects"))
        before = sorted(os.listdir(machine.root))
        r = machine.run("print-config", wrap=ro)
        assert r.returncode == 0, r.stderr
        assert "controller_host = ctl.example.invalid" in r.stdout, r.stdout
        assert sorted(os.listdir(machine.root)) == before
    r = machine.run("configure", "-H", "other.example.invalid", wrap=ro)
    assert r.returncode != 0, "a write on a read-only root succeeded"


# (what is at the root, the QX_SYSTEM_ROOT suffix, what the line calls it)
ODD_ROOTS = {
    "a registry.db linked to nothing":
        (lambda root: os.symlink(os.path.join(root, "target.db"), os.path.join(root, "registry.db")), "",
         "its registry.db is a symbolic link to nothing"),
    "a file written with a trailing /":
        (lambda root: (os.rmdir(root), open(root, "w").write("not a machine\n")), "/",
         "it is a file, not a folder"),
}


@pytest.mark.parametrize("kind", ODD_ROOTS)
@pytest.mark.parametrize("args", [["print-config"], ["configure", "-H", "ctl.example.invalid"]],
                         ids=["print-config", "configure"])
def test_an_odd_root_is_told_as_it_is_and_nothing_is_made(machine, kind, args):
    make, suffix, cause = ODD_ROOTS[kind]
    make(machine.root)
    listing = lambda: sorted(os.listdir(machine.root)) if os.path.isdir(machine.root) else None
    before = listing()
    r = machine.run(*args, root=machine.root + suffix)
    assert r.returncode == 1, r.stdout + r.stderr
    said = lines(r.stderr, "QEL00138E")
    assert len(said) == 1 and cause in said[0], r.stderr
    assert listing() == before, "the root changed"


def test_a_ca_file_others_could_write_verifies_no_server(machine):
    """provision before the service ever ran: the installed ca_crt.pem is
    the bundle the controller is checked against."""
    fake.make_prov_cert(CA_DIR, str(machine.tmp / "prov"), machine.base)
    ca = os.path.join(machine.base, "ca_crt.pem")
    shutil.copy(os.path.join(CA_DIR, "ca_crt.pem"), ca)
    os.chmod(ca, 0o666)
    r = machine.run("provision", "--no-block", "-H", "127.0.0.1", "-P", "9", "--key", "k")
    assert r.returncode != 0
    said = lines(r.stderr, "QEL00410E")
    assert said and "the CA file %s: writable by others" % ca in said[0], r.stderr


# (what another user could change, how it is made so, the line's id and text)
SHARED_MACHINE = {
    "a registry all may write": (lambda m: os.chmod(os.path.join(m.root, "registry.db"), 0o666), "QEL00134C",
                                 "The registry cannot be used (%(root)s/registry.db: writable by others)"),
    "a system root all may write": (lambda m: os.chmod(m.root, 0o777), "WNQ00208E",
                                    "(%(root)s/objects: the folder %(root)s is writable by others)"),
}


@pytest.mark.parametrize("kind", SHARED_MACHINE)
def test_a_machine_others_could_change_is_refused_at_every_start(machine, kind):
    made = machine.run("configure", "-H", "ctl.example.invalid")
    assert made.returncode == 0, made.stderr
    spoil, ident, text = SHARED_MACHINE[kind]
    spoil(machine)
    r = machine.run("print-config")
    assert r.returncode == 1, r.stdout + r.stderr
    said = lines(r.stderr, ident)
    assert said and text % {"root": machine.root} in said[0], r.stderr
