#!/usr/bin/python3
"""Writes the seed corpora of fuzz/corpus/ from realistic inputs.

Usage: fuzz/seeds.py PROTO_PYTHON_DIR
PROTO_PYTHON_DIR holds the Python modules protoc makes from qel-proto/*.proto
(protoc -Iqel-proto --python_out=DIR qel-proto/*.proto). Seeds keep their
names, so running it again rewrites them in place. Reproducers of faults
found before are named repro-*; those a fuzzer found are kept as it wrote
them.
"""
import json
import os
import struct
import sys

sys.path.insert(0, sys.argv[1])
from qel_proto import piqi_pb2 as qp  # noqa: E402
from qel_control_proto import piqi_pb2 as qc  # noqa: E402
from qel_config import piqi_pb2 as qcfg  # noqa: E402
import cri_api_pb2 as cri  # noqa: E402

TOP = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus")
SEP = b"\n@@\n"


def put(target, name, data):
    d = os.path.join(TOP, target)
    os.makedirs(d, exist_ok=True)
    if isinstance(data, str):
        data = data.encode()
    with open(os.path.join(d, name), "wb") as f:
        f.write(data)


def packet(header, payload=b""):
    h = header.SerializePartialToString()
    return b"\x01\x00" + struct.pack(">I", len(h)) + h + payload


def packets():
    def req(name, payload=b""):
        h = qp.header()
        h.request.name = name
        h.request.size = len(payload)
        return packet(h, payload)

    def msg(name, payload=b""):
        h = qp.header()
        h.message.name = name
        h.message.size = len(payload)
        h.message.instance_id = "master"
        return packet(h, payload)

    put("packet", "initialize", req("qel_initialize"))
    reg = qc.register_input(host_uuid="0f8e1c2a-5b7d-4c3e-9a1f-2d4b6c8e0a13",
                            role_instance_uuid="9d1e2f3a-4b5c-6d7e-8f90-a1b2c3d4e5f6")
    put("packet", "register", req("qel_register", reg.SerializeToString()))
    cfg = qc.config_input(config_version="v7")
    cfg.config.log_level = 4
    cfg.config.log_mode = 1
    cfg.config.compress_level = 6
    cfg.config.log_buf_size = 65536
    put("packet", "config", req("qel_config", cfg.SerializeToString()))
    put("packet", "transport-config", req("qel_transport_config", transport_input().SerializeToString()))
    put("packet", "idle", msg("qel_idle", qc.idle_message(timeout=300).SerializeToString()))
    put("packet", "shutdown", msg("qel_shutdown"))
    put("packet", "unknown-request", req("app_status"))
    put("packet", "neither", packet(qp.header()))


def transport_input(account="123456789012"):
    t = qc.transport_config_input(config_version="tc-3")
    t.config.account_id = account
    e = t.config.request_headers.elem.add()
    e.key = "X-Upload-Token"
    e.value.str = "tok-1f2e3d"
    ep = t.config.endpoints.add()
    ep.port = 0
    ep.uri_ref = "/ingest"
    ep2 = t.config.endpoints.add()
    ep2.schema = 2
    ep2.host = "upload.example.invalid"
    ep2.port = 8443
    ep2.uri_ref = "/v2/ingest"
    t.config.enabled_types.append("hostmeta")
    return t


def transport():
    put("transport_config", "two-endpoints", transport_input().SerializeToString())
    put("transport_config", "removal", qc.transport_config_input().SerializeToString())


TASK = {
    "Cluster": "arn:aws:ecs:us-east-1:123456789012:cluster/web",
    "TaskARN": "arn:aws:ecs:us-east-1:123456789012:task/web/0a1b2c3d4e5f",
    "Family": "web", "Revision": "7", "LaunchType": "FARGATE",
    "AvailabilityZone": "us-east-1a",
    "Containers": [
        {"DockerId": "c2", "Name": "app", "DockerName": "ecs-web-7-app", "Image": "nginx:1",
         "ImageID": "sha256:img", "CreatedAt": "2024-01-01T00:00:00Z",
         "Labels": {"com.amazonaws.ecs.container-name": "app",
                    "com.amazonaws.ecs.task-definition-version": "7", "flag": True, "ratio": 0.5},
         "Networks": [{"NetworkMode": "awsvpc", "IPv4Addresses": ["10.0.1.5"],
                       "PrivateDNSName": "ip-10-0-1-5.ec2.internal",
                       "MACAddress": "0a:1b:2c:3d:4e:5f",
                       "IPv4SubnetCIDRBlock": "10.0.1.0/24"}]},
    ],
}


