"""The idle service where a filter refuses futex_waitv (container runtimes
with older default profiles answer EPERM; a filter may also answer at once
with EAGAIN): two installed supervisors side by side, as services with one
client each, idling between check-ins, one under the filter. The one under
the filter costs at most about twice the processor time of the other, and
its log says once that waits take a slower road.

The install step lays out the programs (twice: two machines); the client is
the stand-in product laid into each install folder. All traffic stays on
127.0.0.1."""
import os
import socket
import time

import pytest

import e2e_support as e2e
from e2e_support import wait_until
from test_installed_road import WAIT, Road, installed_machine

pytestmark = pytest.mark.usefixtures("in_test_namespace")
REFUSE_EXEC = os.path.join(e2e.BUILD, "tests", "refuse_exec")
MEASURE_S = 20


def cpu_seconds(pid):
    """User and system time of a process, its ended threads included."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def idle_supervisor(tmp, name, wrapper):
    """An installed supervisor as a service with one client, connected and
    idling; (road, process, notify socket)."""
    tmp = os.path.join(tmp, name)
    prefix = installed_machine(tmp)
    e2e.install_client(prefix, "kelmohost")
    notify = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    notify.bind(os.path.join(tmp, "notify"))
    road = Road(tmp, prefix, prefix, notify=os.path.join(tmp, "notify"), wrap=wrapper)
    r = road.master("configure", "-H", "127.0.0.1", "-P", str(road.ctl.port), "--key", "k")
    assert r.returncode == 0, r.stdout + r.stderr
    e2e.registered(road.ctl)
    road.ctl.queue_for("master", e2e.master_config_step({"kelmohost": 1}))
    p = road.start()
    assert road.answer("master", "master_config") == 200
    road.starts(1)
    # From the next check-in on it only idles.
    road.ctl.idle["master"] = 3600
    before = len(road.ctl.sent_by("master", kind="message"))
    wait_until(lambda: len(road.ctl.sent_by("master", kind="message")) > before, WAIT,
               lambda: "a check-in answered with an hour's idling:\n" + road.log())
    return road, p, notify


@pytest.mark.parametrize("answer", ["EPERM", "EAGAIN"])
def test_idle_service_costs_about_the_same_with_futex_waitv_refused(tmp_path, answer):
    tmp = str(tmp_path)
    runs = []
    try:
        for name, wrapper in (("plain", []), ("refused", [REFUSE_EXEC, "futex_waitv=" + answer])):
            runs.append(idle_supervisor(tmp, name, wrapper))
        time.sleep(3)  # past the first wait slice
        start = [cpu_seconds(p.pid) for _, p, _ in runs]
        time.sleep(MEASURE_S)
        used = [cpu_seconds(p.pid) - s for (_, p, _), s in zip(runs, start)]
        for road, p, _ in runs:
            assert p.poll() is None, road.log()
        plain, refused = used
        # 0.08 s: what a few clock ticks of either run may add.
        assert refused <= 2 * plain + 0.08, (
            "%.2f CPU-s in %d s of idling with futex_waitv answered %s, against %.2f without"
            % (refused, MEASURE_S, answer, plain))
        told = [l for l in runs[1][0].log().splitlines() if "WNQ00276" in l]
        assert len(told) == 1 and "futex_waitv" in told[0], runs[1][0].log()
        assert "WNQ00276" not in runs[0][0].log()
    finally:
        for road, _, notify in runs:
            road.close()
            notify.close()
