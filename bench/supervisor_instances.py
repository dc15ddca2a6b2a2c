"""qx-master at its instance bound, beside the same with few instances: a
provisioned supervisor, run with no host type (its namespace has no
link-local address, so detection gives standalone at once), gets a
"master_config" for N instances of a small client that never ends on its
shutdown event. Per run it measures how long the N starts take (from the
check-in that received the configuration to the last client's start), how often the supervisor's
threads wake per 3 s waiting slice while they idle (voluntary context
switches) and its processor time over that idle; then one stop wait (a
"master_config" one instance smaller: from the check-in that received it
to the next request), a "master_config" that lowers the N-1 left to 1 (the
same), and, once N run again, how long its shutdown takes to stop them all
(from its first "Stop instance" line to its exit). Writes one JSON object
per run to a list:
  {"instances": N, "pidfd": "plain", "start_s", "idle_wakeups",
   "idle_slices", "idle_cpu_s", "idle_s", "one_stop_s", "lower_s", "stop_s"}
With --refuse EXE (the tests' refuse_exec) each count runs twice, the
second time with pidfd_open refused (EPERM) for the supervisor and all it
starts ("pidfd": "refused"), side by side. With --idle-only a run ends
after the idle (no stop waits measured).

    supervisor_instances.py --master EXE --client EXE --ca-dir DIR --work DIR
                            --out FILE [--runs N] [--counts 16,256]
                            [--idle-seconds S] [--refuse EXE] [--idle-only]

The controller listens on 127.0.0.1 only: run this in a network namespace
of its own."""
import argparse
import json
import os
import shutil
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from checkin_startup import HOST_NAME, fake, provisioned_machine  # noqa: E402
from procstat import threads_run_seconds  # noqa: E402
from supervisor_flood import SLICE_S, voluntary_switches, wait_posts, posts  # noqa: E402
from qx_schemas import master_proto  # noqa: E402
import load_support  # noqa: E402  (tests/system, on the path through the fake controller)

PROGRAM = "vadi"


def master_config(count):
    c = master_proto.config_input(config_version="1")
    c.client.add(name=PROGRAM, instance_count=count)
    return {"request": "master_config", "payload_hex": c.SerializeToString().hex()}


def lines(path):
    try:
        with open(path) as f:
            return f.read().splitlines()
    except FileNotFoundError:
        return []


def wait_for(pred, timeout, failure, agent):
    """The time pred first held: within timeout seconds on an idle machine,
    stretched by the load, and while the agent runs (once it has exited,
    pred never comes to hold)."""
    deadline = load_support.Deadline(timeout)
    while not deadline.passed() and agent.poll() is None:
        if pred():
            return time.monotonic()
        time.sleep(0.01)
    if pred():
        return time.monotonic()
    raise SystemExit("supervisor_instances: %s (%s)" % (
        failure, "the supervisor exited with %d" % agent.returncode if agent.poll() is not None else "time-out"))


