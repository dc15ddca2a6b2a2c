"""Packets built by the agent's C++ framing are read by the Python classes
that the fake controller uses, and packets built in Python are read by the
agent, compressed and not, with sections; ill-formed ones are refused."""
import os
import struct
import subprocess
import sys
import load_support  # bounds below: seconds on an idle machine, well above what each step takes there, times the load
import zlib

import pytest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "peers"))
import qx_schemas  # noqa: E402
from qx_schemas import qel_control_proto, qel_health, qel_proto, host_metadata  # noqa: E402

TOOL = os.path.join(qx_schemas.BUILD_DIR, "tests", "packet_tool")


def decode(body):
    """Header, payload and (name, data) sections of an uncompressed packet."""
    assert body[:2] == b"\x01\x00"
    (h,) = struct.unpack(">I", body[2:6])
    header = qel_proto.header()
    header.ParseFromString(body[6:6 + h])
    part = header.request if header.HasField("request") else (
        header.response if header.HasField("response") else header.message)
    at = 6 + h
    payload = body[at:at + part.size]
    at += part.size
    sections = []
    while at < len(body):
        (s,) = struct.unpack(">I", body[at:at + 4])
        sh = qel_proto.section_header()
        sh.ParseFromString(body[at + 4:at + 4 + s])
        at += 4 + s
        sections.append((sh.name, body[at:at + sh.size]))
        at += sh.size
    assert at == len(body)
    return header, payload, sections


def frame(header, payload=b"", sections=()):
    h = header.SerializeToString()
    out = b"\x01\x00" + struct.pack(">I", len(h)) + h + payload
    for name, data in sections:
        sh = qel_proto.section_header(name=name, size=len(data))
        shs = sh.SerializeToString()
        out += struct.pack(">I", len(shs)) + shs + data
    return out


def build(case, level):
    body = subprocess.run([TOOL, "build", case, str(level)], check=True,
                          capture_output=True, timeout=load_support.scaled(30)).stdout
    if level:
        d = zlib.decompressobj()
        plain = d.decompress(body)
        assert d.eof and not d.unused_data, "one complete zlib stream"
        return plain
    return body


def log_texts(data):
    texts, at = [], 0
    while at < len(data):
        (length,) = struct.unpack(">I", data[at:at + 4])
        texts.append(data[at + 8:at + length].rstrip(b"\0").decode())
        at += length
    return texts


def expect_response(status, name, size, payload_cls=None, payload_check=None):
    def check(header, payload, sections):
        r = header.response
        assert header.HasField("response") and not header.HasField("message")
        assert (r.status, r.request_name, r.instance_id) == (status, name, "master")
        assert r.HasField("size") == (size is not None)
        if size is not None:
            assert r.size == size
        if payload_cls:
            msg = payload_cls()
            msg.ParseFromString(payload)
            payload_check(msg)
        else:
            assert payload == b""
        return r
    return check


def check_protocol_error(header, payload, sections):
    r = expect_response(1000, "qel_config", None)(header, payload, sections)
    assert (r.protocol_error_code, r.protocol_error_details) == (404, "no request handler is registered")


def check_message(header, payload, sections):
    m = header.message
    assert (m.name, m.instance_id) == ("qel_hello", "master")
    c = qel_control_proto.checkin_message()
    c.ParseFromString(payload)
    assert (c.app_version, c.platform, c.HasField("qel_version")) == ("2.26.0", "Windows-i386", True)
    names = [n for n, _ in sections]
    assert names == ["host_metadata", "deployment_json", "qel_health_update", "qel_logs"]
    md = host_metadata.metadata()
    md.ParseFromString(sections[0][1])
    assert md.host_uuid == "h-1"
    assert sections[1][1] == b'{"a": 1}'
    health = qel_health.status_update()
    health.ParseFromString(sections[2][1])
    assert health.status == qel_health.STATUS_WARNING and health.timestamp > 0
    assert [(i.type, i.details) for i in health.item] == [(qel_health.WARNING_UPDATE, "QMS00001 disk low")]
    assert any("before message" in t for t in log_texts(sections[3][1]))


