"""A provisioned qx-master (host type standalone) against the fake
controller: how fast it answers a flood of no-op requests ("qel_initialize"),
beside a client that does nothing with the same requests (the controller's
own rate, same client certificate, same path, one connection), and how
often its threads wake while it idles between check-ins (voluntary context
switches of all its threads, per 3 s waiting slice). Writes one JSON
object per run to a list:
  {"requests": N, "agent_s", "agent_cpu_s", "controller_cpu_s", "noop_s",
   "flood_wakeups", "idle_wakeups", "idle_slices"}
The flood's time beside the processor time of both ends during it, and the
agent's wake-ups per request (one: the wait for the controller's next
packet), tell whether anything but work (a wait, a sleep) sets its pace.

    supervisor_flood.py --master EXE --ca-dir DIR --work DIR --out FILE
                        [--runs N] [--requests N] [--idle-seconds S]

The controller listens on 127.0.0.1 only: run this in a network namespace
of its own."""
import argparse
import http.client
import json
import os
import ssl
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from checkin_startup import CONTROLLER_PATH, HOST_NAME, fake, provisioned_machine  # noqa: E402
from procstat import cpu_seconds, process_cpu_seconds  # noqa: E402
import load_support  # noqa: E402  (tests/system, on the path through the fake controller)

SLICE_S = 3.0


def voluntary_switches(pid):
    total = 0
    for tid in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/status" % (pid, tid)) as f:
                for line in f:
                    if line.startswith("voluntary_ctxt_switches:"):
                        total += int(line.split()[1])
        except FileNotFoundError:
            pass  # a thread that ended meanwhile
    return total


def thread_cpu(stat_path):
    try:
        return cpu_seconds(stat_path)
    except FileNotFoundError:
        return 0.0  # a thread that ended meanwhile


def controller_cpu():
    """Processor time of this process's threads but the main one: the
    controller's server threads."""
    main = threading.main_thread().native_id
    return sum(thread_cpu("/proc/self/task/%s/stat" % t) for t in os.listdir("/proc/self/task")
               if int(t) != main)


def posts(ctl):
    return [e["t"] for e in ctl.transcript if e.get("kind") == "packet"]


def wait_posts(ctl, n, failure):
    """Waits until the controller path has had n posts, reading each new
    transcript entry once (the server records under the same lock)."""
    # 120 s, stretched by the load: the longest gap between posts here is
    # one check-in after a 3 s idle, or a flood's answers (seconds when idle).
    deadline = load_support.Deadline(120)
    seen = count = 0
    with ctl.cond:
        while True:
            for e in ctl.transcript[seen:]:
                count += e.get("kind") == "packet"
            seen = len(ctl.transcript)
            if count >= n:
                return
            if deadline.passed():
                raise SystemExit("supervisor_flood: " + failure)
            ctl.cond.wait(deadline.slice())


def run_agent(ctl, master, machine, requests, idle_s, log):
    """The flood, then the long idle. Posts: the check-in (answered with a
    3 s idle), then after one slice the check-in that gets the first flood
    request, and one answer per request."""
    base, shared, root = machine
    first = len(posts(ctl)) + 1
    ctl.queue({"message": "qel_idle", "timeout": 3}, *([{"request": "qel_initialize"}] * requests),
              {"message": "qel_idle", "timeout": 3600})
    args = [master, "--root-dir", base, "--share-dir", shared + ",SOFTWARE\\Vantrel",
            "--base-reg-path", "SOFTWARE\\Vantrel\\unified",
            "-H", "127.0.0.1", "-P", str(ctl.port), "-t", "standalone", "-l", "i"]
    env = dict(os.environ, QX_SYSTEM_ROOT=root, QX_CONSOLE="1")
    agent = subprocess.Popen(args, stdout=log, stderr=subprocess.STDOUT, env=env)
    try:
        wait_posts(ctl, first + 1, "the agent did not check in")
        cpu0, ctl0, woken0 = process_cpu_seconds(agent.pid), controller_cpu(), voluntary_switches(agent.pid)
        wait_posts(ctl, first + requests + 1, "the agent did not answer the flood")
        cpu, ctl_cpu = process_cpu_seconds(agent.pid) - cpu0, controller_cpu() - ctl0
        seen = posts(ctl)
        result = {"agent_s": seen[first + requests] - seen[first], "agent_cpu_s": cpu,
                  "controller_cpu_s": ctl_cpu, "flood_wakeups": voluntary_switches(agent.pid) - woken0}
        time.sleep(1.0)  # into the long idle
        s0, w0 = voluntary_switches(agent.pid), time.monotonic()
        time.sleep(idle_s)
        result["idle_wakeups"] = voluntary_switches(agent.pid) - s0
        result["idle_slices"] = (time.monotonic() - w0) / SLICE_S
        return result
    finally:
        agent.kill()
        agent.wait()


def run_noop_client(ctl, ca_dir, machine, requests):
    """As many round trips as the agent's flood, from a client that answers
    nothing: requests + 1 posts over one connection."""
    _, shared, _ = machine
    ctx = ssl.create_default_context(cafile=os.path.join(ca_dir, "ca_crt.pem"))
    ctx.check_hostname = False
    ctx.load_cert_chain(os.path.join(shared, "host_crt.pem"), os.path.join(shared, "host_key.pem"))
    ctl.queue(*([{"request": "qel_initialize"}] * (requests + 1)))
    body = fake.make_message("qel_ready")
    conn = http.client.HTTPSConnection("127.0.0.1", ctl.port, context=ctx)
    times = []
    for _ in range(requests + 1):
        conn.request("POST", CONTROLLER_PATH, body, {"Content-Type": "application/x-qel-proto"})
        conn.getresponse().read()
        times.append(time.monotonic())
    conn.close()
    return times[-1] - times[0]


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--master", required=True)
    ap.add_argument("--ca-dir", required=True)
    ap.add_argument("--work", required=True)
    ap.add_argument("--out", required=True)
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--requests", type=int, default=2000)
    ap.add_argument("--idle-seconds", type=float, default=12.0)
    a = ap.parse_args()
    results = []
    ctl = fake.Controller(a.ca_dir, os.path.join(a.work, "ctl"), HOST_NAME, idle_timeout=3600).start()
    try:
        machine = provisioned_machine(ctl, a.ca_dir, a.work)
        with open(os.path.join(a.work, "master.log"), "ab") as log:
            for _ in range(a.runs):
                r = run_agent(ctl, a.master, machine, a.requests, a.idle_seconds, log)
                r["noop_s"] = run_noop_client(ctl, a.ca_dir, machine, a.requests)
                r["requests"] = a.requests
                results.append(r)
    finally:
        ctl.stop()
    with open(a.out, "w") as f:
        json.dump(results, f)


if __name__ == "__main__":
    main()
