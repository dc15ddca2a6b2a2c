"""An executable download by qx-updater without a console (debug level, the
service default) against `curl -o` of the same file from the same fake
controller. Each time runs, as the server sees it, from the receipt of the
client's GET of the file to the client's close of that connection (the
updater closes it once the body is in its temporary file, before the
rename); beside it the client's processor time over the same span, and the
time of the whole client process (start-up, for the updater also its
check-in, the rename and its answer). Runs alternate so that all see the
same load. Writes the figures (seconds) as JSON: {"wall": {client: [...]},
"cpu": {...}, "process": {...}}, where the clients are "curl" and each
updater's name.

    download_updater.py --updater [NAME=]EXE... --ca-dir DIR --work DIR
                        --out FILE [--mib N] [--runs N]

The controller listens on 127.0.0.1 only: run this in a network namespace
of its own."""
import argparse
import json
import os
import shutil
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "peers"))
import update_server  # noqa: E402
from qx_schemas import updater_proto  # noqa: E402
from procstat import process_cpu_seconds  # noqa: E402

HOST_NAME = "controller.qx.invalid"
FILE_PATH = "/updates/kelmo/Windows-i386/qx-kelmohost.exe-9.9.9"
CLIENT_TIMEOUT = 600  # a 1 GiB download; the fake controller stretches it by the load


class Controller(update_server.UpdateController):
    """Also notes the start of the GET of the file and the client's close of
    that connection, with the processor time of client_pid at both."""

    client_pid = None

    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        base = self.httpd.RequestHandlerClass

        class Handler(base):
            fetched = False

            def do_GET(self):
                if self.path == FILE_PATH:
                    self.fetched = True
                    self.ctl.record({"kind": "start", "cpu": process_cpu_seconds(self.ctl.client_pid)})
                super().do_GET()

            def finish(self):
                super().finish()
                if self.fetched:
                    self.ctl.record({"kind": "closed", "cpu": process_cpu_seconds(self.ctl.client_pid)})

        self.httpd.RequestHandlerClass = Handler

    def fetch(self, args, env=None):
        """Runs one client; its seconds and processor seconds of the GET, and
        the seconds of the whole process."""
        self.transcript.clear()
        t0 = time.monotonic()
        p = subprocess.Popen(args, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.client_pid = p.pid
        # Left unreaped until the server has read its processor time.
        done = self.wait_for(lambda e: e.get("kind") == "closed", CLIENT_TIMEOUT)
        if done is None:
            p.kill()
        os.waitid(os.P_PID, p.pid, os.WEXITED | os.WNOWAIT)
        whole = time.monotonic() - t0
        self.wait_for(lambda e: e.get("kind") == "closed", 10)  # the close after the exit: at once when idle
        if p.wait() != 0 or done is None:
            raise SystemExit("%s did not fetch the file" % os.path.basename(args[0]))
        got = [e for e in self.transcript if e.get("kind") == "start"]
        if len(got) != 1:
            raise SystemExit("%d GETs of the file" % len(got))
        return done["t"] - got[0]["t"], done["cpu"] - got[0]["cpu"], whole


def update_step():
    m = updater_proto.update_agent_input(name="kelmohost", version="9.9.9")
    return {"request": "update_agent", "payload_hex": m.SerializeToString().hex()}


def updater_fetch(ctl, exe, ca, work, size):
    """One updater run with a machine of its own; its host pair is returned
    for curl."""
    shutil.rmtree(work, ignore_errors=True)
    base, shared, root = (os.path.join(work, d) for d in ("base", "shared", "root"))
    os.makedirs(base)
    ctl.issue_host_identity(shared)
    shutil.copy(ca, os.path.join(base, "ca_crt.pem"))
    ctl.queue(update_step(), {"message": "qel_shutdown"})
    env = dict(os.environ, QX_SYSTEM_ROOT=root, QX_CONSOLE="0")
    args = [exe, "-i", "0unified", "--root-dir", base, "--share-dir", shared + ",SOFTWARE\\Vantrel",
            "--base-reg-path", "SOFTWARE\\Vantrel\\unified", "-H", "127.0.0.1",
            "-P", str(ctl.port), "-t", "standalone"]
    took = ctl.fetch(args, env)
    answers = [e for e in ctl.transcript if e.get("kind") == "response"]
    dest = os.path.join(base, "qx-kelmohost.exe.updated")
    if [a["status"] for a in answers] != [200] or os.path.getsize(dest) != size:
        raise SystemExit("the updater's download did not complete")
    return took, shared


def curl_fetch(ctl, ca, shared, work, size):
    out = os.path.join(work, "curl.out")
    took = ctl.fetch(["curl", "-sS", "--fail", "-o", out, "--cacert", ca,
                      "--cert", os.path.join(shared, "host_crt.pem"),
                      "--key", os.path.join(shared, "host_key.pem"),
                      "--resolve", "%s:%d:127.0.0.1" % (HOST_NAME, ctl.port),
                      "https://%s:%d%s" % (HOST_NAME, ctl.port, FILE_PATH)])
    if os.path.getsize(out) != size:
        raise SystemExit("curl's download did not complete")
    os.remove(out)
    return took


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--updater", action="append", required=True, help="[NAME=]EXE")
    ap.add_argument("--ca-dir", required=True)
    ap.add_argument("--work", required=True)
    ap.add_argument("--out", required=True)
    ap.add_argument("--mib", type=int, default=1024)
    ap.add_argument("--runs", type=int, default=3)
    a = ap.parse_args()
    updaters = [u.split("=", 1) if "=" in u else ["updater", u] for u in a.updater]
    ca = os.path.join(a.ca_dir, "ca_crt.pem")
    ctl = Controller(a.ca_dir, os.path.join(a.work, "ctl"), HOST_NAME, idle_timeout=3600).start()
    figures = {"wall": {}, "cpu": {}, "process": {}}

    def note(name, took):
        for kind, value in zip(("wall", "cpu", "process"), took):
            figures[kind].setdefault(name, []).append(value)

    try:
        ctl.files[FILE_PATH] = os.urandom(1 << 20) * a.mib
        size = a.mib << 20
        run = os.path.join(a.work, "run")
        for _ in range(a.runs):
            for name, exe in updaters:
                took, shared = updater_fetch(ctl, exe, ca, run, size)
                note(name, took)
            note("curl", curl_fetch(ctl, ca, shared, run, size))
    finally:
        ctl.stop()
        shutil.rmtree(os.path.join(a.work, "run"), ignore_errors=True)
    with open(a.out, "w") as f:
        json.dump(figures, f)


if __name__ == "__main__":
    main()
