"""systemd as PID 1 of a container of this machine's own /usr, for tests of
the supervisor's unit under the real service manager.

systemd-nspawn boots it with a fresh root in memory (--volatile=yes) and a
network namespace of its own that holds only loopback (--private-network).
The source and build trees are bound in at their own paths, so the install
step runs inside as it does on a host. Commands run inside through nsenter;
files inside are reached through /proc/<leader>/root.

Set-up that this machine needs:
- the test network namespace (ip netns exec) mounts a /sys of its own,
  without the cgroup hierarchies, and nspawn refuses to start without them:
  a mount namespace of the container's own gets them mounted again, as
  /proc/self/cgroup lists them;
- no systemd runs here to give the container a cgroup (--keep-unit): it is
  put in one of its own first, so that containers of parallel runs never
  share one, and that cgroup is removed when it has ended;
- the container's /etc is empty, which systemd takes for a first boot (and
  then enables every preset unit): a machine id is bound in, and the
  first-boot questions are turned off.
"""
import contextlib
import ctypes
import os
import signal
import subprocess
import time
import load_support  # bounds below: seconds on an idle machine, well above what each step takes there, times the load

CLONE_NEWNET = 0x40000000

_LAUNCH = r"""
set -e
cg=$1; shift
if ! mountpoint -q /sys/fs/cgroup; then
  if [ "$(grep -cv '^0::' /proc/self/cgroup)" -eq 0 ]; then
    mount -t cgroup2 cgroup2 /sys/fs/cgroup
  else
    mount -t tmpfs -o mode=755 tmpfs /sys/fs/cgroup
    while IFS=: read -r id ctl path; do
      if [ -z "$ctl" ]; then
        mkdir -p /sys/fs/cgroup/unified
        mount -t cgroup2 cgroup2 /sys/fs/cgroup/unified
      else
        dir=${ctl#name=}
        mkdir -p "/sys/fs/cgroup/$dir"
        case $ctl in name=*) opts=none,$ctl ;; *) opts=$ctl ;; esac
        mount -t cgroup -o "$opts" cgroup "/sys/fs/cgroup/$dir"
      fi
    done < /proc/self/cgroup
  fi
fi
# The hierarchies systemd uses: the unified one alone, or name=systemd with
# the unified one beside it. A cgroup of its own below the current one.
unified=$(sed -n 's/^0:://p' /proc/self/cgroup)
if [ -d /sys/fs/cgroup/systemd ]; then
  set -- "/sys/fs/cgroup/systemd$(sed -n 's/^[0-9]*:name=systemd://p' /proc/self/cgroup)" \
         "/sys/fs/cgroup/unified$unified" -- "$@"
else
  set -- "/sys/fs/cgroup$unified" -- "$@"
fi
homes=""
while [ "$1" != -- ]; do
  if [ -d "$1" ]; then
    mkdir "$1/$cg"
    echo $$ > "$1/$cg/cgroup.procs"
    homes="$homes $1"
  fi
  shift
done
shift
systemd-nspawn "$@" &
nspawn=$!
trap 'kill -TERM $nspawn' TERM
set +e
wait $nspawn
rc=$?
while kill -0 $nspawn 2>/dev/null; do wait $nspawn; rc=$?; done
for home in $homes; do
  echo $$ > "$home/cgroup.procs"
  find "$home/$cg" -depth -type d -exec rmdir {} +
done
exit $rc
"""


