"""A pids cgroup for a program under test: processes started into it, and
a limit that can be set to what they count now (every fork and thread
start beyond it fails with EAGAIN), as a unit whose pids limit is reached.
Where no pids hierarchy is mounted (a test network namespace remounts
/sys), a view of it is mounted in a folder of its own for the test."""
import os
import subprocess
import tempfile


class PidsCgroup:
    def __init__(self, name):
        self.mounted = None
        base = self._hierarchy()
        self.dir = os.path.join(base, name) if base else None
        if self.dir:
            os.mkdir(self.dir)

    def _hierarchy(self):
        if os.path.exists("/sys/fs/cgroup/pids/cgroup.procs"):
            return "/sys/fs/cgroup/pids"
        if self._has_pids("/sys/fs/cgroup"):
            return "/sys/fs/cgroup"
        d = tempfile.mkdtemp(prefix="qx-pids-")
        for fstype, opts in (("cgroup", ["-o", "pids"]), ("cgroup2", [])):
            r = subprocess.run(["mount", "-t", fstype, *opts, "qx-pids", d], capture_output=True)
            if r.returncode == 0 and (fstype == "cgroup" or self._has_pids(d)):
                self.mounted = d
                return d
            if r.returncode == 0:
                subprocess.run(["umount", "-l", d])
        os.rmdir(d)
        return None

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
            try:
                os.rmdir(self.dir)
            except OSError:
                pass  # a process of the test still in it; the folder goes with the mount
        if self.mounted:
            subprocess.run(["umount", "-l", self.mounted])
            os.rmdir(self.mounted)
