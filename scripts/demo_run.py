"""The part of scripts/demo that runs inside its network namespace: starts
the fake controller, installs the build into a scratch prefix and system
root, configures the installed qx-master for the controller and runs it as a
console run, then prints what the controller saw.

Usage: demo_run.py SOURCE BUILD CA_DIR SECONDS NAMESPACE CONTROLLER_NAME
(CONTROLLER_NAME: the build's QX_CONTROLLER_HOST, which the controller's
certificate names)
"""
import json
import os
import shutil
import signal
import subprocess
import sys
import time

top, build, ca, secs, ns = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4]), sys.argv[5]
name = sys.argv[6]
sys.path.insert(0, os.path.join(top, "tests", "peers"))
import controller as fake  # noqa: E402

machine = os.path.join(build, "machine")
prefix, root = os.path.join(machine, "opt", "qx"), os.path.join(machine, "root")
measure = int(os.environ.get("QX_DEMO_MEASURE", "0"))

# The controller's script: provisioning is answered by default; then one
# request, a short idle, a second request and a long idle.
SCRIPT = [
    {"request": "qel_register", "payload_hex":
     "0a2431313131313131312d323232322d333333332d343434342d353535353535353535353535"},
    {"message": "qel_idle", "timeout": 3},
    {"request": "qel_initialize"},
    {"message": "qel_idle", "timeout": 3600},
]


def say(text):
    print("demo: " + text, flush=True)


def run(argv, env):
    """Runs one set-up command, showing it and its output; stops on failure."""
    print("  $ " + " ".join(argv), flush=True)
    r = subprocess.run(argv, env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    for line in r.stdout.splitlines():
        print("    " + line, flush=True)
    if r.returncode != 0:
        say("that failed (exit %d)" % r.returncode)
        sys.exit(1)


def install(env):
    """The install step into the scratch prefix and root, then the client
    product's part: the provisioning certificate pair in the base folder."""
    say("installing into %s, system root %s (QX_SYSTEM_ROOT) ..." % (prefix, root))
    run(["cmake", "--install", build, "--prefix", prefix], env)
    fake.make_prov_cert(ca, os.path.join(machine, "certs"), prefix)
    say("provisioning certificate (prov_crt.pem, prov_key.pem) put in %s" % prefix)


def idle_figures(pid, seconds):
    def ticks():
        with open("/proc/%d/stat" % pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return int(fields[11]) + int(fields[12])  # utime + stime
    hz = os.sysconf("SC_CLK_TCK")
    t0, w0 = ticks(), time.monotonic()
    time.sleep(seconds)
    t1, w1 = ticks(), time.monotonic()
    with open("/proc/%d/status" % pid) as f:
        rss = [line.split()[1] for line in f if line.startswith("VmRSS:")][0]
    # Anonymous memory (heap, stacks) is what the agent itself holds; the
    # rest of the resident set is library text mapped from files.
    with open("/proc/%d/smaps_rollup" % pid) as f:
        rollup = dict((line.split()[0].rstrip(":"), line.split()[1])
                      for line in f if line.split()[0].endswith(":"))
    anon = int(rollup.get("Anonymous", 0))
    print("idle between check-ins: resident memory %s kB (anonymous %d kB), CPU %.3f%% over %.0f s"
          % (rss, anon, 100.0 * (t1 - t0) / hz / (w1 - w0), w1 - w0), flush=True)


def print_transcript(ctl):
    print("\n--- what the controller saw")
    for e in ctl.transcript:
        if e["kind"] == "provision":
            print("provision  %s  document=%s" % (e["path"], json.dumps(e["document"])))
        elif e["kind"] == "packet":
            p = e.get("packet", {})
            what = p.get("kind", "?") + " " + (p.get("name") or "")
            if p.get("kind") == "response":
                what += " status=%s" % p.get("status")
            print("packet     %-40s answered with %s" % (what, json.dumps(e["answer"])[:60]))


def main():
    env = dict(os.environ, QX_SYSTEM_ROOT=root, QX_SYSTEMD_UNIT_DIR=os.path.join(machine, "units"),
               QX_CONSOLE="1")
    shutil.rmtree(machine, ignore_errors=True)
    say("everything below runs in the network namespace %s (loopback only)" % ns)
    ctl = fake.Controller(ca, os.path.join(machine, "controller"), name)
    ctl.queue(*SCRIPT)
    ctl.start()
    say("fake controller on 127.0.0.1:%d, its certificate for %s signed by the demo CA"
        % (ctl.port, name))
    install(env)
    master = os.path.join(prefix, "qx-master")
    say("pointing the agent at the controller ...")
    run([master, "configure", "-H", "127.0.0.1", "-P", str(ctl.port), "--key", "demo-key",
         "-t", "standalone"], env)
    say("running %s for %d s (Ctrl-C stops it sooner); its log is %s"
        % (master, secs + measure, os.path.join(prefix, "master.log")))
    say("no service manager started it, so it says so (QMS00501E, 1063) and runs in the console")
    agent = subprocess.Popen([master], env=env, stderr=subprocess.STDOUT)
    try:
        if measure:
            print("agent started; measuring in %d s, for %d s ..." % (secs, measure),
                  file=sys.stderr, flush=True)
        time.sleep(secs)
        if measure:
            idle_figures(agent.pid, measure)
    except KeyboardInterrupt:
        pass
    if agent.poll() is None:
        agent.send_signal(signal.SIGINT)
    try:
        agent.wait(timeout=10)
    except subprocess.TimeoutExpired:
        agent.kill()
        agent.wait()
    ctl.stop()
    print_transcript(ctl)
    print("\n--- left for a look (until the next run)")
    print("the agent's log:  %s" % os.path.join(prefix, "master.log"))
    print("its registry:     QX_SYSTEM_ROOT=%s %s query 'SOFTWARE\\Vantrel' /s"
          % (root, os.path.join(prefix, "qx-reg")))


if __name__ == "__main__":
    main()
