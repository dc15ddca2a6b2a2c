"""End to end: the controller's "execute" request runs a command on the
supervisor's controller thread. A command that exits at once but leaves a
process behind that writes without end must neither hold that thread (the
check-ins go on) nor outlive the request, nor cost the command its own exit
code. All traffic stays on 127.0.0.1."""
import os
import re
import signal

import pytest

import e2e_support as e2e
from e2e_support import machine  # noqa: F401 (a fixture)
from e2e_support import alive, wait_until
from qx_schemas import master_proto


pytestmark = pytest.mark.usefixtures("in_test_namespace")


def execute_step(command_line):
    m = master_proto.execute_input(command_line=command_line)
    return {"request": "execute", "payload_hex": m.SerializeToString().hex()}


def checkins(ctl):
    return ctl.sent_by("master", kind="message")


def test_execute_with_a_chatty_left_behind_process_keeps_checking_in(machine, tmp_path):
    m, ctl = machine, machine.ctl
    ctl.idle["master"] = 1
    pid_file = str(tmp_path / "left.pid")
    # "\&": a plain ampersand would start a substitution of the command line.
    line = "/bin/sh -c 'yes \\& echo $! > %s; exit 3'" % pid_file
    e2e.registered(ctl)
    ctl.queue_for("master", execute_step(line))
    a = m.start_master()
    left = None
    try:
        wait_until(lambda: [e for e in ctl.sent_by("master") if e.get("answer", {}).get("request") == "execute"],
                   what="the execute request going out:\n" + m.log(a))
        answer = ctl.wait_response("master", "execute", timeout=30)
        with open(pid_file) as f:
            left = int(f.read())
        # The command exited at once; its left-behind writer was given the
        # linger time, not the request's 400 s time-out, then ended with the
        # command's job: the line tells how long after the exit. What the
        # command wrote was read, and its exit code is its own.
        (held,) = e2e.master_logs(a, r"QEL00213W .*held its output and error output \d+ ms later")
        assert int(re.search(r"(\d+) ms later", held).group(1)) < 400000, held
        out = master_proto.execute_output()
        out.ParseFromString(bytes.fromhex(answer["packet"]["payload_hex"]))
        assert out.exit_code == 3, m.log(a)
        assert out.standard_output.startswith("y\ny\n")
        wait_until(lambda: not alive(left), timeout=5, what="the left-behind writer ended")
        # The supervisor goes on checking in at its idle time.
        before = len(checkins(ctl))
        wait_until(lambda: len(checkins(ctl)) >= before + 2, timeout=10,
                   what="two more check-ins:\n" + m.log(a))
        assert e2e.master_logs(a, r"QMS00022W .*Command '/bin/sh -c .*' executed \(success, status = 0x3\)")
        assert e2e.master_logs(a, r"QEL00213W .*Command '/bin/sh' had exited, but processes it left behind still "
                                  r"held its output and error output")
    finally:
        if left and alive(left):
            os.kill(left, signal.SIGKILL)