def run(ctl, a, count, work, refused=False):
    machine = provisioned_machine(ctl, a.ca_dir, work)
    base, shared, root = machine
    shutil.copy(a.client, os.path.join(base, "qx-%s.exe" % PROGRAM))
    with open(os.path.join(base, PROGRAM + ".mode"), "w") as f:
        f.write("ignore")
    idle_total = int(a.idle_seconds + 2 * SLICE_S + 1)
    first = len(posts(ctl)) + 1
    ctl.queue(master_config(count), {"message": "qel_idle", "timeout": idle_total})
    args = [a.master, "--root-dir", base, "--share-dir", shared + ",SOFTWARE\\Vantrel",
            "--base-reg-path", "SOFTWARE\\Vantrel\\unified",
            "-H", "127.0.0.1", "-P", str(ctl.port), "-l", "i"]
    if refused:
        args = [a.refuse, "pidfd_open=EPERM"] + args
    env = dict(os.environ, QX_SYSTEM_ROOT=root, QX_CONSOLE="1")
    log_path = os.path.join(work, "master.log")
    with open(log_path, "wb") as log:
        agent = subprocess.Popen(args, stdout=log, stderr=subprocess.STDOUT, env=env)
        try:
            wait_posts(ctl, first, "the agent did not check in")
            t_config = posts(ctl)[first - 1]
            starts = os.path.join(base, PROGRAM + ".log")
            # 600 s: far beyond what 256 starts take on an idle machine.
            t_started = wait_for(lambda: len(lines(starts)) >= count, 600, "the clients did not start", agent)
            result = {"instances": count, "pidfd": "refused" if refused else "plain",
                      "start_s": t_started - t_config}
            wait_posts(ctl, first + 1, "no answer to master_config")
            time.sleep(1.0)  # into the idle
            s0, c0, w0 = voluntary_switches(agent.pid), threads_run_seconds(agent.pid), time.monotonic()
            time.sleep(a.idle_seconds)
            result["idle_wakeups"] = voluntary_switches(agent.pid) - s0
            result["idle_cpu_s"] = threads_run_seconds(agent.pid) - c0
            result["idle_s"] = time.monotonic() - w0
            result["idle_slices"] = result["idle_s"] / SLICE_S
            if a.idle_only:
                return result
            # After the idle: one smaller, down to 1, back to N; a short
            # idle while the N start again; then the shutdown.
            restart_idle = int(3 * result["start_s"]) + 3
            ctl.queue(master_config(count - 1), master_config(1), master_config(count),
                      {"message": "qel_idle", "timeout": restart_idle}, {"message": "qel_shutdown"})
            wait_posts(ctl, first + 5, "no answer to the smaller master_config")
            t = posts(ctl)[first - 1:]
            result["one_stop_s"] = t[3] - t[2]
            result["lower_s"] = t[4] - t[3]
            wait_for(lambda: len(lines(starts)) >= 2 * count - 1, 600, "the clients did not start again", agent)
            # The shutdown's first "Stop instance" line follows the count-1
            # of the smaller configurations. It comes after the idle the
            # agent was given for the restart, at the check-in that then
            # fetches the shutdown: that idle, and 120 s for the check-in.
            t_stop = wait_for(lambda: sum("QMS00316" in l for l in lines(log_path)) >= count,
                              restart_idle + 120, "no stop", agent)
            agent.wait(timeout=load_support.scaled(600))  # the shutdown's stop waits, as for the starts
            result["stop_s"] = time.monotonic() - t_stop
            return result
        finally:
            if agent.poll() is None:
                agent.kill()
            agent.wait()
            for line in lines(starts):
                try:
                    os.kill(int(line.split()[1]), 9)
                except (ProcessLookupError, IndexError, ValueError):
                    pass


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--master", required=True)
    ap.add_argument("--client", required=True)
    ap.add_argument("--ca-dir", required=True)
    ap.add_argument("--work", required=True)
    ap.add_argument("--out", required=True)
    ap.add_argument("--runs", type=int, default=2)
    ap.add_argument("--counts", default="16,256")
    ap.add_argument("--idle-seconds", type=float, default=12.0)
    ap.add_argument("--refuse")
    ap.add_argument("--idle-only", action="store_true")
    a = ap.parse_args()
    results = []
    ctl = fake.Controller(a.ca_dir, os.path.join(a.work, "ctl"), HOST_NAME, idle_timeout=3600).start()
    try:
        for i in range(a.runs):
            for count in (int(c) for c in a.counts.split(",")):
                for refused in (False, True) if a.refuse else (False,):
                    work = os.path.join(a.work, "run-%d-%d-%s" % (i, count, "refused" if refused else "plain"))
                    os.makedirs(work)
                    results.append(run(ctl, a, count, work, refused))
    finally:
        ctl.stop()
    with open(a.out, "w") as f:
        json.dump(results, f)


if __name__ == "__main__":
    main()
