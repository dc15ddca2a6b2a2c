"""The CRI inventory against a real containerd (CRI plugin on, CNI bridge
inside the test network namespace; pods and containers made over the CRI
by the test client): the agent's records against the runtime's own status
calls for pod and host networks, running, exited and created containers,
port mappings from the pod and from an annotation, multi-line labels and
odd arguments; the runtime comes first when it lists containers; the
runtime's error answers reach the log as its status."""
import datetime
import json
import os
import subprocess
import time
import load_support  # bounds below: seconds on an idle machine, well above what each step takes there, times the load

import pytest

import real_peer_support as rp
import cri_client  # noqa: E402  (tests/peers, on the path through real_peer_support)

pytestmark = [pytest.mark.real_peer, pytest.mark.xdist_group("real_peer")]

CALLS = os.path.join(rp.BUILD, "tests", "cri_status_calls")


@pytest.fixture(scope="module")
def cri(containerd):
    client = cri_client.CriClient(containerd.socket)
    yield client
    client.close()


@pytest.fixture(scope="module")
def pods(cri, containerd):
    """name -> (pod id, {container name: id}) of the module's pods."""
    logs = os.path.join(containerd.dir, "logs")
    web = cri.pod_config("web", hostname="web-pod",
                         labels={"app": "web", "io.kubernetes.pod.name": "web",
                                 "io.kubernetes.pod.namespace": "qx"},
                         annotations={"note": rp.NOTE},
                         ports=[(0, 80, 8080, "127.0.0.1"), (1, 53, 5353, "")], log_dir=logs)
    hostnet = cri.pod_config("hostnet", host_network=True, log_dir=logs)
    made = {}
    try:
        web_id = cri.run_pod(web)
        made["web"] = (web_id, {})
        containers = made["web"][1]
        containers["main"] = cri.create_container(
            web_id, web, "main", rp.CRI_IMAGE, command=["/bin/sh", "-c"],
            args=["sleep 100000"] + rp.ODD_ARGS,
            labels={"io.kubernetes.container.name": "main", "tier": rp.NOTE, "app": "main"})
        containers["sidecar"] = cri.create_container(
            web_id, web, "sidecar", rp.CRI_IMAGE, args=["sleep 100001"],
            labels={"io.kubernetes.container.name": "sidecar"},
            annotations={"io.kubernetes.container.ports":
                         '[{"containerPort": 9090, "protocol": "UDP"}]'})
        containers["done"] = cri.create_container(web_id, web, "done", rp.CRI_IMAGE,
                                                  command=["/bin/true"])
        containers["created"] = cri.create_container(web_id, web, "created", rp.CRI_IMAGE)
        for name in ("main", "sidecar", "done"):
            cri.start_container(containers[name])
        host_id = cri.run_pod(hostnet)
        made["hostnet"] = (host_id, {})
        made["hostnet"][1]["agent"] = cri.create_container(
            host_id, hostnet, "agent", rp.CRI_IMAGE, args=["sleep 100002"],
            labels={"io.kubernetes.container.name": "agent",
                    "com.amazonaws.ecs.container-name": "agent"})
        cri.start_container(made["hostnet"][1]["agent"])
        wait_exited(cri, containers["done"])
        yield made
    finally:
        for pod_id, _ in made.values():
            cri.stop_pod(pod_id)
            cri.remove_pod(pod_id)


def wait_exited(cri, cid):
    for _ in range(600):
        if cri.container_status(cid).status.state == cri_client.cri.CONTAINER_EXITED:
            return
        time.sleep(0.1)
    raise AssertionError("container %s did not exit" % cid)


def rfc3339(ns):
    seconds, rest = divmod(ns, 10 ** 9)
    t = datetime.datetime.fromtimestamp(seconds, datetime.timezone.utc)
    return t.strftime("%Y-%m-%dT%H:%M:%S") + ".%09dZ" % rest


IMAGE_LABELS = {"org.qx.image": "busybox", "org.qx.level": 3}


def runtime_view(cri, cid):
    """What the runtime's own status calls say of a container: the values
    it decides (process id, creation time, pod and its address)."""
    status = cri.container_status(cid)
    info = json.loads(status.info["info"])
    pod_id = info["sandboxID"]
    pod = cri.pod_status(pod_id).status
    view = {"id": cid, "pid": info["pid"], "name": status.status.metadata.name,
            "created": rfc3339(status.status.created_at), "pod": pod_id,
            "command": info["runtimeSpec"]["process"]["args"]}
    if pod.network.ip:
        view["local_ipv4"] = [pod.network.ip]
    return view, pod_id


