"""What an operator sees when a command goes wrong, from the installed
programs alone: a one-shot command run without a terminal (over ssh, from a
script, in a pipe) says why it failed on standard error, a command that only
reads the machine leaves a system root that does not exist as it is, and a
second supervisor on one machine says that another one holds its shutdown
event, also where only standard error is kept (a service's journal)."""
import os
import signal
import subprocess

import pytest

import e2e_support as e2e

pytestmark = pytest.mark.usefixtures("in_test_namespace")

WAIT = 120  # the supervisor's start on a loaded machine


@pytest.fixture(scope="module")
def installed(tmp_path_factory):
    """An install step into a scratch prefix and system root."""
    tmp = tmp_path_factory.mktemp("installed")
    prefix, root = str(tmp / "opt"), str(tmp / "root")
    env = dict(os.environ, QX_SYSTEM_ROOT=root, QX_SYSTEMD_UNIT_DIR=str(tmp / "units"))
    r = subprocess.run(["cmake", "--install", e2e.BUILD, "--prefix", prefix], env=env, capture_output=True,
                       text=True, timeout=120)
    assert r.returncode == 0, r.stdout + r.stderr
    return prefix, root


def plain_env(root):
    """The environment of a command started by hand or by a script: no
    service manager, no override of the console rule."""
    env = {k: v for k, v in os.environ.items() if k not in ("QX_CONSOLE", "NOTIFY_SOCKET")}
    env["QX_SYSTEM_ROOT"] = root
    return env


def without_terminal(prefix, root, *args):
    """qx-master in a session of its own (no controlling terminal), its
    streams pipes, as over ssh without a terminal or from a script."""
    return subprocess.run([os.path.join(prefix, "qx-master"), *args], env=plain_env(root),
                          stdin=subprocess.DEVNULL, capture_output=True, text=True, start_new_session=True,
                          timeout=60)


BASE_PATH = ("Could not determine the base path; please install the package using the supplied installer or "
             "provide the base path explicitly with --root-dir (no agent is installed on the machine at %s, "
             "QX_SYSTEM_ROOT)")
NO_ROOT = "QEL00138E [qel_main_init] No agent is installed on the machine at %s (QX_SYSTEM_ROOT): the folder " \
          "does not exist, and %s only reads the machine, so it was not made"

# (arguments, on the installed machine (else a mistyped root), exit code,
#  text on standard error ({root}: the root), text on standard output)
CASES = [
    (["print-config"], False, 1, NO_ROOT % ("{root}", "print-config"), ""),
    (["print-metadata"], False, 1, NO_ROOT % ("{root}", "print-metadata"), ""),
    (["validate", "--key", "k"], False, 1, NO_ROOT % ("{root}", "validate"), ""),
    (["version"], False, 0, "", "Process Master\nversion 2.26.0\n"),
    (["help"], False, 0, "", "Usage: qx-master [command] [options]"),
    # configure writes the machine, so it makes the root; the reason names it.
    (["configure", "-H", "127.0.0.1"], False, 1, BASE_PATH % "{root}", ""),
    (["print-config"], True, 0, "", "controller_host = "),
    (["configure", "-H", "-bad-"], True, 1, "Controller host must be a host name or address: -bad-\n", ""),
]


@pytest.mark.parametrize("args,on_installed,code,err,out", CASES)
def test_a_command_without_a_terminal_says_why_on_standard_error(installed, tmp_path, args, on_installed, code,
                                                                 err, out):
    prefix, root = installed
    if not on_installed:
        root = str(tmp_path / "no-such-root")
    r = without_terminal(prefix, root, *args)
    shown = "exit %d\nstdout:\n%s\nstderr:\n%s" % (r.returncode, r.stdout, r.stderr)
    assert r.returncode == code, shown
    assert err.format(root=root) in r.stderr, shown
    assert out in r.stdout, shown
    if not on_installed and args[0] != "configure":
        assert not os.path.exists(root), "%s made the system root %s\n%s" % (args[0], root, shown)


def test_a_second_supervisor_says_another_holds_its_shutdown_event(installed, tmp_path):
    # The first runs as a console run would; the second without a console,
    # so only lines meant for a service's journal reach its standard error.
    prefix, root = installed
    exe = os.path.join(prefix, "qx-master")
    logs = [tmp_path / "first.txt", tmp_path / "second.txt"]
    procs = []
    try:
        for i, console in enumerate(("1", "0")):
            with open(logs[i], "w") as log:
                procs.append(subprocess.Popen([exe], env=dict(plain_env(root), QX_CONSOLE=console),
                                              stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT,
                                              start_new_session=True))
            if i == 0:
                e2e.wait_until(lambda: "QMS00308I" in logs[0].read_text(), WAIT,
                               lambda: "the first supervisor's start:\n" + logs[0].read_text())
        line = e2e.wait_until(lambda: [l for l in logs[1].read_text().splitlines() if "WNQ00207E" in l], WAIT,
                              lambda: "WNQ00207 of the second supervisor:\n" + logs[1].read_text())[0]
        assert "Unable to create shutdown event master: it exists, another supervisor on this machine holds " \
               "it; the two share one stop signal, which either may take" in line, line
        assert "WNQ00207" not in logs[0].read_text(), logs[0].read_text()
    finally:
        for p in procs:
            os.killpg(p.pid, signal.SIGKILL)
            p.wait()