def ecs():
    probe = json.dumps({"TaskARN": TASK["TaskARN"], "LaunchType": "FARGATE"})
    put("ecs", "fargate-task", probe.encode() + SEP + json.dumps(TASK).encode())
    put("ecs", "ec2-launch", json.dumps({"TaskARN": TASK["TaskARN"], "LaunchType": "EC2"}))


def jsons():
    put("json", "task", json.dumps(TASK))
    put("json", "error", '{"originator":"provisioning","error_code":"deployment_not_found",'
                         '"description":"No deployment","retry_wait_hint":600}')
    put("json", "identity", json.dumps({"accountId": "123456789012", "region": "us-east-1",
                                        "instanceId": "i-0123456789abcdef0",
                                        "instanceType": "t3.micro", "imageId": "ami-0abc"}))
    put("json", "nested", '[1, -2.5e3, "a\\u0000b", {"k": [true, false, null]}, {}, []]')


def grpc(message):
    body = message.SerializeToString()
    return b"\x00" + struct.pack(">I", len(body)) + body


def cri_answers(labels=None):
    v = cri.VersionResponse(version="0.1.0", runtime_name="containerd", runtime_version="1.7.2",
                            runtime_api_version="v1")
    lst = cri.ListContainersResponse()
    c = lst.containers.add(id="a" * 64, pod_sandbox_id="p1", image_ref="sha256:" + "b" * 64)
    c.state = 1
    st = cri.ContainerStatusResponse()
    st.status.id = "a" * 64
    st.status.metadata.name = "web"
    st.status.state = 1
    st.status.created_at = 1700000000000000000
    st.status.image_ref = "sha256:" + "b" * 64
    st.status.labels["io.kubernetes.pod.namespace"] = "default"
    st.status.labels["io.kubernetes.container.name"] = "web"
    st.info["info"] = json.dumps({
        "pid": 1234,
        "config": {"linux": {"security_context": {"privileged": False, "run_as_user": 0}}},
        "runtimeSpec": {"process": {"args": ["nginx", "-g", "daemon off;"]}}})
    pod = cri.PodSandboxStatusResponse()
    pod.info["info"] = json.dumps({"config": {"hostname": "web-0", "port_mappings": [
        {"container_port": 8080, "host_ip": "0.0.0.0", "host_port": 80, "protocol": 0}]}})
    img = cri.ImageStatusResponse()
    img.image.id = "b" * 64
    img.image.repo_tags.append("docker.io/library/nginx:1")
    img.image.size = 142000000
    spec = {"created": 1500000000000000001, "author": "me", "rootfs": {"diff_ids": ["l1", "l2"]},
            "config": {"Cmd": ["nginx"], "Entrypoint": ["/e.sh"],
                       "Labels": labels if labels is not None else {"maintainer": "me"}}}
    img.info["info"] = json.dumps({"imageSpec": spec})
    return SEP.join(grpc(m) for m in (v, lst, st, pod, img))


def cri_pods():
    """Two containers of one image (one of them exited), two pods: one on the
    host network with addresses, one that shares a container's namespace
    and maps ports; an image with tags, digests, annotations and labels."""
    v = cri.VersionResponse(runtime_name="containerd", runtime_version="1.7.2")
    lst = cri.ListContainersResponse()
    for cid, pod in (("b" * 64, "p2"), ("a" * 64, "p1"), ("c1", "")):
        lst.containers.add(id=cid, pod_sandbox_id=pod, image_ref="sha256:" + "d" * 64, state=1)
    answers = [v, lst]
    for cid, state, labels in (("a" * 64, 1, {"io.kubernetes.pod.namespace": "qx",
                                              "com.amazonaws.ecs.cluster": "c", "app": "x"}),
                               ("b" * 64, 1, {"io.kubernetes.container.name": "side"})):
        st = cri.ContainerStatusResponse()
        st.status.id = cid
        st.status.state = state
        st.status.created_at = -1
        st.status.labels.update(labels)
        st.status.annotations["io.kubernetes.container.ports"] = \
            '[{"containerPort": 80, "hostPort": 8080, "protocol": "UDP"}]'
        st.info["info"] = json.dumps({"pid": "77", "config": {"linux": {"security_context": {
            "namespace_options": {"network": 2}, "caps": None, "ro": True, "n": 1.5}}},
            "runtimeSpec": {"process": {"args": ["sh", "", "-c", "x"]}}})
        pod = cri.PodSandboxStatusResponse()
        pod.status.id = "p1" if cid.startswith("a") else "p2"
        pod.status.network.ip = "10.1.2.3"
        pod.status.network.additional_ips.add(ip="fd00::5")
        pod.status.linux.namespaces.options.network = 2 if cid.startswith("a") else 1
        pod.status.labels["io.kubernetes.pod.name"] = "web"
        pod.info["info"] = json.dumps({"config": {"hostname": "", "port_mappings": [
            {"container_port": 53, "host_port": 5353, "protocol": 1}]},
            "runtimeSpec": {"hostname": "spec-host"}})
        answers += [st, pod]
    img = cri.ImageStatusResponse()
    img.image.id = "d" * 64
    img.image.repo_tags.extend(["docker.io/library/nginx:1", "docker.io/library/", "quay.io/x:1"])
    img.image.repo_digests.append("docker.io/foo/bar@sha256:01")
    img.image.size = 12
    img.image.spec.annotations["org.k"] = "v\r\nsecond"
    img.info["info"] = json.dumps({"imageSpec": {"created": "2024-01-02T03:04:05Z", "config": {
        "Cmd": None, "Entrypoint": ["/e.sh", ""], "Labels": {"app": "img", "n": 5}}}})
    answers.append(img)
    return SEP.join(grpc(m) for m in answers)


