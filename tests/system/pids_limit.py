"""A pids cgroup for a program under test: processes started into it, and
a limit that can be set to what they count now (every fork and thread
start beyond it fails with EAGAIN), as a unit whose pids limit is reached.
Where no pids hierarchy is mounted (a test network namespace remounts
/sys), a view of it is mounted for the test in the mount namespace of a
holder process of its own and reached through /proc/<holder>/root: a mount
that other processes saw would mislead a container runtime that reads the
mount table (the real-peer tests' runc)."""
import os
import subprocess
import tempfile
import time


class PidsCgroup:
    def __init__(self, name):
        self.holder, self.folder = None, None
        base = self._hierarchy()
        self.dir = os.path.join(base, name) if base else None
        if self.dir:
            os.mkdir(self.dir)

    def _hierarchy(self):
        if os.path.exists("/sys/fs/cgroup/pids/cgroup.procs"):
            return "/sys/fs/cgroup/pids"
        if self._has_pids("/sys/fs/cgroup"):
            return "/sys/fs/cgroup"
        self.folder = tempfile.mkdtemp(prefix="qx-pids-")
        self.holder = subprocess.Popen(
            ["unshare", "--mount", "--propagation", "private", "sh", "-c",
             'mount -t cgroup -o pids qx-pids "$1" && echo ready && exec sleep 100000', "sh", self.folder],
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        if self.holder.stdout.readline() != b"ready\n":
            return None
        return "/proc/%d/root%s" % (self.holder.pid, self.folder)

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
            for _ in range(250):  # the last processes of the test may still be on their way out
                try:
                    os.rmdir(self.dir)
                    break
                except FileNotFoundError:
                    break
                except OSError:
                    time.sleep(0.02)
        if self.holder:
            self.holder.kill()
            self.holder.wait()
            self.holder.stdout.close()
        if self.folder:
            os.rmdir(self.folder)
