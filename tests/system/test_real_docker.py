"""The Docker inventory against a real dockerd (on containerd with its CRI
plugin on, as a stock Debian Docker host runs it): the agent's records
against `docker inspect` for a mix of running, paused, stopped and created
containers; a CRI runtime that lists nothing leaves the inventory to
Docker; containers and images that go away between the commands; more
containers than one command line can name, on a slow host, over two
inventory cycles."""
import os
import secrets
import stat
import subprocess

import pytest

import load_support
import real_peer_support as rp
import cri_client  # noqa: E402  (tests/peers, on the path through real_peer_support)

pytestmark = [pytest.mark.real_peer, pytest.mark.xdist_group("real_peer")]



def docker_wrapper(tmp_path, script):
    """A "docker" first on the search path: the real command line, with
    script (shell lines) run before it; each call logged to calls.log."""
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir(exist_ok=True)
    path = bin_dir / "docker"
    path.write_text("#!/bin/sh\nprintf '%%s\\n' \"$*\" >> %s/calls.log\n%s\nexec /usr/bin/docker \"$@\"\n"
                    % (tmp_path, script))
    path.chmod(path.stat().st_mode | stat.S_IXUSR)
    return str(bin_dir)


@pytest.fixture(scope="module")
def mix(dockerd):
    """The containers of the module; name -> id."""
    d = dockerd.docker
    image = rp.DOCKER_IMAGE
    ids = {}
    ids["web"] = d("run", "-d", "--name", "qx-web", "--hostname", "web-host",
                   "-p", "127.0.0.1:8080:80/tcp", "-p", "8443:443",
                   "--label", "tier=front", "--label", "note=" + rp.NOTE,
                   "--label", "io.kubernetes.pod.name=web-pod",
                   "--label", "com.amazonaws.ecs.task-definition-version=3",
                   "--security-opt", "no-new-privileges", image).strip()
    ids["exposed"] = d("run", "-d", "--name", "qx-exposed", "--hostname", "exposed-host",
                       "--expose", "9000/udp", image, "/bin/sh", "-c", "sleep 100000",
                       *rp.ODD_ARGS).strip()
    ids["hostnet"] = d("run", "-d", "--name", "qx-hostnet", "--network", "host",
                       "--expose", "7000", image).strip()
    ids["paused"] = d("run", "-d", "--name", "qx-paused", "--hostname", "paused-host", image).strip()
    d("pause", "qx-paused")
    ids["stopped"] = d("run", "-d", "--name", "qx-stopped", image, "/bin/true").strip()
    d("wait", "qx-stopped")
    ids["created"] = d("create", "--name", "qx-created", image).strip()
    yield ids
    d("rm", "-f", *ids.values())


def running_ids(dockerd):
    return dockerd.docker("ps", "-q", "--no-trunc").split()


def expected_container(doc, image_id):
    """What the agent reports for a running container: the daemon's own
    values from its inspect document; ports, labels, commands as the mix
    made them."""
    c = {"id": doc["Id"], "name": doc["Name"], "created": doc["Created"], "image": image_id,
         "network_mode": doc["HostConfig"]["NetworkMode"], "pid": doc["State"]["Pid"],
         "command": [doc["Path"]] + doc["Args"], "orchestrator_type": "docker"}
    if doc["Config"]["Hostname"]:
        c["local_hostname"] = doc["Config"]["Hostname"]
    address = doc["NetworkSettings"]["IPAddress"]
    if address:
        c["local_ipv4"] = [address]
    return c


MIX_EXTRA = {
    "web": {"labels": {"tier": "front", "note": "first line"},
            "kubernetes_pod_name": "web-pod", "ecs_task_def_version": 3,
            "security_opt": ["no-new-privileges"],
            "port_mapping": [{"container_port": 443, "protocol": "tcp", "external_ip": "0.0.0.0",
                              "external_port": 8443},
                             {"container_port": 80, "protocol": "tcp", "external_ip": "127.0.0.1",
                              "external_port": 8080}]},
    "exposed": {"port_mapping": [{"container_port": 9000, "protocol": "udp"}]},
    "hostnet": {"port_mapping": [{"container_port": 7000, "protocol": "tcp"}]},
    "paused": {},
}
IMAGE_LABELS = {"org.qx.image": "busybox"}


