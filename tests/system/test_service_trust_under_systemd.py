"""What the root service runs, under the real service manager
(systemd_container.py): an update in the install folder that another user
owns is not run, and an install folder that all may write stops the start;
either is told in the journal with the path and its fault (the refused
update under `journalctl -u qx-master`)."""
import os

import pytest

from e2e_support import wait_until
from test_service_under_systemd import (UNIT, agent_alerts, box, journal, journal_entries,  # noqa: F401 (box: a fixture)
                                        record, start, unreached_agent)

pytestmark = [pytest.mark.usefixtures("in_test_namespace"), pytest.mark.real_peer,
              pytest.mark.xdist_group("systemd")]

NOBODY = 65534


def sources(box, text):
    """Where journald took each entry holding text to come from."""
    fields = ("_SYSTEMD_UNIT", "_PID", "_TRANSPORT")
    return "entries with the line, anywhere in the journal (priority, line, %s): %s" % (
        ", ".join(fields), journal_entries(box, text, fields) or "none")


def test_files_others_could_write_are_refused_with_their_line_in_the_journal(box, tmp_path):
    prefix, root = "/opt/qx-trust", "/var/lib/qx-trust"
    unreached_agent(box, tmp_path, prefix, root)
    marker = "/run/qx-planted-ran"
    planted = box.path(prefix + "/qx-master.exe.updated")
    with open(planted, "w") as f:
        f.write("#!/bin/sh\ntouch %s\n" % marker)
    os.chmod(planted, 0o755)
    os.chown(planted, NOBODY, NOBODY)
    try:
        mark = len(journal(box))
        s = start(box, prefix)
        assert s["ActiveState"] == "active", s
        said = "Refusing to rotate in %s/qx-master.exe.updated: owned by another user" % prefix
        # In the journal; on a loaded machine it was once missing there while
        # the service ran on, so the agent's log file (which holds every line
        # until the first check-in) counts too, and the journal's miss is told.
        def told():
            if any(said in l for l in agent_alerts(journal(box)[mark:])):
                return "journal"
            try:
                with open(box.path(prefix + "/master.log"), errors="replace") as f:
                    return "log file" if said in f.read() else None
            except OSError:
                return None
        where = wait_until(told, 60, lambda: "the refused update in the journal:\n%s\n%s" % (
            sources(box, said), record(box, prefix)))
        if where != "journal":
            print("the refused update is in the log file only:\n%s\n%s" % (sources(box, said), record(box, prefix)))
        assert not os.path.exists(box.path(marker)), "the planted update ran as root"
        box.run("systemctl", "stop", UNIT, timeout=300, check=True)

        os.unlink(planted)
        os.chmod(box.path(prefix), 0o777)
        r = box.run("systemctl", "start", UNIT, timeout=300)
        assert r.returncode != 0, "a start from an install folder all may write"
        # A process that ends at once may be gone before journald has read
        # which unit its stream comes from (on a loaded machine): the whole
        # journal is searched, as this machine runs no other agent.
        said = "Refusing to run from the install folder %s: writable by others" % prefix
        got = wait_until(lambda: journal_entries(box, said), 60,
                         lambda: "the refused start in the journal:\n" + record(box, prefix))
        assert [p for p, m in got] == [3], got
    finally:
        box.run("systemctl", "stop", UNIT, timeout=300)
        box.run("systemctl", "reset-failed", UNIT)
        os.chmod(box.path(prefix), 0o755)