def test_inventory_matches_the_runtime_status(tmp_path, containerd, pods, cri):
    inv = rp.Inventory(str(tmp_path), cri_socket=containerd.socket)
    assert inv.metadata is not None, inv.log[-3000:]
    web_pod, web = pods["web"]
    host_pod, host = pods["hostnet"]
    running = [web["main"], web["sidecar"], host["agent"]]
    assert sorted(c.id for c in cri.list_running()) == sorted(running)
    got = inv.containers()
    assert sorted(got) == sorted(running), "exited and created containers are left out"
    image = cri.image_status(rp.CRI_IMAGE).image
    pod_labels = {"app": "web", "annotation.note": "first line"}
    want = {
        web["main"]: {
            "kubernetes_container_name": "main", "kubernetes_pod_name": "web",
            "kubernetes_pod_namespace": "qx", "orchestrator_type": "kubernetes",
            "network_mode": "pod:" + web_pod, "local_hostname": "web-pod",
            "labels": dict(IMAGE_LABELS, **dict(pod_labels, app="main", tier="first line")),
            "port_mapping": [
                {"container_port": 53, "protocol": "udp", "external_port": 5353},
                {"container_port": 80, "protocol": "tcp", "external_ip": "127.0.0.1",
                 "external_port": 8080}]},
        web["sidecar"]: {
            "kubernetes_container_name": "sidecar", "kubernetes_pod_name": "web",
            "kubernetes_pod_namespace": "qx", "orchestrator_type": "kubernetes",
            "network_mode": "pod:" + web_pod, "local_hostname": "web-pod",
            "labels": dict(IMAGE_LABELS, **pod_labels, **{
                "annotation.io.kubernetes.container.ports":
                    '[{"containerPort": 9090, "protocol": "UDP"}]'}),
            "port_mapping": [{"container_port": 9090, "protocol": "udp"}]},
        host["agent"]: {
            "kubernetes_container_name": "agent", "ecs_container_name": "agent",
            "orchestrator_type": "eks", "network_mode": "host", "labels": dict(IMAGE_LABELS),
            "security_opt": ['namespace_options={"network":2}']},
    }
    for cid, extra in want.items():
        view, _ = runtime_view(cri, cid)
        view.update(extra, image="sha256:" + image.id if len(image.id) == 64 else image.id)
        assert got[cid] == view, got[cid]["name"]
    assert got[web["main"]]["command"] == ["/bin/sh", "-c", "sleep 100000"] + rp.ODD_ARGS
    assert inv.metadata["images"] == [{
        "id": got[web["main"]]["image"], "ref": cri.list_running()[0].image_ref,
        "repo_tags": [rp.CRI_IMAGE], "size": image.size, "created": "2024-01-02T03:04:05Z",
        "author": "qx tests", "command": ["sleep 100000"], "entry_point": ["/bin/sh", "-c"],
        "layers": [json.loads(cri.image_status(rp.CRI_IMAGE).info["info"])
                   ["imageSpec"]["rootfs"]["diff_ids"][0]],
        "labels": IMAGE_LABELS}]
    assert (inv.metadata["runtime_name"], inv.metadata["runtime_version"]) == \
        ("containerd", subprocess.run(["containerd", "--version"], capture_output=True,
                                      text=True).stdout.split()[2])


def test_runtime_first_when_it_lists_containers(tmp_path, containerd, dockerd, pods):
    """Docker has containers of its own, and the runtime lists its pods'
    containers: the runtime's is the inventory, Docker is never asked."""
    dockerd.docker("run", "-d", "--name", "qx-beside-cri", rp.DOCKER_IMAGE)
    try:
        bin_dir = tmp_path / "bin"
        bin_dir.mkdir()
        (bin_dir / "docker").write_text("#!/bin/sh\necho called >> %s/calls.log\n"
                                        "exec /usr/bin/docker \"$@\"\n" % tmp_path)
        (bin_dir / "docker").chmod(0o755)
        inv = rp.Inventory(str(tmp_path), cri_socket=containerd.socket,
                           docker_host=dockerd.docker_host, path_dirs=[str(bin_dir)])
    finally:
        dockerd.docker("rm", "-f", "qx-beside-cri")
    assert inv.metadata["runtime_name"] == "containerd"
    assert sorted(inv.containers()) == sorted(list(pods["web"][1][n] for n in ("main", "sidecar"))
                                              + [pods["hostnet"][1]["agent"]])
    assert not (tmp_path / "calls.log").exists()