def check_docker_inventory(inv, dockerd, mix):
    assert inv.metadata is not None, inv.log[-3000:]
    assert inv.metadata["runtime_name"] == "docker"
    got = inv.containers()
    running = {name: cid for name, cid in mix.items() if name in MIX_EXTRA}
    assert sorted(got) == sorted(running.values()), "only running and paused containers"
    docs = {doc["Id"]: doc for doc in dockerd.inspect(list(running.values()))}
    image = dockerd.inspect([rp.DOCKER_IMAGE])[0]
    for name, cid in running.items():
        want = expected_container(docs[cid], image["Id"])
        want.update(MIX_EXTRA[name])
        want["labels"] = dict(IMAGE_LABELS, **MIX_EXTRA[name].get("labels", {}))
        have = dict(got[cid])
        if "port_mapping" in have:
            have["port_mapping"] = sorted(have["port_mapping"], key=lambda p: p["container_port"])
            want["port_mapping"] = sorted(want["port_mapping"], key=lambda p: p["container_port"])
        assert have == want, name
    assert docs[mix["exposed"]]["Args"][2:] == rp.ODD_ARGS, "the daemon kept the odd arguments"
    images = inv.metadata["images"]
    assert len(images) == 1
    assert images[0] == {
        "id": image["Id"], "created": image["Created"], "docker_version": image["DockerVersion"],
        "size": image["Size"], "command": image["Config"]["Cmd"],
        "repo_tags": [rp.DOCKER_IMAGE], "layers": image["RootFS"]["Layers"],
        "labels": {"org.qx.image": "busybox"}}


def test_inventory_matches_docker_inspect(tmp_path, dockerd, mix):
    inv = rp.Inventory(str(tmp_path), docker_host=dockerd.docker_host)
    check_docker_inventory(inv, dockerd, mix)
    # The container addresses are the host's too.
    assert docs_address(dockerd, mix["web"]) in inv.host["local_ipv4"]


def docs_address(dockerd, cid):
    return dockerd.inspect([cid])[0]["NetworkSettings"]["IPAddress"]


def test_runtime_listing_no_container_leaves_the_inventory_to_docker(tmp_path, dockerd,
                                                                    containerd, mix):
    """The stock Docker host: containerd's CRI plugin answers and lists
    none of Docker's containers, which live in another namespace."""
    client = cri_client.CriClient(containerd.socket)
    assert list(client.list_running()) == [], "no pods of the CRI tests left"
    client.close()
    inv = rp.Inventory(str(tmp_path), cri_socket=containerd.socket, docker_host=dockerd.docker_host)
    assert inv.lines("QEL02233", "engine 'containerd-"), inv.log[-3000:]
    check_docker_inventory(inv, dockerd, mix)


def test_containers_and_images_that_go_away_are_left_out(tmp_path, dockerd, mix):
    """One container is removed right after `docker ps` listed it, another
    with its image right after the container inspect: the real command
    line fails both inspects ("No such object") and prints the others."""
    d = dockerd.docker
    d("import", "--change", "LABEL org.qx.image=short-lived", "--change", 'CMD ["/bin/sleep", "1000"]',
      "-", "qx.test/short-lived:1", data=rp.busybox_rootfs())
    gone = d("run", "-d", "--name", "qx-gone", rp.DOCKER_IMAGE).strip()
    brief = d("run", "-d", "--name", "qx-brief", "qx.test/short-lived:1").strip()
    real = "DOCKER_HOST=%s /usr/bin/docker" % dockerd.docker_host
    bin_dir = docker_wrapper(tmp_path, (
        'case "$*" in\n'
        '  *" ps "*) %s ps -q --no-trunc; %s rm -f %s >/dev/null; exit 0;;\n'
        '  *"State"*) %s "$@"; rc=$?; %s rm -f %s >/dev/null; '
        '%s rmi -f qx.test/short-lived:1 >/dev/null; exit $rc;;\n'
        'esac') % (real, real, gone, real, real, brief, real))
    inv = rp.Inventory(str(tmp_path), docker_host=dockerd.docker_host, path_dirs=[bin_dir])
    got = inv.containers()
    assert sorted(got) == sorted(running_ids(dockerd) + [brief]), inv.lines("QEL022")
    image = dockerd.inspect([rp.DOCKER_IMAGE])[0]
    assert [i["id"] for i in inv.metadata.get("images", [])] == [image["Id"]], inv.lines("QEL022")
    assert len(inv.lines("QEL02259", "exit status 0x1")) == 2, inv.log[-3000:]
    assert not inv.lines("QEL02211") and not inv.lines("QEL02222")


