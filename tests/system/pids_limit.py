"""A pids cgroup for a program under test: processes started into it, and
a limit that can be set to what they count now (every fork and thread
start beyond it fails with EAGAIN), as a unit whose pids limit is reached.
Where no pids hierarchy is mounted (a test network namespace remounts
/sys), one is mounted for the test where no other process sees it
(cgroup_support.V1Mount: the real-peer tests' runc reads the mount table)."""
import os

from cgroup_support import V1Mount, remove_group


class PidsCgroup:
    def __init__(self, name):
        self.mount = None
        base = self._hierarchy()
        self.dir = os.path.join(base, name) if base else None
        if self.dir:
            os.mkdir(self.dir)

    def _hierarchy(self):
        if os.path.exists("/sys/fs/cgroup/pids/cgroup.procs"):
            return "/sys/fs/cgroup/pids"
        if self._has_pids("/sys/fs/cgroup"):
            return "/sys/fs/cgroup"
        self.mount = V1Mount("pids")
        return self.mount.path

    @staticmethod
    def _has_pids(unified):
        try:
            with open(os.path.join(unified, "cgroup.controllers")) as f:
                if "pids" not in f.read().split():
                    return False
            with open(os.path.join(unified, "cgroup.subtree_control"), "w") as f:
                f.write("+pids")
            return True
        except OSError:
            return False

    def join(self):
        """For Popen's preexec_fn: the starting process enters the cgroup."""
        with open(os.path.join(self.dir, "cgroup.procs"), "w") as f:
            f.write(str(os.getpid()))

    def current(self):
        with open(os.path.join(self.dir, "pids.current")) as f:
            return int(f.read())

    def limit(self, value):
        """A number, or "max"."""
        with open(os.path.join(self.dir, "pids.max"), "w") as f:
            f.write(str(value))

    def reach(self):
        """The limit set to what the cgroup counts now."""
        self.limit(self.current())

    def close(self):
        if self.dir:
            remove_group(self.dir)
        if self.mount:
            self.mount.close()
