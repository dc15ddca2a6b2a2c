"""Start-up to the first check-in of a provisioned qx-master against one
curl POST with the same client certificate to the same controller path.
Both are timed from process start until the fake controller has read the
request; runs alternate so that all see the same load. Writes the times
(seconds) as JSON: {"curl": [...], "agent": {variant: [...]}}.

    checkin_startup.py --master EXE --ca-dir DIR --work DIR --out FILE
                       [--runs N] [--variant NAME=PATH]... [--detect NAME=PATH]...

Each variant runs the agent with that search path (the container inventory
looks for the docker command line on it): a --variant with host type
standalone ("-t"), a --detect one without a host type, so that the agent
asks the metadata services first, as it does by default. The controller
listens on 127.0.0.1 only: run this in a network namespace of its own,
whose metadata addresses are what the figure is about."""
import argparse
import json
import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "peers"))
import controller as fake  # noqa: E402
import load_support  # noqa: E402  (tests/system, on the path through the fake controller)

HOST_NAME = "controller.qx.invalid"
CONTROLLER_PATH = "/qxharvest/unified/agent/master"


def provisioned_machine(ctl, ca_dir, work):
    """A machine with the installer's provisioning pair and a host pair this
    controller issued, as after the first provisioning."""
    base, shared, root = (os.path.join(work, d) for d in ("base", "shared", "root"))
    for d in (base, shared, root):
        os.makedirs(d, exist_ok=True)
    fake.make_prov_cert(ca_dir, os.path.join(work, "prov"), base)
    crt, key = ctl.issue_identity("ec")
    for name, text in (("host_crt.pem", crt), ("host_key.pem", key)):
        path = os.path.join(shared, name)
        with open(path, "w") as f:
            f.write(text)
        os.chmod(path, 0o600)
    return base, shared, root


def packets_seen(ctl):
    with ctl.lock:
        return len([e for e in ctl.transcript if e.get("kind") == "packet"])


def arrival(ctl, seen, proc, timeout=60):
    """The controller's time of the request after the first seen ones.
    timeout: on an idle machine (a start takes well under a second there,
    a detection that waits for metadata time-outs some seconds), stretched
    by the load."""
    deadline = load_support.Deadline(timeout)
    with ctl.cond:
        while not deadline.passed():
            got = [e for e in ctl.transcript if e.get("kind") == "packet"]
            if len(got) > seen:
                return got[seen]["t"]
            if proc.poll() is not None and proc.returncode != 0:
                raise SystemExit("%s ended with %d before its request" % (proc.args[0], proc.returncode))
            ctl.cond.wait(0.05)
    raise SystemExit("no request from %s within %d s" % (proc.args[0], timeout * deadline.factor))


def time_agent(ctl, master, machine, path, log, detect=False):
    base, shared, root = machine
    seen = packets_seen(ctl)
    args = [master, "--root-dir", base, "--share-dir", shared + ",SOFTWARE\\Vantrel",
            "--base-reg-path", "SOFTWARE\\Vantrel\\unified",
            "-H", "127.0.0.1", "-P", str(ctl.port)] + ([] if detect else ["-t", "standalone"])
    env = dict(os.environ, QX_SYSTEM_ROOT=root, QX_CONSOLE="1", PATH=path)
    env.pop("DOCKER_HOST", None)
    t0 = time.monotonic()
    proc = subprocess.Popen(args, stdout=log, stderr=subprocess.STDOUT, env=env)
    try:
        return arrival(ctl, seen, proc) - t0
    finally:
        proc.kill()
        proc.wait()


def time_curl(ctl, machine, body):
    """curl verifies the controller against the bundle the agent installed."""
    base, shared, _ = machine
    seen = packets_seen(ctl)
    args = ["curl", "-s", "-o", "/dev/null", "--cacert", os.path.join(base, "ca_crt.pem.current"),
            "--cert", os.path.join(shared, "host_crt.pem"), "--key", os.path.join(shared, "host_key.pem"),
            "-H", "Content-Type: application/x-qel-proto", "--data-binary", "@" + body,
            "https://127.0.0.1:%d%s" % (ctl.port, CONTROLLER_PATH)]
    t0 = time.monotonic()
    proc = subprocess.Popen(args)
    took = arrival(ctl, seen, proc) - t0
    proc.wait()
    return took


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--master", required=True)
    ap.add_argument("--ca-dir", required=True)
    ap.add_argument("--work", required=True)
    ap.add_argument("--out", required=True)
    ap.add_argument("--runs", type=int, default=7)
    ap.add_argument("--variant", action="append", default=[], help="NAME=PATH, host type standalone")
    ap.add_argument("--detect", action="append", default=[], help="NAME=PATH, no host type")
    a = ap.parse_args()
    variants = [v.split("=", 1) + [False] for v in a.variant] + [v.split("=", 1) + [True] for v in a.detect]
    variants = variants or [["default", os.environ.get("PATH", ""), False]]
    ctl = fake.Controller(a.ca_dir, os.path.join(a.work, "ctl"), HOST_NAME, idle_timeout=3600).start()
    try:
        machine = provisioned_machine(ctl, a.ca_dir, a.work)
        body = os.path.join(a.work, "checkin.bin")
        with open(body, "wb") as f:
            f.write(fake.make_message("qel_unregistered"))
        times = {"curl": [], "agent": {name: [] for name, _, _ in variants}}
        with open(os.path.join(a.work, "master.log"), "ab") as log:
            # The first start installs the CA bundle and makes the registry,
            # as an installation's first start does: not counted.
            time_agent(ctl, a.master, machine, variants[0][1], log)
            for _ in range(a.runs):
                for name, path, detect in variants:
                    times["agent"][name].append(time_agent(ctl, a.master, machine, path, log, detect))
                times["curl"].append(time_curl(ctl, machine, body))
    finally:
        ctl.stop()
    with open(a.out, "w") as f:
        json.dump(times, f)


if __name__ == "__main__":
    main()
