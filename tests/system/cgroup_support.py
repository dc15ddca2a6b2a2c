"""Cgroup hierarchies for tests: a v1 hierarchy of one controller where the
test's network namespace hides the host's (it remounts /sys), mounted in
the mount namespace of a holder process of its own and reached through
/proc/<holder>/root, so that no other process sees the mount (a container
runtime that reads the mount table would be misled), or the v2 hierarchy
mounted the same way; and a process frozen in a freezer group of its own,
v1 (the process shows 'D') or v2 (it shows 'S', as if it slept)."""
import os
import subprocess
import tempfile
import time

import load_support


class V1Mount:
    """The controller's v1 hierarchy, or the v2 hierarchy for controller
    None: path (None when it cannot be had)."""

    def __init__(self, controller):
        self.holder, self.folder = None, None
        self.path = self._mount(controller)

    def _mount(self, controller):
        self.folder = tempfile.mkdtemp(prefix="qx-%s-" % (controller or "unified"))
        line = ('mount -t cgroup -o "$1" "qx-$1" "$2"' if controller else 'mount -t cgroup2 qx-unified "$2"')
        self.holder = subprocess.Popen(
            ["unshare", "--mount", "--propagation", "private", "sh", "-c",
             line + ' && echo ready && exec sleep 100000', "sh", controller or "", self.folder],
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
    """pid frozen in a freezer group of its own (cgroup v1, or v2 when v2 is
    true), where a kill takes effect only once the group thaws: a process
    that outlives its forced end. why is None when it froze, else the
    reason it did not."""

    def __init__(self, pid, v2=False):
        self.mount, self.group, self.why, self.v2 = None, None, None, v2
        self.base = "/sys/fs/cgroup/unified" if v2 else "/sys/fs/cgroup/freezer"
        if not os.path.exists(os.path.join(self.base, "cgroup.freeze" if v2 else "freezer.state")) and \
                not (v2 and os.path.exists(os.path.join(self.base, "cgroup.procs"))):
            self.mount = V1Mount(None if v2 else "freezer")
            self.base = self.mount.path
            if not self.base:
                self.why = "no cgroup %s to mount" % ("v2" if v2 else "v1 freezer")
                return
        self.group = os.path.join(self.base, "qx-test-%d-%d" % (os.getpid(), pid))
        try:
            os.mkdir(self.group)
            self._write("cgroup.procs", str(pid))
            self._write(*(("cgroup.freeze", "1") if v2 else ("freezer.state", "FROZEN")))
        except OSError as e:
            self.why = "cannot freeze %d: %s" % (pid, e)
            return
        # Freezing completes asynchronously.
        end = time.monotonic() + load_support.scaled(10)
        while not self._frozen():
            if time.monotonic() > end:
                self.why = "the group did not freeze"
                return
            time.sleep(0.01)

    def _frozen(self):
        if self.v2:
            return "frozen 1" in self._read("cgroup.events")
        return self._read("freezer.state").startswith("FROZEN")

    def _write(self, name, text):
        with open(os.path.join(self.group, name), "w") as f:
            f.write(text)

    def _read(self, name):
        with open(os.path.join(self.group, name)) as f:
            return f.read()

    def thaw(self):
        if self.group and os.path.isdir(self.group):
            self._write(*(("cgroup.freeze", "0") if self.v2 else ("freezer.state", "THAWED")))

    def close(self):
        self.thaw()
        if self.group and self.v2 and os.path.isdir(self.group):
            for pid in self._read("cgroup.procs").split():  # back to the root group, so the group can go
                try:
                    with open(os.path.join(self.base, "cgroup.procs"), "w") as f:
                        f.write(pid)
                except OSError:
                    pass  # ended meanwhile
        if self.group:
            remove_group(self.group)
        if self.mount:
            self.mount.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