def test_error_answers_are_the_runtime_status(tmp_path, containerd):
    """The runtime answers a call it has no method for before it reads the
    request, and resets the stream while the request is still being sent.
    Each such call is logged with the runtime's status, never as a
    transport failure."""
    root = tmp_path / "root" / "run" / "containerd"
    root.mkdir(parents=True)
    os.symlink(containerd.socket, str(root / "containerd.sock"))
    r = subprocess.run([CALLS, "30", "/runtime.%s.RuntimeService/NoSuchCall"], capture_output=True,
                       text=True, env=dict(os.environ, QX_SYSTEM_ROOT=str(tmp_path / "root")),
                       timeout=load_support.scaled(300))
    assert r.returncode == 0, r.stderr[-3000:]
    assert r.stdout.split() == ["failed"] * 30
    lines = r.stderr.splitlines()
    transport = [i for i, line in enumerate(lines) if "QEL02100" in line]
    assert transport == [], "\n".join(lines[max(0, transport[0] - 15):transport[0] + 1])
    status = [line for line in r.stderr.splitlines()
              if "QEL02101E" in line and "(12) unknown method NoSuchCall" in line]
    assert len(status) == 30, r.stderr[-3000:]




# Images whose labels make the runtime's verbose ImageStatus answer longer
# than one HTTP/2 data frame (16 KB) and shorter than the stream's first
# window (64 KB): 17, 30 and 60 KB.
BIG_IMAGES = {"qx.test/labels-%d:1" % kb: {"org.qx.big.%02d" % i: "v%02d-" % i + "x" * (kb * 50 - 14)
                                            for i in range(20)} for kb in (17, 30, 60)}


def image_call_ms(tmp_path, ref, count):
    """Milliseconds of each of count ImageStatus calls on one session, and
    the reply sizes."""
    r = subprocess.run([CALLS, str(count), "image=" + ref], capture_output=True, text=True,
                       env=dict(os.environ, QX_SYSTEM_ROOT=str(tmp_path / "root")), timeout=load_support.scaled(300))
    assert r.returncode == 0, r.stderr[-3000:]
    calls = [line.split() for line in r.stdout.splitlines()]
    assert [c[0] for c in calls] == ["answered"] * count, r.stderr[-3000:]
    return [int(c[1]) for c in calls], {int(c[2]) for c in calls}


def test_answers_longer_than_one_frame_do_not_stall(tmp_path, containerd, cri):
    """The calls for those images cost about what those for the plain image
    cost (a stall costs 0.2 or 2.2 s in about half the calls), and a
    container of one gets every label in the installed inventory."""
    for name, labels in BIG_IMAGES.items():
        containerd.import_image(name, ["/bin/sh", "-c"], ["sleep 100000"], labels)
    root = tmp_path / "root" / "run" / "containerd"
    root.mkdir(parents=True)
    os.symlink(containerd.socket, str(root / "containerd.sock"))
    pod_id = None
    try:
        figures, big_ms = {}, 0
        for name in BIG_IMAGES:
            ms, sizes = image_call_ms(tmp_path, name, 8)
            assert all(16384 < n < 65535 for n in sizes), (name, sizes)
            figures[name] = ms
            big_ms += sum(ms)
        plain, _ = image_call_ms(tmp_path, rp.CRI_IMAGE, 8 * len(BIG_IMAGES))
        assert big_ms < 3 * sum(plain) + 300, "ImageStatus ms: %s, plain image: %s" % (figures, plain)
        name, labels = list(BIG_IMAGES.items())[1]
        config = cri.pod_config("labels", log_dir=os.path.join(containerd.dir, "logs"))
        pod_id = cri.run_pod(config)
        cid = cri.create_container(pod_id, config, "big", name)
        cri.start_container(cid)
        inv = rp.Inventory(str(tmp_path / "inv"), cri_socket=containerd.socket)
        assert inv.containers()[cid]["labels"] == labels
    finally:
        if pod_id:
            cri.stop_pod(pod_id)
            cri.remove_pod(pod_id)
        for name in BIG_IMAGES:
            containerd.ctr("-n", "k8s.io", "image", "rm", name)
