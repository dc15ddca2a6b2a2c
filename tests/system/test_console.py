"""Whether a program has a console window is decided as Windows would: a
process started outside the service manager has one, with or without a
controlling terminal and also when all three standard streams are
redirected (a command run over ssh, by a script or in a pipe); one started
by the service manager has none. With a console, the reason a command fails
reaches standard error; without one it goes only to the log file beside the
executable."""
import fcntl
import os
import signal
import shutil
import subprocess
import load_support  # bounds below: seconds on an idle machine, well above what each step takes there, times the load
import termios

import pytest


SRC = os.environ.get("QX_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", ".."))
BUILD = os.environ.get("QX_BUILD_DIR", os.path.join(SRC, "build", "test"))
REASON = "Could not determine the base path"


def run_print_config(tmp_path, terminal, extra_env):
    """qx-master print-config, stdin, stdout and stderr all redirected to
    files, in a session of its own with or without a controlling terminal."""
    exe = tmp_path / "bin" / "qx-master"
    exe.parent.mkdir()
    shutil.copy(os.path.join(BUILD, "master", "qx-master"), exe)
    env = {k: v for k, v in os.environ.items() if k not in ("QX_CONSOLE", "NOTIFY_SOCKET")}
    env.update(QX_SYSTEM_ROOT=str(tmp_path / "root"), **extra_env)
    # A machine without the agent installed on it: its registry holds
    # another key only.
    made = subprocess.run([os.path.join(BUILD, "platform", "qx-reg"), "add", "SOFTWARE\\Other", "/f"], env=env,
                          capture_output=True, text=True, timeout=load_support.scaled(60))
    assert made.returncode == 0, made.stderr
    master, slave = os.openpty()
    tty = os.ttyname(slave)

    def take_terminal():
        if terminal:
            fd = os.open(tty, os.O_RDWR)
            fcntl.ioctl(fd, termios.TIOCSCTTY, 0)
            os.close(fd)

    out, err = tmp_path / "out.txt", tmp_path / "err.txt"
    try:
        with open(os.devnull) as i, open(out, "w") as o, open(err, "w") as e:
            rc = subprocess.run([str(exe), "print-config"], stdin=i, stdout=o, stderr=e, env=env,
                                start_new_session=True, preexec_fn=take_terminal, timeout=load_support.scaled(60)).returncode
    finally:
        os.close(master)
        os.close(slave)
    log = exe.parent / "master.log"
    return rc, out.read_text() + err.read_text(), log.read_text() if log.exists() else ""


# (controlling terminal, environment, reason shown on the redirected streams)
CASES = [
    (True, {}, True),
    (False, {}, True),
    (True, {"NOTIFY_SOCKET": "/run/qx-test-none"}, False),
    (False, {"NOTIFY_SOCKET": "/run/qx-test-none"}, False),
    (False, {"QX_CONSOLE": "1"}, True),
    (True, {"QX_CONSOLE": "0"}, False),
]


@pytest.mark.parametrize("terminal,env,shown", CASES)
def test_console_follows_controlling_terminal(tmp_path, terminal, env, shown):
    rc, streams, log = run_print_config(tmp_path, terminal, env)
    assert rc == 1
    assert (REASON in streams) == shown, streams
    assert REASON in log


@pytest.mark.usefixtures("in_test_namespace")
def test_a_hangup_of_the_terminal_ends_a_console_run(tmp_path):
    """A supervisor run from a terminal that hangs up ends as at Ctrl-C,
    with what it started; only a service ignores SIGHUP."""
    import e2e_support as e2e
    import test_master_controller as tmc
    ctl = tmc.fake.Controller(tmc.CA_DIR, str(tmp_path / "ctl"), tmc.HOST_NAME, idle_timeout=3600).start()
    master, slave = os.openpty()
    tty = os.ttyname(slave)

    def take_terminal():
        fd = os.open(tty, os.O_RDWR)
        fcntl.ioctl(fd, termios.TIOCSCTTY, 0)
        os.dup2(fd, 0)
        os.close(fd)

    base, shared = tmp_path / "base", tmp_path / "shared"
    base.mkdir()
    shared.mkdir()
    tmc.fake.make_prov_cert(tmc.CA_DIR, str(tmp_path / "prov"), str(base))
    env = {k: v for k, v in os.environ.items() if k not in ("QX_CONSOLE", "NOTIFY_SOCKET")}
    env.update(QX_SYSTEM_ROOT=str(tmp_path / "root"), QX_TEST_WAIT_CAP="1")
    args = [tmc.MASTER, "--root-dir", str(base), "--share-dir", str(shared) + ",SOFTWARE\\Vantrel",
            "--base-reg-path", "SOFTWARE\\Vantrel\\unified", "-H", "127.0.0.1", "-P", str(ctl.port),
            "--key", "k"]
    with open(tmp_path / "out.txt", "w") as out:
        proc = subprocess.Popen(args, stdout=out, stderr=subprocess.STDOUT, env=env, start_new_session=True,
                                preexec_fn=take_terminal)
    os.close(slave)
    try:
        ctl.wait_for(lambda e: e.get("kind") == "packet", timeout=60)
        child = lambda f: f is not None and f[0] != "Z" and int(f[1]) == proc.pid
        started = [p for p in map(int, filter(str.isdigit, os.listdir("/proc"))) if child(e2e.stat_fields(p))]
        os.close(master)  # the terminal hangs up: SIGHUP to its controlling process
        master = None
        assert proc.wait(timeout=60) == -signal.SIGHUP, (tmp_path / "out.txt").read_text()[-2000:]
        e2e.wait_until(lambda: not [p for p in started if e2e.alive(p)], 30, "what it started to end")
    finally:
        if master is not None:
            os.close(master)
        if proc.poll() is None:
            proc.kill()
            proc.wait()
        ctl.stop()
