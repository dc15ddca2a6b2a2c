"""What the root service runs, under the real service manager
(systemd_container.py): an update in the install folder that another user
owns is not run, and an install folder that all may write stops the start;
either is told in the journal with the path and its fault."""
import os

import pytest

from e2e_support import wait_until
from test_service_under_systemd import (UNIT, box, journal_entries, record, start,  # noqa: F401 (box: a fixture)
                                        unreached_agent)

pytestmark = [pytest.mark.usefixtures("in_test_namespace"), pytest.mark.real_peer,
              pytest.mark.xdist_group("systemd")]

NOBODY = 65534


def refusal_entries(box, said, what, prefix):
    """The journal's entries of the refusal, of the whole journal: on a
    loaded machine journald may file a service's first lines under
    init.scope (seen here: it read the process's control group before the
    manager had moved it into the unit's, and kept that for a while) or
    under none (a process that ends at once), so `journalctl -u` can miss
    them while `journalctl` holds them. Once, at error priority; where they
    were filed is told when it is not the unit."""
    got = wait_until(lambda: journal_entries(box, said, ("_SYSTEMD_UNIT", "_PID", "_TRANSPORT")), 60,
                     lambda: "the %s in the journal:\n%s" % (what, record(box, prefix)))
    assert [e[0] for e in got] == [3], got
    if got[0][2] != UNIT:
        print("the %s is filed under %r (pid %s, %s), not %s" % (what, got[0][2], got[0][3], got[0][4], UNIT))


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
        s = start(box, prefix)
        assert s["ActiveState"] == "active", s
        said = "Refusing to rotate in %s/qx-master.exe.updated: owned by another user" % prefix
        refusal_entries(box, said, "refused update", prefix)
        assert not os.path.exists(box.path(marker)), "the planted update ran as root"
        box.run("systemctl", "stop", UNIT, timeout=300, check=True)

        os.unlink(planted)
        os.chmod(box.path(prefix), 0o777)
        r = box.run("systemctl", "start", UNIT, timeout=300)
        assert r.returncode != 0, "a start from an install folder all may write"
        said = "Refusing to run from the install folder %s: writable by others" % prefix
        refusal_entries(box, said, "refused start", prefix)
    finally:
        box.run("systemctl", "stop", UNIT, timeout=300)
        box.run("systemctl", "reset-failed", UNIT)
        os.chmod(box.path(prefix), 0o755)