def slow_docker_wrapper(tmp_path):
    """A "docker" first on the search path for a slow host: `docker ps`
    lists tmp_path/ps.out; an inspect waits n*n/2048 s for its n names (64
    names 2 s, the few hundred of one command line well past the runner's
    30 s limit), then runs the real command line. calls.log gets "ps" for
    each listing, "start PID KIND NAMES..." when an inspect starts and "end
    PID" when it ended on its own (a run the runner cut short has none)."""
    log = tmp_path / "calls.log"
    return docker_wrapper(tmp_path, (
        'case "$*" in *" ps "*) echo ps >> %s; cat %s/ps.out; exit 0;; esac\n'
        'kind=images; case "$*" in *State*) kind=containers;; esac\n'
        'n=0; names=; after=\n'
        'for a in "$@"; do\n'
        '  if [ -n "$after" ]; then n=$((n + 1)); names="$names $a"; fi\n'
        '  case "$a" in --format=*) after=1;; esac\n'
        'done\n'
        'echo "start $$ $kind$names" >> %s\n'
        'sleep "$(awk -v n=$n \'BEGIN { print n * n / 4096 }\')"\n'
        '/usr/bin/docker "$@"; rc=$?\n'
        'echo "end $$" >> %s\n'
        'exit $rc') % (log, tmp_path, log, log))


def inspect_cycles(log_text):
    """The container inspect runs of each cycle from a slow_docker_wrapper
    log: per cycle a list of (names, ended)."""
    cycles, runs = [], {}
    for line in log_text.splitlines():
        words = line.split(" ")
        if words[0] == "ps":
            cycles.append([])
        elif words[0] == "start" and words[2] == "containers":
            runs[words[1]] = [words[3:], False]
            cycles[-1].append(runs[words[1]])
        elif words[0] == "end" and words[1] in runs:
            runs[words[1]][1] = True
    return [[tuple(run) for run in cycle] for cycle in cycles]


def run_cycles(tmp_path, dockerd, path_dirs, count):
    """count inventory cycles in one process (tests/helpers/inventory_cycles):
    the container ids each reported, and the log."""
    root = tmp_path / "root"
    root.mkdir(exist_ok=True)
    env = dict(os.environ, QX_SYSTEM_ROOT=str(root), DOCKER_HOST=dockerd.docker_host,
               PATH=":".join(list(path_dirs) + ["/usr/bin", "/bin"]))
    r = subprocess.run([os.path.join(rp.BUILD, "tests", "inventory_cycles"), str(count)],
                       env=env, capture_output=True, text=True,
                       timeout=load_support.scaled(600))
    assert r.returncode == 0, r.stderr[-4000:]
    reported = []
    for line in r.stdout.splitlines():
        if line.startswith("cycle "):
            reported.append([])
        else:
            reported[-1].append(line)
    return reported, r.stderr


def test_more_containers_than_one_command_line_names(tmp_path, dockerd, mix):
    """`docker ps` of a slow host with 470 running containers (a fake list:
    the real ones among ids of containers the daemon does not have), over
    two inventory cycles of one agent. Cycle 1: the first inspect, as long
    as one command line holds, is cut short at the runner's time limit;
    its names and the rest go once each in smaller runs that end in time.
    Cycle 2 starts at the size that ended in time: no run is cut short and
    each id is inspected once. Every run fits the command-line limit, the
    real containers are reported in both, and no error is logged."""
    real_ids = running_ids(dockerd)
    fake = [secrets.token_hex(32) for _ in range(470 - len(real_ids))]
    listed = fake[:200] + real_ids + fake[200:]
    (tmp_path / "ps.out").write_text("".join(i + "\n" for i in listed))
    bin_dir = slow_docker_wrapper(tmp_path)
    reported, log = run_cycles(tmp_path, dockerd, [bin_dir], 2)
    assert [sorted(ids) for ids in reported] == [sorted(real_ids)] * 2, log[-3000:]
    assert "WNQ00246" not in log, "no command line over the limit"
    first, second = inspect_cycles((tmp_path / "calls.log").read_text())
    shape = "runs (names, ended): %s then %s" % tuple(
        [(len(names), ended) for names, ended in cycle] for cycle in (first, second))

    cut = [names for names, ended in first if not ended]
    assert len(cut) == 1 and first[0] == (cut[0], False), shape
    assert len(cut[0]) > 64, "the first run is as long as one command line holds"
    again = [names for names, ended in first[1:]]
    assert [i for names in again for i in names] == listed, "then each id once, in order; " + shape
    size = len(again[0])
    assert size < len(cut[0]) and all(len(names) <= size for names in again), shape

    assert all(ended for names, ended in second), "cycle 2: no run cut short; " + shape
    assert [i for names, ended in second for i in names] == listed, "each id once, in order"
    assert [len(names) for names, ended in second[:-1]] == [size] * (len(second) - 1), \
        "cycle 2 runs at the size that ended in time from its start; " + shape
    assert len(second) == -(-len(listed) // size), shape
    assert log.count("QEL00209") == 1, "the runner ended one run at its limit"
    assert "QEL02211" not in log and "QEL02222" not in log, "a run cut short is no failure"