def cris():
    put("cri", "one-container", cri_answers())
    put("cri", "pods-and-shared-image", cri_pods())
    # Replies that are not one whole message each: two messages that merge,
    # a compressed flag, a runt, a prefix cut short, an empty body.
    one = cri_answers().split(SEP)
    put("cri", "split-replies", SEP.join([one[0], one[1][:5] + one[1][5:], one[2] + one[2],
                                          b"\x01" + one[3][1:], one[4][:40], b"\x00\x00"]))
    put("cri", "many-image-labels", cri_answers(many_labels(300)))


US, RS, FS, GS = "\x1f", "\x1e", "\x1c", "\x1d"


def docker():
    # The inspect templates' layout: texts quoted, lists ended by FS, pairs by RS.
    def q(text):
        return json.dumps(text)

    def items(*texts):
        return "".join(q(t) + FS for t in texts)

    cid = "c" * 64
    ps = cid + "\n"
    container = ("\n" + US.join([
        "1234", q(cid), q("/web"), q("web-host"), q("2024-01-01T00:00:00.000000000Z"),
        q("sha256:" + "d" * 64), q("bridge"), q("nginx") + FS + items("-g", "daemon off;"),
        items("seccomp=unconfined"), "80/tcp/0.0.0.0/8080,", "172.17.0.2/16,fe80::42/64,",
        q("io.kubernetes.pod.namespace") + FS + q("default") + RS + q("maint") + FS + q("me") + RS])
        + GS)
    image = ("\n" + US.join([
        q("sha256:" + "d" * 64), q(""), q("2023-06-01T00:00:00Z"), q("24.0.5"), q("me"), "142000000",
        items("nginx"), items("/e.sh"), items("nginx:1"), items("nginx@sha256:" + "e" * 64),
        items("sha256:l1"), q("maintainer") + FS + q("me") + RS]) + GS)
    put("docker", "one-container", (ps + SEP.decode() + container + SEP.decode() + image).encode())

    # Kubernetes and ECS labels (duplicates, a port annotation, an empty
    # value), a stopped container, IPv6 and exposed-only ports, one image
    # twice, CR LF line ends from the list, an escaped text; then a record
    # cut short and an image with labels and no entry point.
    def pairs(*kv):
        return "".join(q(k) + FS + q(v) + RS for k, v in kv)

    ids = ["%064x" % (0xa11ce + i) for i in range(4)]
    ps = "\r\n".join(ids) + "\r\n\r\n"
    annotation = json.dumps([{"containerPort": 8080, "hostIP": "10.0.0.1", "hostPort": 80, "protocol": "UDP"},
                             {"containerPort": 53, "protocol": 2}])
    records = [
        [ "4242", q(ids[0]), q("/k8s_web"), q("web-0"), q("2024-03-01T10:00:00Z"), q("sha256:" + "a" * 64),
          q("container:" + "b" * 64), q("/bin/web") + FS + items("--port", "8080"), "",
          "", "10.244.1.7/24,fd00:1::7/64,",
          pairs(("io.kubernetes.container.name", "web"), ("io.kubernetes.pod.name", "web-0"),
                ("io.kubernetes.pod.namespace", "prod"), ("io.kubernetes.pod.uid", "u-1"),
                ("io.kubernetes.container.name", "again"), ("io.kubernetes.container.ports", annotation),
                ("tier", "front\nsecond line"), ("empty", ""))],
        [ "0", q(ids[1]), q("/gone"), "", "", q("sha256:" + "a" * 64), "", "", "", "", "", ""],
        [ "77", q(ids[2]), q("/ecs-task"), q("ip-10-0-0-9"), q("2024-03-02T08:30:00Z"), q("sha256:" + "c" * 64),
          q("awsvpc"), q("/app") + FS, items("no-new-privileges", "no-new-privileges"),
          "9000/udp//,443/tcp/::/8443,", "172.17.0.9/16,2001:db8::9/64,fe80::9,",
          pairs(("com.amazonaws.ecs.cluster", "blue"), ("com.amazonaws.ecs.container-name", "app"),
                ("com.amazonaws.ecs.task-arn", "arn:aws:ecs:eu-west-1:123456789012:task/blue/0f"),
                ("com.amazonaws.ecs.task-definition-family", "app"),
                ("com.amazonaws.ecs.task-definition-version", "12"),
                ("io.kubernetes.container.name", "both"), ("q", "say \"hi\"\u001f"))],
    ]
    containers = "".join("\n" + US.join(r) + GS for r in records) + "\n" + "5\x1f" + q(ids[3]) + US + q("/cut")
    images = "".join("\n" + US.join(r) + GS for r in [
        [q("sha256:" + "a" * 64), q("sha256:" + "f" * 64), q("2023-06-01T00:00:00Z"), q("24.0.5"), q(""), "9000000",
         items("web"), "", items("web:1", "web:latest", "web:1"), items("web@sha256:" + "e" * 64),
         items("sha256:l1", "sha256:l2", "sha256:l3"),
         pairs(("maintainer", "me"), ("version", "3"), ("enabled", "true"), ("ratio", "1.0"))],
        [q("sha256:" + "c" * 64), q(""), q(""), q(""), q(""), "1", "", items("/app"), "", "", "", ""],
    ])
    put("docker", "labels-and-ports", (ps + SEP.decode() + containers + SEP.decode() + images).encode())


