"""Real container daemons for the system tests: containerd (CRI plugin on)
and dockerd on it, as a stock Docker host runs them, inside the test's own
network namespace; images made here from busybox-static, nothing from any
image registry.

The tests run inside `ip netns exec`, whose fresh /sys hides the machine's
cgroup hierarchies. The daemons therefore share one mount namespace of
their own, made once per session by a holder process: the test network
namespace, the cgroup hierarchies of this machine mounted again, and a
private /run (shim sockets, runc state). Every daemon and container
process lives in that mount namespace, which is how the teardown finds
and ends them all.
"""
import hashlib
import io
import json
import os
import signal
import socket
import subprocess
import sys
import tarfile
import time
import load_support  # bounds below: seconds on an idle machine, well above what each step takes there, times the load

BUSYBOX = "/bin/busybox"
CNI_BIN = "/usr/lib/cni"
SANDBOX_IMAGE = "qx.test/sandbox:1"
DOCKER_IMAGE = "qx.test/busybox:1"
CRI_IMAGE = "qx.test/busybox:1"
START_TIMEOUT_S = 120  # a daemon's start, some seconds on an idle machine (stretched by the load)
# What the tests give containers: arguments that a command line or a record
# separator could get wrong, and a label of two lines.
ODD_ARGS = ["with space", 'quo"te', "back\\slash\\", "", "tab\there", "ünï€ode", "-dash",
            "sep\x1d\x1c\x1e\x1fs", "x" * 3000]
NOTE = "first line\nsecond line"
# The daemons' tools (runc, shims, docker-proxy) and the Debian docker CLI.
DAEMON_PATH = "/usr/sbin:/usr/bin:/sbin:/bin"

_here = os.path.dirname(os.path.abspath(__file__))
PEERS = os.path.join(_here, "..", "peers")
sys.path.insert(0, PEERS)  # the CRI test client and the schema classes


class DaemonError(RuntimeError):
    pass


def _netns():
    name = os.environ.get("QX_TEST_NETNS")
    if not name:
        raise DaemonError("real daemons run only inside the test network namespace (scripts/test)")
    return name


def _cgroup_mounts():
    """Shell lines mounting this machine's cgroup hierarchies (as
    /proc/self/cgroup names them) under /sys/fs/cgroup."""
    v1 = []
    unified = False
    with open("/proc/self/cgroup") as f:
        for line in f:
            number, controllers, _ = line.rstrip("\n").split(":", 2)
            if number == "0" and controllers == "":
                unified = True
            elif controllers:
                v1.append(controllers)
    lines = ["mount -t tmpfs -o mode=755 cgroup /sys/fs/cgroup"]
    for c in v1:
        name = c[len("name="):] if c.startswith("name=") else c
        opts = "none,%s" % c if c.startswith("name=") else c
        lines += ["mkdir -p /sys/fs/cgroup/%s" % name,
                  "mount -t cgroup -o %s cgroup /sys/fs/cgroup/%s" % (opts, name)]
        for part in c.split(",") if "," in c else []:
            lines.append("ln -s %s /sys/fs/cgroup/%s" % (name, part))
    if unified:
        where = "/sys/fs/cgroup/unified" if v1 else "/sys/fs/cgroup"
        if v1:
            lines.append("mkdir -p %s" % where)
        lines.append("mount -t cgroup2 cgroup2 %s" % where)
    return lines