class Container:
    """One booted container; start() boots it, close() powers it off."""

    def __init__(self, work, read_only=(), writable=()):
        self.work = work
        os.makedirs(work, exist_ok=True)
        self.cgroup = "qx-nspawn-%d" % os.getpid()
        self.log_path = os.path.join(work, "boot.log")
        machine_id = os.path.join(work, "machine-id")
        with open(machine_id, "w") as f:
            f.write(os.urandom(16).hex() + "\n")
        self.args = ["--volatile=yes", "-D", "/", "-b", "--private-network", "--register=no",
                     "--machine=qx-test-%d" % os.getpid(),
                     "--keep-unit", "--bind-ro=%s:/etc/machine-id" % machine_id]
        self.args += ["--bind-ro=%s" % b for b in read_only]
        self.args += ["--bind=%s" % b for b in writable]
        self.args += ["systemd.firstboot=off"]
        self.proc = None
        self.leader = None

    def start(self, timeout=300):
        """Boots the container; on failure it is powered off again."""
        log = open(self.log_path, "w")
        self.proc = subprocess.Popen(
            ["unshare", "--mount", "--propagation", "private", "sh", "-c", _LAUNCH, "sh",
             self.cgroup, *self.args], stdin=subprocess.DEVNULL, stdout=log,
            stderr=subprocess.STDOUT)
        log.close()
        try:
            # 300 s on an idle machine, where a boot takes some seconds.
            self._wait_booted(time.monotonic() + load_support.scaled(timeout))
        except BaseException:
            self.close()
            raise
        return self

    def _wait_booted(self, end):
        state = ""
        while state not in ("running", "degraded"):
            if self.proc.poll() is not None or time.monotonic() > end:
                raise AssertionError("the container did not boot (%s):\n%s" % (state, self.boot_log()))
            self.leader = self.leader or self._find_leader()
            if self.leader:
                # Fails until the manager listens; waits for the boot after that.
                r = self.run("systemctl", "is-system-running", "--wait",
                             timeout=max(1, end - time.monotonic()))
                state = r.stdout.strip() or r.stderr.strip()
            if state not in ("running", "degraded"):
                time.sleep(0.2)

    def _find_leader(self):
        """The container's PID 1: the first process below the launcher in
        another PID namespace."""
        own = os.readlink("/proc/self/ns/pid")
        todo = [self.proc.pid]
        while todo:
            pid = todo.pop(0)
            try:
                if pid != self.proc.pid and os.readlink("/proc/%d/ns/pid" % pid) != own:
                    return pid
                with open("/proc/%d/task/%d/children" % (pid, pid)) as f:
                    todo += [int(p) for p in f.read().split()]
            except (FileNotFoundError, ProcessLookupError):
                pass
        return None

    def boot_log(self):
        with open(self.log_path, errors="replace") as f:
            return f.read()[-4000:]

    def run(self, *cmd, env=None, timeout=120, check=False):
        """Runs cmd inside with a plain environment; returns the completed
        process. timeout: seconds on an idle machine, stretched by the load."""
        plain = ["env", "-i", "PATH=/usr/sbin:/usr/bin:/sbin:/bin"]
        plain += ["%s=%s" % kv for kv in (env or {}).items()]
        r = subprocess.run(["nsenter", "-t", str(self.leader), "-a", *plain, *cmd],
                           capture_output=True, text=True, timeout=load_support.scaled(timeout))
        if check and r.returncode != 0:
            raise AssertionError("%s: exit %d\n%s%s" % (" ".join(cmd), r.returncode, r.stdout, r.stderr))
        return r

    def path(self, inside):
        """The host's path to a file inside the container."""
        return "/proc/%d/root%s" % (self.leader, inside)

    @contextlib.contextmanager
    def network(self):
        """Runs the block with this thread in the container's network
        namespace: sockets made there (a listening server) stay in it."""
        libc = ctypes.CDLL(None, use_errno=True)
        own = os.open("/proc/thread-self/ns/net", os.O_RDONLY)
        theirs = os.open("/proc/%d/ns/net" % self.leader, os.O_RDONLY)
        try:
            if libc.setns(theirs, CLONE_NEWNET) != 0:
                raise OSError(ctypes.get_errno(), "setns into the container's network")
            try:
                yield
            finally:
                if libc.setns(own, CLONE_NEWNET) != 0:
                    raise OSError(ctypes.get_errno(), "setns back")
        finally:
            os.close(own)
            os.close(theirs)

    def close(self):
        """Powers the container off (the launcher passes SIGTERM to nspawn)
        and waits until its cgroup is gone."""
        if self.proc and self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(load_support.scaled(150))
            except subprocess.TimeoutExpired:
                leader = self.leader or self._find_leader()
                if leader:
                    os.kill(leader, signal.SIGKILL)  # nspawn ends with its PID 1
                self.proc.wait()
