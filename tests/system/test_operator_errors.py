"""What an operator sees when a command goes wrong, from the installed
programs alone: a one-shot command run without a terminal (over ssh, from a
script, in a pipe) says why it failed on standard error, a command run on a
system root where no agent is installed says what is there and makes
nothing, and a
second supervisor on one machine says that another one holds its shutdown
event, also where only standard error is kept (a service's journal)."""
import os
import signal
import subprocess
import load_support  # bounds below: seconds on an idle machine, well above what each step takes there, times the load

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
                       text=True, timeout=load_support.scaled(120))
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
                          timeout=load_support.scaled(60))


# (arguments, exit code, text on standard error, text on standard output),
# on the installed machine
CASES = [
    (["version"], 0, "", "Process Master\nversion 2.26.0\n"),
    (["help"], 0, "", "Usage: qx-master [command] [options]"),
    (["print-config"], 0, "", "controller_host = "),
    (["configure", "-H", "-bad-"], 1, "Controller host must be a host name or address: -bad-\n", ""),
]


@pytest.mark.parametrize("args,code,err,out", CASES)
def test_a_command_without_a_terminal_says_why_on_standard_error(installed, args, code, err, out):
    prefix, root = installed
    r = without_terminal(prefix, root, *args)
    shown = "exit %d\nstdout:\n%s\nstderr:\n%s" % (r.returncode, r.stdout, r.stderr)
    assert r.returncode == code, shown
    assert err in r.stderr, shown
    assert out in r.stdout, shown


NO_AGENT = "QEL00138E [qel_main_init] No agent is installed on the machine at %s (QX_SYSTEM_ROOT): %s, and %s"
READS = "%s only reads the machine, so nothing was made there"
NEEDS = "%s needs the agent's install step there (or --root-dir and --base-reg-path), so nothing was made there"
# A root where no agent is installed: (how it is made, what the line says it is)
ROOTS = {
    "missing": (lambda path: None, "the folder does not exist"),
    "a file": (lambda path: open(path, "w").write("not a machine\n"), "it is a file, not a folder"),
    "an empty folder": (os.mkdir, "the folder holds no registry (registry.db)"),
}
# (arguments, the command's name in the line, whether it only reads)
COMMANDS = [
    (["configure", "-H", "127.0.0.1"], "configure", False),
    (["provision", "--no-block", "--key", "k"], "provision", False),
    ([], "qx-master", False),  # the supervisor's own run
    (["print-config"], "print-config", True),
    (["print-prov-meta"], "print-prov-meta", True),
    (["print-metadata"], "print-metadata", True),
    (["validate", "--key", "k"], "validate", True),
]


def root_state(root):
    """What is at root: a folder's names, a file's text, or None."""
    if os.path.isdir(root):
        return sorted(os.listdir(root))
    if os.path.exists(root):
        with open(root) as f:
            return f.read()
    return None


@pytest.mark.parametrize("kind", ROOTS)
@pytest.mark.parametrize("args,name,reads", COMMANDS, ids=[c[1] for c in COMMANDS])
def test_a_command_on_a_root_without_an_agent_makes_nothing(installed, tmp_path, kind, args, name, reads):
    # A mistyped QX_SYSTEM_ROOT: the command says what is at the root and
    # ends with 1, leaving it as it was, so that the next command finds no
    # machine there either (not an empty one).
    prefix, _ = installed
    root = str(tmp_path / "mistyped-root")
    make, cause = ROOTS[kind]
    make(root)
    before = root_state(root)
    r = without_terminal(prefix, root, *args)
    shown = "exit %d\nstdout:\n%s\nstderr:\n%s" % (r.returncode, r.stdout, r.stderr)
    after = root_state(root)
    assert after == before, "%s changed the root %s: %r, was %r\n%s" % (name, root, after, before, shown)
    assert r.returncode == 1, shown
    assert NO_AGENT % (root, cause, (READS if reads else NEEDS) % name) in r.stderr, shown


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