class DaemonHost:
    """The mount namespace (in the test network namespace) that the daemons
    share; run() starts a program in it."""

    def __init__(self, workdir):
        self.workdir = workdir
        script = "\n".join(["set -e"] + _cgroup_mounts() +
                           ["mount -t tmpfs -o mode=755 run /run",
                            "echo READY", "exec sleep infinity"])
        self.holder = subprocess.Popen(
            ["nsenter", "--net=/var/run/netns/%s" % _netns(), "unshare", "--mount",
             "--propagation", "slave", "sh", "-c", script],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        line = self.holder.stdout.readline()
        if line.strip() != "READY":
            self.holder.kill()
            raise DaemonError("daemon namespace not made: %s" % self.holder.stderr.read())
        self.mnt_ns = os.readlink("/proc/%d/ns/mnt" % self.holder.pid)

    def argv(self, args):
        return ["nsenter", "--target=%d" % self.holder.pid, "--mount", "--net", "--"] + list(args)

    def run(self, args, log_path, env=None):
        log = open(log_path, "ab")
        try:
            return subprocess.Popen(self.argv(args), stdout=log, stderr=subprocess.STDOUT,
                                    stdin=subprocess.DEVNULL,
                                    env=env or dict(os.environ, PATH=DAEMON_PATH))
        finally:
            log.close()

    def processes(self):
        """Pids of the processes in the daemons' mount namespace (holder
        left out) and of their descendants, such as the containers, which
        have mount namespaces of their own."""
        parents = {}
        ours = set()
        for entry in os.listdir("/proc"):
            if not entry.isdigit() or int(entry) == self.holder.pid:
                continue
            try:
                if os.readlink("/proc/%s/ns/mnt" % entry) == self.mnt_ns:
                    ours.add(int(entry))
                with open("/proc/%s/stat" % entry) as f:
                    parents[int(entry)] = int(f.read().rsplit(")", 1)[1].split()[1])
            except (OSError, ValueError, IndexError):
                pass
        grown = True
        while grown:
            more = {pid for pid, parent in parents.items() if parent in ours} - ours
            ours |= more
            grown = bool(more)
        return sorted(ours)

    def close(self):
        for pid in self.processes():
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        self.holder.kill()
        self.holder.wait()


def _log_tail(path, lines=40):
    try:
        with open(path, errors="replace") as f:
            return "".join(f.readlines()[-lines:])
    except OSError:
        return ""


def wait_for_socket(path, proc, log_path, what):
    deadline = load_support.Deadline(START_TIMEOUT_S)
    while not deadline.passed():
        if proc.poll() is not None:
            raise DaemonError("%s exited with %s:\n%s" % (what, proc.returncode, _log_tail(log_path)))
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        try:
            s.connect(path)
            return
        except OSError:
            time.sleep(0.1)
        finally:
            s.close()
    raise DaemonError("%s did not open %s:\n%s" % (what, path, _log_tail(log_path)))


def remove_link(name):
    """Removes a bridge a daemon left in the test network namespace, where
    the tests run (ip netns exec)."""
    subprocess.run(["ip", "link", "del", name], capture_output=True)


def stop_process(proc, wait_s=30):
    if proc.poll() is not None:
        return
    proc.send_signal(signal.SIGTERM)
    try:
        proc.wait(wait_s)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()


# --- images

def _tar_add(tar, name, data=None, mode=0o755, kind=tarfile.REGTYPE, link=""):
    info = tarfile.TarInfo(name)
    info.type = kind
    info.mode = mode
    info.linkname = link
    info.mtime = 1700000000
    if data is not None:
        info.size = len(data)
    tar.addfile(info, io.BytesIO(data) if data is not None else None)


def busybox_rootfs():
    """A root file system tar: busybox-static and the applets the tests
    run, as links."""
    out = io.BytesIO()
    with open(BUSYBOX, "rb") as f:
        busybox = f.read()
    with tarfile.open(fileobj=out, mode="w") as tar:
        for d in ("bin", "etc", "proc", "sys", "dev", "tmp", "var"):
            _tar_add(tar, d, kind=tarfile.DIRTYPE)
        _tar_add(tar, "bin/busybox", busybox)
        for applet in ("sh", "sleep", "true", "false", "echo", "cat", "ls"):
            _tar_add(tar, "bin/" + applet, kind=tarfile.SYMTYPE, link="busybox")
    return out.getvalue()


def oci_image_tar(name, entrypoint, cmd, labels):
    """An OCI image layout tar of the busybox root file system, named name,
    for `ctr image import`."""
    layer = busybox_rootfs()
    layer_digest = hashlib.sha256(layer).hexdigest()
    config = json.dumps({
        "architecture": "amd64", "os": "linux", "created": "2024-01-02T03:04:05Z",
        "author": "qx tests",
        "config": {"Entrypoint": entrypoint, "Cmd": cmd, "Labels": labels,
                   "Env": ["PATH=/bin"]},
        "rootfs": {"type": "layers", "diff_ids": ["sha256:" + layer_digest]},
    }).encode()
    config_digest = hashlib.sha256(config).hexdigest()
    manifest = json.dumps({
        "schemaVersion": 2, "mediaType": "application/vnd.oci.image.manifest.v1+json",
        "config": {"mediaType": "application/vnd.oci.image.config.v1+json",
                   "digest": "sha256:" + config_digest, "size": len(config)},
        "layers": [{"mediaType": "application/vnd.oci.image.layer.v1.tar",
                    "digest": "sha256:" + layer_digest, "size": len(layer)}],
    }).encode()
    manifest_digest = hashlib.sha256(manifest).hexdigest()
    index = json.dumps({
        "schemaVersion": 2,
        "manifests": [{"mediaType": "application/vnd.oci.image.manifest.v1+json",
                       "digest": "sha256:" + manifest_digest, "size": len(manifest),
                       "annotations": {"org.opencontainers.image.ref.name": name,
                                       "io.containerd.image.name": name}}],
    }).encode()
    out = io.BytesIO()
    with tarfile.open(fileobj=out, mode="w") as tar:
        _tar_add(tar, "oci-layout", b'{"imageLayoutVersion": "1.0.0"}', 0o644)
        _tar_add(tar, "index.json", index, 0o644)
        for d in ("blobs", "blobs/sha256"):
            _tar_add(tar, d, kind=tarfile.DIRTYPE)
        for digest, data in ((layer_digest, layer), (config_digest, config),
                             (manifest_digest, manifest)):
            _tar_add(tar, "blobs/sha256/" + digest, data, 0o644)
    return out.getvalue()


# --- containerd

CONTAINERD_CONFIG = """\
version = 2
root = "{dir}/root"
state = "{dir}/state"
disabled_plugins = ["io.containerd.snapshotter.v1.aufs", "io.containerd.snapshotter.v1.btrfs",
                    "io.containerd.snapshotter.v1.devmapper", "io.containerd.snapshotter.v1.zfs",
                    "io.containerd.tracing.processor.v1.otlp"]

[grpc]
  address = "{socket}"

[ttrpc]
  address = "{socket}.ttrpc"

[debug]
  address = "{dir}/debug.sock"

[plugins."io.containerd.internal.v1.opt"]
  path = "{dir}/opt"

[plugins."io.containerd.grpc.v1.cri"]
  sandbox_image = "{sandbox}"
  restrict_oom_score_adj = true
  netns_mounts_under_state_dir = true
  disable_apparmor = true
  stream_server_address = "127.0.0.1"
  [plugins."io.containerd.grpc.v1.cri".containerd]
    snapshotter = "native"
  [plugins."io.containerd.grpc.v1.cri".cni]
    bin_dir = "{cni_bin}"
    conf_dir = "{dir}/cni"
"""

# A bridge inside the test network namespace; no masquerading (that would
# need the packet filter).
CNI_CONFIG = {
    "cniVersion": "0.4.0", "name": "qx-test",
    "plugins": [{"type": "bridge", "bridge": "qxcni0", "isGateway": True, "ipMasq": False,
                 "ipam": {"type": "host-local", "ranges": [[{"subnet": "10.89.0.0/24"}]],
                          "routes": [{"dst": "0.0.0.0/0"}]}},
                {"type": "loopback"}],
}


class Containerd:
    def __init__(self, host, workdir):
        self.host = host
        self.dir = os.path.join(workdir, "containerd")
        # Where the agent probes on the machine of the daemons' system root.
        self.socket = os.path.join(workdir, "root", "run", "containerd", "containerd.sock")
        os.makedirs(os.path.dirname(self.socket), exist_ok=True)
        self.log = os.path.join(self.dir, "containerd.log")
        os.makedirs(os.path.join(self.dir, "cni"), exist_ok=True)
        with open(os.path.join(self.dir, "cni", "10-qx.conflist"), "w") as f:
            json.dump(CNI_CONFIG, f)
        config = os.path.join(self.dir, "config.toml")
        with open(config, "w") as f:
            f.write(CONTAINERD_CONFIG.format(dir=self.dir, socket=self.socket,
                                             sandbox=SANDBOX_IMAGE, cni_bin=CNI_BIN))
        self.start(config)
        self.import_image(SANDBOX_IMAGE, ["/bin/sleep"], ["infinity"], {})
        self.import_image(CRI_IMAGE, ["/bin/sh", "-c"], ["sleep 100000"],
                          {"org.qx.image": "busybox", "org.qx.level": "3"})

    def start(self, config):
        """Starts containerd until its CRI plugin loads: the plugin fails
        while other tests hold every inotify instance this user may have
        (a shortage that passes); any other failure, or one that lasts,
        fails with containerd's own words."""
        import cri_client
        deadline = load_support.Deadline(START_TIMEOUT_S)
        while True:
            self.proc = self.host.run(["containerd", "--config", config], self.log)
            wait_for_socket(self.socket, self.proc, self.log, "containerd")
            client = cri_client.CriClient(self.socket)
            try:
                client.version()
                return
            except cri_client.grpc.RpcError:
                failure = [line for line in _log_tail(self.log, 400).splitlines()
                           if "failed to load plugin io.containerd.grpc.v1.cri" in line]
            finally:
                client.close()
            stop_process(self.proc)
            if not failure or "too many open files" not in failure[-1] or \
                    deadline.passed():
                raise DaemonError("containerd without its CRI plugin: %s" % failure)
            time.sleep(2)

    def ctr(self, *args, data=None):
        r = subprocess.run(["ctr", "--address", self.socket] + list(args), input=data,
                           capture_output=True)
        if r.returncode != 0:
            raise DaemonError("ctr %s: %s" % (" ".join(args), r.stderr.decode(errors="replace")))
        return r.stdout.decode()

    def import_image(self, name, entrypoint, cmd, labels):
        path = os.path.join(self.dir, hashlib.sha1(name.encode()).hexdigest() + ".tar")
        with open(path, "wb") as f:
            f.write(oci_image_tar(name, entrypoint, cmd, labels))
        self.ctr("-n", "k8s.io", "image", "import", "--snapshotter", "native", path)

    def stop(self):
        stop_process(self.proc)
        remove_link(CNI_CONFIG["plugins"][0]["bridge"])


# --- dockerd

class Dockerd:
    def __init__(self, host, workdir, containerd):
        self.dir = os.path.join(workdir, "docker")
        os.makedirs(self.dir, exist_ok=True)
        self.socket = os.path.join(self.dir, "docker.sock")
        self.docker_host = "unix://" + self.socket
        self.log = os.path.join(self.dir, "dockerd.log")
        self.env = dict(os.environ, DOCKER_HOST=self.docker_host, PATH=DAEMON_PATH)
        args = ["dockerd", "--data-root", os.path.join(self.dir, "data"),
                "--exec-root", os.path.join(self.dir, "exec"),
                "--pidfile", os.path.join(self.dir, "dockerd.pid"),
                "-H", "unix://" + self.socket, "--containerd", containerd.socket,
                "--storage-driver=vfs", "--iptables=false", "--ip6tables=false",
                "--bip=10.88.0.1/24", "--shutdown-timeout=1", "--log-level=warn"]
        self.proc = host.run(args, self.log)
        wait_for_socket(self.socket, self.proc, self.log, "dockerd")
        self.docker("import", "--change", "CMD [\"/bin/sleep\", \"100000\"]",
                    "--change", "LABEL org.qx.image=busybox", "-", DOCKER_IMAGE,
                    data=busybox_rootfs())

    def docker(self, *args, data=None, check=True):
        r = subprocess.run(["docker"] + list(args), input=data, capture_output=True,
                           env=self.env)
        if check and r.returncode != 0:
            raise DaemonError("docker %s: %s" % (" ".join(args[:3]),
                                                 r.stderr.decode(errors="replace")))
        return r.stdout.decode()

    def inspect(self, ids):
        return json.loads(self.docker("inspect", *ids)) if ids else []

    def stop(self):
        stop_process(self.proc)
        remove_link("docker0")


# --- the agent's inventory

SRC = os.environ.get("QX_SOURCE_DIR", os.path.join(_here, "..", ".."))
BUILD = os.environ.get("QX_BUILD_DIR", os.path.join(SRC, "build", "test"))
MASTER = os.path.join(BUILD, "master", "qx-master-testca")


def _plain(value):
    """A qel_dict value as Python: dict, list, str, int or bool."""
    if value.HasField("dict"):
        return {e.key: _plain(e.value) for e in value.dict.elem}
    if value.HasField("list"):
        return [_plain(v) for v in value.list.elem]
    for field in ("str", "i", "b"):
        if value.HasField(field):
            return getattr(value, field)
    return None


class Inventory:
    """One run of `qx-master print-metadata` on a machine of its own: its
    "container_metadata" (None when there is none) and its log lines."""

    def __init__(self, workdir, cri_socket=None, docker_host=None, path_dirs=()):
        from google.protobuf import text_format
        import qx_schemas

        root = os.path.join(workdir, "root")
        os.makedirs(os.path.join(root, "net"), exist_ok=True)
        os.makedirs(os.path.join(root, "sysinfo"), exist_ok=True)
        with open(os.path.join(root, "net", "adapters"), "w") as f:
            f.write("adapter lo up\n  inet 127.0.0.1/8\n")
        with open(os.path.join(root, "sysinfo", "system.conf"), "w") as f:
            f.write("hostname=InvBox\ntotal_mem=4294967296\nprocessors=2\n")
        if cri_socket:
            # The runtime socket where the agent probes on this machine.
            os.makedirs(os.path.join(root, "run", "containerd"), exist_ok=True)
            link = os.path.join(root, "run", "containerd", "containerd.sock")
            if not os.path.lexists(link):
                os.symlink(cri_socket, link)
        base = os.path.join(workdir, "base")
        os.makedirs(base, exist_ok=True)
        env = dict(os.environ, QX_SYSTEM_ROOT=root, QX_CONSOLE="1",
                   PATH=":".join(list(path_dirs) + ["/usr/bin", "/bin"]))
        env.pop("DOCKER_HOST", None)
        if docker_host:
            env["DOCKER_HOST"] = docker_host
        # Trace level: the inventory's own log lines.
        r = subprocess.run([MASTER, "print-metadata", "--root-dir", base,
                            "--base-reg-path", "SOFTWARE\\Vantrel\\unified",
                            "--log-level", "trace"],
                           env=env, capture_output=True, text=True, timeout=load_support.scaled(300))
        self.log = r.stderr
        if r.returncode != 0:
            raise AssertionError("print-metadata failed (%d):\n%s" % (r.returncode, r.stderr[-4000:]))
        text = r.stdout.split("*** host metadata ***", 1)[1]
        record = text_format.Parse(text, qx_schemas.host_metadata.metadata())
        data = {e.key: _plain(e.value) for e in record.data.elem}
        self.host = data
        self.metadata = data.get("container_metadata")

    def containers(self):
        return {c["id"]: c for c in (self.metadata or {}).get("containers", [])}

    def lines(self, *needles):
        return [line for line in self.log.splitlines() if all(n in line for n in needles)]