def cloud():
    ec2 = [b"\x00token-abc", b"i-0123456789abcdef0", b"ami-0abc", b"t3.micro", b"us-east-1a",
           b"ip-10-0-0-5.ec2.internal", b"ec2-3-4-5-6.compute-1.amazonaws.com", b"10.0.0.5",
           b"3.4.5.6", b"0a:1b:2c:3d:4e:5f/\n", b"10.0.0.0/24", b"2600:1f18::/56",
           b'{"accountId":"123456789012","region":"us-east-1"}']
    put("cloud", "ec2", ec2[0][:1] + SEP.join(x if i else x[1:] for i, x in enumerate(ec2)))
    azure = [b"\x01" + json.dumps({"compute": {"vmId": "0f8e1c2a-5b7d-4c3e-9a1f-2d4b6c8e0a13",
                                               "location": "westeurope", "vmSize": "Standard_B1s"},
                                   "network": {"interface": [{"ipv4": {"ipAddress": [
                                       {"privateIpAddress": "10.1.0.4", "publicIpAddress": "20.1.2.3"}]},
                                       "macAddress": "000D3A1B2C3D"}]}}).encode()]
    put("cloud", "azure", SEP.join(azure))
    put("cloud", "cloudstack", b"\x02" + SEP.join([b"i-42-VM", b"vm-42", b"10.1.1.5", b"185.1.2.3",
                                                   b"zone-1", b"Small Instance"]))


def http():
    put("http_answer", "ok", b"\x07{\"ok\":true}")
    put("http_answer", "retry-then-ok",
        b"\x03HTTP/1.1 503 Busy\r\nRetry-After: 2\r\nContent-Length: 0\r\n\r\n" + SEP + b"{}")
    put("http_answer", "redirect",
        b"\x01HTTP/1.1 301 Moved\r\nLocation: http://other.test:9000/next\r\nContent-Length: 0\r\n\r\n"
        + SEP + b"{}")
    put("http_answer", "chunked-gzip-header",
        b"\x4cHTTP/1.1 200 OK\r\nContent-Type: text/html\r\nTransfer-Encoding: chunked\r\n"
        b"Content-Encoding: identity\r\nVia: 1.1 proxy\r\n\r\n5\r\nhello\r\n0\r\n\r\n")
    put("http_answer", "date-retry",
        b"\x02HTTP/1.1 429 Slow\r\nRetry-After: Wed, 21 Oct 2026 07:28:00 GMT\r\nContent-Length: 2\r\n\r\nno")


