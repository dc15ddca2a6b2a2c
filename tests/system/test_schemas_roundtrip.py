"""The Python classes that the fake peers use read what the agent's C++
classes write, and the other way round, for every schema group."""
import base64
import os
import subprocess
import sys
import load_support  # bounds below: seconds on an idle machine, well above what each step takes there, times the load

import pytest
from google.protobuf import json_format
from google.protobuf.message import DecodeError

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "peers"))
import qx_schemas  # noqa: E402

HELPER = os.path.join(qx_schemas.BUILD_DIR, "tests", "proto_roundtrip")


def b64(data):
    return base64.b64encode(data).decode()


PACKAGE_INFO = {
    "name": "tarvo", "type": "package", "version": "1.2.3",
    "file": {"name": "a.msi", "sha1": "da39a3ee5e6b4b0d3255bfef95601890afd80709",
             "sources": [{"schema": "http", "host": "dl.invalid", "port": 8080,
                          "uri_ref": "/a.msi"}]},
    "other_files": [{"name": "b.cfg", "sha1": "DA39A3EE5E6B4B0D3255BFEF95601890AFD80709"}],
    "deps": [{"name": "base"}],
    "version_command": [{"command_line": "ver &n", "success_codes": [0]}],
    "install_command": [{"command_line": "msiexec /i &p", "input": "y\n",
                         "success_codes": [0, 3010], "reboot_codes": [1641]}],
    "stop_command": [{"command_line": "stop"}],
    "start_command": [{"command_line": "start", "success_codes": [0]}],
}

# The same values as the helper's table, built here through another path
# (the JSON mapping) so that both sides are filled independently.
CASES = {
    "qel_proto.response": {
        "status": "response_status_protocol_error", "size": 0,
        "protocol_error_code": "protocol_error_code_bad_request",
        "protocol_error_details": "bad input", "instance_id": "master",
        "request_name": "qel_config"},
    "qel_proto.header": {
        "request": {"name": "master_config", "size": 12},
        "message": {"name": "qel_idle", "size": 2, "instance_id": "ctl"}},
    "host_metadata.metadata": {
        "host_uuid": "6f1c", "data_checksum": b64(bytes(i * 13 for i in range(20))),
        "timestamp": 1700000000,
        "data": {"elem": [
            {"key": "os_type", "value": {"str": "windows"}},
            {"key": "count", "value": {"i": -5}},
            {"key": "ok", "value": {"b": True}},
            {"key": "addrs", "value": {"list": {"elem": [{"str": "10.0.0.1"},
                                                         {"str": "fe80::1"}]}}},
            {"key": "nested", "value": {"dict": {"elem": [{"key": "k", "value": {"str": ""}}]}}},
            {"key": "empty", "value": {}}]},
        "transport_status": {"response_code": 202, "request_error": 0, "details": "accepted"}},
    "qel_control_proto.transport_config_input": {
        "config": {"account_id": "acct-1",
                   "request_headers": {"elem": [{"key": "X-Token", "value": {"str": "t"}}]},
                   "endpoints": [{"schema": "https", "host": "ingest.example.invalid",
                                  "port": 443, "uri_ref": "/v1"},
                                 {"port": 0, "uri_ref": "/data"}],
                   "enabled_types": ["hostmeta"]},
        "config_version": "7"},
    "qel_control_proto.config_input": {
        "config": {"log_level": "debug", "log_mode": "log_mode_syslog", "log_buf_size": 65536,
                   "compress_level": "compress_level_best", "host_type": "host_type_amazon_ec2",
                   "max_checkin_interval": 120, "brimvale_masquerade_enabled": True},
        "config_version": "cfg-3"},
    "qel_control_proto.checkin_message": {
        "qel_config_version": b64(b"cfg-3"), "app_version": "2.26.0", "qel_version": "",
        "platform": "Windows-i386", "transport_config_version": b64(b"7")},
    "qel_health.status_update": {
        "status": "STATUS_WARNING", "timestamp": 1700000001,
        "item": [{"type": "WARNING_UPDATE", "details": "disk low"},
                 {"type": "INFO_UPDATE", "details": "restarted"}]},
    "qel_provision.error_description": {
        "originator": "ostrel", "error_code": "request_error", "description": "try later",
        "retry_wait_hint": 30, "retry_timeout": 600},
    "master_proto.config_input": {
        "client": [{"name": "tarvo", "instance_count": 2, "info": PACKAGE_INFO},
                   {"name": "kelmo-remote", "instance_count": 0}],
        "config_version": "m-9"},
    "master_proto.execute_output": {
        "exit_code": -1, "standard_output": "", "standard_error": "not found"},
    "master_proto.config_error_details": {
        "reason": "Unable to apply config, the following components are not installed "
                  "or have a problem: a, b",
        "missing_components": ["a", "b"]},
    "updater_proto.install_component_input": {
        "info": {"name": "master", "type": "executable", "version": "2.27.0",
                 "file": {"name": "qx-master.exe",
                          "sha1": "0123456789abcdef0123456789abcdef01234567",
                          "sources": [{"schema": "https", "port": 0,
                                       "uri_ref": "/agent/qx-master.exe"}]}},
        "strict": False},
    "updater_proto.update_agent_input": {"name": "master", "version": "2.27.0"},
    "runtime.v1.PodSandboxStatusResponse": {
        "status": {"id": "pod1",
                   "metadata": {"name": "web", "uid": "u1", "namespace": "default",
                                "attempt": 1},
                   "state": "SANDBOX_NOTREADY", "created_at": "1700000000000000000",
                   "network": {"ip": "10.1.0.5", "additional_ips": [{"ip": "fd00::5"}]},
                   "linux": {"namespaces": {"options": {"network": "NODE", "pid": "CONTAINER",
                                                        "ipc": "POD", "target_id": "c9"}}},
                   "labels": {"app": "web", "tier": "front"}, "annotations": {"a": "b"},
                   "runtime_handler": "runc"},
        "info": {"info": '{"pid":1}'}},
    "runtime.v1.ListContainersResponse": {
        "containers": [{"id": "c1", "pod_sandbox_id": "pod1", "metadata": {"name": "nginx"},
                        "image": {"image": "nginx:1", "annotations": {"k": "v"}},
                        "image_ref": "sha256:ab", "state": "CONTAINER_RUNNING",
                        "created_at": 5, "labels": {"l": "1"}},
                       {"id": "c2", "state": "CONTAINER_EXITED"}]},
    "runtime.v1.ContainerStatusResponse": {
        "status": {"id": "c1", "metadata": {"name": "nginx"}, "state": "CONTAINER_RUNNING",
                   "created_at": 1, "started_at": 2, "exit_code": -3,
                   "image": {"image": "nginx:1"}, "image_ref": "sha256:ab", "reason": "r",
                   "message": "m", "labels": {"a": "1"}, "annotations": {"b": "2"},
                   "mounts": [{"container_path": "/data", "host_path": "/srv", "readonly": True,
                               "propagation": "PROPAGATION_BIDIRECTIONAL"}],
                   "log_path": "/var/log/c1"},
        "info": {"info": '{"pid":42}'}},
    "runtime.v1.ImageStatusResponse": {
        "image": {"id": "sha256:ab", "repo_tags": ["nginx:1", "nginx:latest"],
                  "repo_digests": ["nginx@sha256:cd"], "size": 187000000,
                  "uid": {"value": 0}, "spec": {"image": "nginx:1"}, "pinned": True},
        "info": {"info": "{}"}},
}