BUILT = {
    "ok": expect_response(200, "qel_config", 0),
    "ok_ex": expect_response(200, "master_update", 3003, qel_control_proto.checkin_message,
                             lambda m: m.app_version == "v" * 3000 or pytest.fail("payload")),
    "error": expect_response(500, "qel_config", 35, qel_control_proto.register_error,
                             lambda m: m.reason == "failed to store registration info" or pytest.fail("reason")),
    "protocol_error": check_protocol_error,
    "unregistered": lambda h, p, s: (h.message.name, h.message.size, p) == ("qel_unregistered", 0, b"")
    or pytest.fail("unregistered"),
    "message": check_message,
}


@pytest.mark.parametrize("level", [0, 1, 9])
@pytest.mark.parametrize("case", sorted(BUILT))
def test_cpp_packets_parse_in_python(case, level):
    header, payload, sections = decode(build(case, level))
    BUILT[case](header, payload, sections)
    if case != "message":
        # Only the log line of the tool rides along: no health while STATUS_OK.
        assert [n for n, _ in sections] == ["qel_logs"]


def parse(body):
    out = subprocess.run([TOOL, "parse"], input=body, check=True, capture_output=True, timeout=load_support.scaled(30))
    return out.stdout.decode().splitlines()


def python_packets():
    cfg = qel_control_proto.config_input(config_version="v7")
    cfg.config.log_level = 6
    cfg.config.log_mode = 1
    cfg.config.compress_level = 0
    idle = qel_control_proto.idle_message(timeout=30).SerializeToString()
    c = cfg.SerializeToString()
    return {
        "request with payload": (frame(qel_proto.header(request=qel_proto.request(name="qel_config", size=len(c))), c),
                                 ["request qel_config %d" % len(c), c.hex()]),
        "request without size": (frame(qel_proto.header(request=qel_proto.request(name="qel_initialize"))),
                                 ["request qel_initialize 0", ""]),
        "message with sections": (frame(qel_proto.header(message=qel_proto.message(name="qel_idle", size=len(idle),
                                                                                   instance_id="")),
                                        idle, [("anything", b"x" * 100), ("more", b"")]),
                                  ["message qel_idle %d" % len(idle), idle.hex()]),
        "any bytes 0 and 1": (b"\xee\xff" + frame(qel_proto.header(request=qel_proto.request(name="r")))[2:],
                              ["request r 0", ""]),
    }


@pytest.mark.parametrize("name", sorted(python_packets()))
def test_python_packets_parse_in_cpp(name):
    body, expected = python_packets()[name]
    assert parse(body) == expected


def ill_formed():
    req = qel_proto.header(request=qel_proto.request(name="qel_config")).SerializeToString()
    sized = qel_proto.header(request=qel_proto.request(name="qel_config", size=10)).SerializeToString()
    return {
        "five bytes": b"\x01\x00\x00\x00\x00",
        "header length past the end": b"\x01\x00" + struct.pack(">I", len(req) + 1) + req,
        "header length 2**32-1": b"\x01\x00\xff\xff\xff\xff" + req,
        "header garbage": b"\x01\x00\x00\x00\x00\x04\xff\xff\xff\xff",
        "payload size past the end": b"\x01\x00" + struct.pack(">I", len(sized)) + sized + b"123456789",
        # a request holding only size 0: its required name is missing
        "missing required name": b"\x01\x00\x00\x00\x00\x04\x0a\x02\x10\x00",
        "compressed (never inflated)": zlib.compress(frame(qel_proto.header(request=qel_proto.request(name="r")))),
    }


@pytest.mark.parametrize("name", sorted(ill_formed()))
def test_ill_formed_packets_are_refused(name):
    assert parse(ill_formed()[name]) == ["ill-formed"]