def provision():
    cert = ("-----BEGIN CERTIFICATE-----\nMIIBszCCAVmgAwIBAgIUQ2VydGlmaWNhdGVGb3JGdXp6\n"
            "-----END CERTIFICATE-----\n")
    key = "-----BEGIN PRIVATE KEY-----\nMIGHAgEAMBMGByqGSM49AgEGCCqGSM49AwEHBG0wawIB\n-----END PRIVATE KEY-----\n"
    rsa = ("-----BEGIN RSA PRIVATE KEY-----\nMIIEowIBAAKCAQEAx\n-----END RSA PRIVATE KEY-----\n")
    put("provision", "pkcs8", "\x00" + cert + key)
    put("provision", "rsa", "\x00" + cert + rsa)
    put("provision", "error-409", "\x05" + '{"originator":"provisioning","error_code":"conflict",'
                                  '"description":"Host exists","retry_wait_hint":30}')


def small():
    put("version", "dotted", b"1.2.10.4" + SEP + b"1.2.9.40")
    put("version", "epoch", b"2:1.0-rc1" + SEP + b"1:9.9")
    put("cmdline", "substitutions",
        b'"&p" --install --key=secret &{ProgramFiles;TEMP}\\x \'&n-&v\' &f &i' + SEP + b"agent" + SEP
        + b"2.1.0" + SEP + b"qx-agent.exe")
    put("cmdline", "version-target", b"&i --version")
    # A line as long as the fuzzers make them, of the pieces that cost most.
    put("cmdline", "repro-long-line", b"app " + b"&x" * 12000 + b"&{" * 12000 + b" --key v" * 1000)
    put("host_addr", "addresses", SEP.join([b"10.0.0.5", b"24", b"3.4.5.6", b"2600:1f18::1", b"64",
                                            b"fe80::1%eth0", b"0a:1b:2c:3d:4e:5f", b"000D3A1B2C3D",
                                            b"ip-10-0-0-5.ec2.internal", b"\r\nfirst\nsecond"]))
    put("reg_tool", "add-query", b"add\0SOFTWARE\\Vantrel\\agent\0/v\0Name\0/t\0REG_MULTI_SZ\0/d\0a\\0b")
    put("reg_tool", "dword", b"add\0HKLM\\SOFTWARE\\Test\0/v\0N\0/t\0REG_DWORD\0/d\0x10\0/f")
    put("reg_tool", "export", b"export\0HKLM\\SOFTWARE\0out.reg")
    put("reg_tool", "delete-all", b"delete\0SOFTWARE\\Test\0/va\0/f")
    put("deflate", "text", b"\x06\x40" + b"host metadata " * 64)
    put("deflate", "stored", b"\x00\x10" + bytes(range(256)))


def many_labels(count):
    digits = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
    out = {}
    for i in range(count):
        name, n = "", i
        while True:
            name += digits[n % 62]
            n //= 62
            if not n:
                break
        out[name] = "v"
    return out


def reproducers():
    # Object walks that started again from the first member for each one.
    task = {"TaskARN": TASK["TaskARN"], "Containers": [
        {"DockerId": "c1", "ImageID": "sha256:img", "Labels": many_labels(90000)}]}
    put("ecs", "repro-many-labels", json.dumps({"TaskARN": TASK["TaskARN"]}).encode() + SEP
        + json.dumps(task, separators=(",", ":")).encode())
    # A certificate without its end line (the one after the key was taken).
    put("provision", "repro-cert-end-after-key",
        "\x00-----BEGIN CERTIFICATE-----\nMIIB\n-----BEGIN PRIVATE KEY-----\nMIGH\n"
        "-----END PRIVATE KEY-----\n-----END CERTIFICATE-----\n")
    put("provision", "repro-key-without-end",
        "\x00-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n-----BEGIN PRIVATE KEY-----\nMIGH\n")
    # An account id that climbs out of the upload path.
    put("transport_config", "repro-account-path", transport_input("../../admin?x=").SerializeToString())
    # A secret deleted from the registry.
    put("reg_tool", "repro-delete-secret", b"delete\0SOFTWARE\\Vantrel\\agent\0/v\0ApiKey\0/f")


if __name__ == "__main__":
    reproducers()
    packets()
    transport()
    ecs()
    jsons()
    cris()
    docker()
    cloud()
    http()
    provision()
    small()