def helper(*args):
    return subprocess.run([HELPER, *args], capture_output=True, text=True, timeout=load_support.scaled(30))


def expected(name):
    cls = qx_schemas.message_class(name)
    return json_format.ParseDict(CASES[name], cls())


def test_both_tables_hold_the_same_cases():
    out = helper("list")
    assert out.returncode == 0, out.stderr
    assert sorted(out.stdout.split()) == sorted(CASES)


@pytest.mark.parametrize("name", sorted(CASES))
def test_python_reads_what_cpp_writes(name):
    out = helper("write", name)
    assert out.returncode == 0, out.stderr
    got = qx_schemas.parse(qx_schemas.message_class(name), bytes.fromhex(out.stdout.strip()))
    assert got == expected(name)


@pytest.mark.parametrize("name", sorted(CASES))
def test_cpp_reads_what_python_writes(name):
    data = expected(name).SerializeToString()
    out = helper("check", name, data.hex())
    assert out.returncode == 0, out.stderr


def test_cpp_refuses_bytes_that_lack_a_required_field():
    # an update_agent_input without version
    out = helper("check", "updater_proto.update_agent_input", "0a066d6173746572")
    assert out.returncode == 1
    assert "parse failed" in out.stderr


def test_python_parse_checks_required_fields():
    # a response without instance_id
    with pytest.raises(DecodeError, match="instance_id"):
        qx_schemas.parse(qx_schemas.qel_proto.response, bytes.fromhex("08c801b206016e"))
    # an unlisted status (300) reads as absent, as in C++
    msg = qx_schemas.qel_proto.response()
    msg.ParseFromString(bytes.fromhex("08ac02aa060169b206016e"))
    assert not msg.HasField("status") and msg.status == 200
