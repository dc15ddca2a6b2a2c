"""scripts/local-controller and the commands it prints, run as a newcomer
runs them by hand: install, the provisioning pair, configure, a plain run.
The installed agent provisions and checks in with the controller the
script started; after a restart of the script in the same folder it checks
in again with the identity it was issued. Its log file beside the
executable ends at the first check-in unless `--local-log-mb` keeps it."""
import json
import os
import shlex
import shutil
import signal
import subprocess
import load_support  # bounds below: seconds on an idle machine, well above what each step takes there, times the load

import pytest

from e2e_support import wait_until

SRC = os.environ.get("QX_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", ".."))
BUILD = os.environ.get("QX_BUILD_DIR", os.path.join(SRC, "build", "test"))
TEST_CA = os.path.join(BUILD, "testca")
DISABLED = "Local file logging disabled.\n"

pytestmark = pytest.mark.usefixtures("in_test_namespace")


class LocalController:
    """The script in the background; its printed commands as argument lists."""

    def __init__(self, folder, prefix, root):
        # Port 0: the system tests run in parallel, so no fixed port.
        self.proc = subprocess.Popen(
            [os.path.join(SRC, "scripts", "local-controller"), "--dir", str(folder),
             "--port", "0", "--prefix", str(prefix), "--root", str(root)],
            cwd=SRC, env=dict(os.environ, QX_BUILD_DIR=BUILD), stdout=subprocess.PIPE,
            stderr=subprocess.STDOUT, text=True, start_new_session=True)
        self.output, self.commands = [], []
        for line in self.proc.stdout:
            self.output.append(line)
            if line.startswith("    "):
                self.commands.append(shlex.split(line))
                if len(self.commands) == 5:
                    break
        assert len(self.commands) == 5, "".join(self.output)

    def stop(self):
        os.killpg(self.proc.pid, signal.SIGTERM)
        self.proc.wait(timeout=load_support.scaled(60))


def transcript(folder):
    path = folder / "transcript.jsonl"
    if not path.exists():
        return []
    with open(path) as f:
        return [json.loads(line) for line in f if line.endswith("\n")]


def with_env(argv, env):
    """A printed command's leading NAME=VALUE words go to its environment."""
    env = dict(env)
    while argv and "=" in argv[0] and not argv[0].startswith("-"):
        name, value = argv[0].split("=", 1)
        env[name] = value
        argv = argv[1:]
    return argv, env


def run(argv, env):
    argv, env = with_env(argv, env)
    r = subprocess.run(argv, env=env, cwd=SRC, capture_output=True, text=True, timeout=load_support.scaled(120))
    assert r.returncode == 0, "%s\n%s%s" % (argv, r.stdout, r.stderr)


def start_agent(commands, env, prefix, folder, checkins_before):
    """Runs the printed configure line and then the agent, until the
    controller has seen one more check-in than before."""
    run(commands[3], env)
    argv, env = with_env(commands[4], env)
    agent = subprocess.Popen(argv, env=env, cwd=SRC, stdout=subprocess.DEVNULL,
                             stderr=subprocess.DEVNULL)
    checkins = lambda: [e for e in transcript(folder)
                        if e["kind"] == "packet" and not e.get("refused")]
    try:
        wait_until(lambda: len(checkins()) > checkins_before, timeout=120, what="a check-in")
    except AssertionError:
        agent.kill()
        agent.wait()
        log = (prefix / "master.log").read_text()
        pytest.fail("no check-in; transcript %s\nlog:\n%s" % (transcript(folder), log[-3000:]))
    return agent


def test_printed_commands_install_provision_and_check_in(tmp_path):
    folder, prefix = tmp_path / "local", tmp_path / "opt" / "qx"
    # The folder's CA is the test CA: the agent built with it stands in for
    # the build line below, which the test build cannot rerun.
    os.makedirs(folder / "ca")
    for name in ("ca_crt.pem", "ca_key.pem"):
        shutil.copy(os.path.join(TEST_CA, name), folder / "ca" / name)
    # The system root comes from the printed commands alone.
    env = {k: v for k, v in os.environ.items() if k != "QX_SYSTEM_ROOT"}
    env.update(QX_SYSTEMD_UNIT_DIR=str(tmp_path / "units"), QX_CONSOLE="1")
    root = tmp_path / "root"

    ctl = LocalController(folder, prefix, root)
    agent = None
    try:
        build, install, copy, configure, start = ctl.commands
        assert build[0] == "scripts/build" and build[-2] == "-DQX_CA_BUNDLE=%s/ca/ca_crt.pem" % folder
        # The name its certificate carries is the one the agent checks.
        assert build[-1] == "-DQX_CONTROLLER_HOST=controller.qx.invalid"
        machine = "QX_SYSTEM_ROOT=%s" % root
        assert install[:4] == [machine, "cmake", "--install", "build/release"]
        assert install[4:] == ["--prefix", str(prefix)]
        # The printed configure line names a host type, so that a by-hand run
        # on a newcomer's own machine asks no cloud metadata address.
        assert configure[:3] == [machine, str(prefix / "qx-master"), "configure"] and "-t" in configure
        assert start == [machine, str(prefix / "qx-master")]
        run(install[:3] + [BUILD] + install[4:], env)
        shutil.copy(os.path.join(BUILD, "master", "qx-master-testca"), prefix / "qx-master")
        run(copy, env)
        agent = start_agent(ctl.commands, env, prefix, folder, 0)
        provisions = [e for e in transcript(folder) if e["kind"] == "provision"]
        assert len(provisions) == 1
        # By default the log file ends at the first successful check-in.
        log = prefix / "master.log"
        wait_until(lambda: log.read_text().endswith(DISABLED), timeout=120, what="the log's end")
    finally:
        if agent:
            agent.kill()
            agent.wait()
        ctl.stop()

    # The script again in the same folder: same CA, and the agent's issued
    # identity is still known, so it checks in without provisioning again.
    # --local-log-mb keeps its log file going past the check-in: without a
    # console the level is debug, so the file shows the idle state that
    # follows the controller's answer.
    ctl = LocalController(folder, prefix, root)
    agent = None
    try:
        ctl.commands[3] += ["--local-log-mb", "10"]
        before = len([e for e in transcript(folder) if e["kind"] == "packet"])
        agent = start_agent(ctl.commands, dict(env, QX_CONSOLE="0"), prefix, folder, before)
        assert len([e for e in transcript(folder) if e["kind"] == "provision"]) == 1
        log = prefix / "master.log"
        wait_until(lambda: "[STATE] QEL_IDLE" in log.read_text(), timeout=120, what="the idle state")
        assert DISABLED not in log.read_text()
    finally:
        if agent:
            agent.kill()
            agent.wait()
        ctl.stop()
