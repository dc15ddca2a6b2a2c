"""Cgroup hierarchies for tests: a v1 hierarchy of one controller where the
test's network namespace hides the host's (it remounts /sys), mounted in
the mount namespace of a holder process of its own and reached through
/proc/<holder>/root, so that no other process sees the mount (a container
runtime that reads the mount table would be misled); and a process frozen
in a freezer group of its own."""
import os
import subprocess
import tempfile
import time

import load_support


class V1Mount:
    """The controller's v1 hierarchy: path (None when it cannot be had)."""

    def __init__(self, controller):
        self.holder, self.folder = None, None
        self.path = self._mount(controller)

    def _mount(self, controller):
        self.folder = tempfile.mkdtemp(prefix="qx-%s-" % controller)
        self.holder = subprocess.Popen(
            ["unshare", "--mount", "--propagation", "private", "sh", "-c",
             'mount -t cgroup -o "$1" "qx-$1" "$2" && echo ready && exec sleep 100000', "sh",
             controller, self.folder],
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        if self.holder.stdout.readline() != b"ready\n":
            return None
        return "/proc/%d/root%s" % (self.holder.pid, self.folder)

    def close(self):
        if self.holder:
            self.holder.kill()
            self.holder.wait()
            self.holder.stdout.close()
        if self.folder:
            os.rmdir(self.folder)


def remove_group(path):
    """Removes a group once its last processes have left it."""
    for _ in range(250):  # the last processes of the test may still be on their way out
        try:
            os.rmdir(path)
            return
        except FileNotFoundError:
            return
        except OSError:
            time.sleep(0.02)


class FrozenProcess:
    """pid frozen in a cgroup v1 freezer group of its own, where a kill
    takes effect only once the group thaws: a process that outlives its
    forced end. why is None when it froze, else the reason it did not."""

    def __init__(self, pid):
        self.mount, self.group, self.why = None, None, None
        base = "/sys/fs/cgroup/freezer"
        if not os.path.exists(os.path.join(base, "freezer.state")):
            self.mount = V1Mount("freezer")
            base = self.mount.path
            if not base:
                self.why = "no cgroup v1 freezer to mount"
                return
        self.group = os.path.join(base, "qx-test-%d-%d" % (os.getpid(), pid))
        try:
            os.mkdir(self.group)
            self._write("cgroup.procs", str(pid))
            self._write("freezer.state", "FROZEN")
        except OSError as e:
            self.why = "cannot freeze %d: %s" % (pid, e)
            return
        # Freezing completes asynchronously.
        end = time.monotonic() + load_support.scaled(10)
        while not self._read("freezer.state").startswith("FROZEN"):
            if time.monotonic() > end:
                self.why = "the group did not freeze: " + self._read("freezer.state")
                return
            time.sleep(0.01)

    def _write(self, name, text):
        with open(os.path.join(self.group, name), "w") as f:
            f.write(text)

    def _read(self, name):
        with open(os.path.join(self.group, name)) as f:
            return f.read()

    def thaw(self):
        if self.group and os.path.isdir(self.group):
            self._write("freezer.state", "THAWED")

    def close(self):
        self.thaw()
        if self.group:
            remove_group(self.group)
        if self.mount:
            self.mount.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
