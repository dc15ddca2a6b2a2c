"""The agent's message schemas as Python classes, for the fake peers.

The build compiles every schema with protoc --python_out into
<build>/python, where "dict.piqi.proto" becomes the module dict.piqi_pb2.
This module finds that folder through QX_BUILD_DIR (set by scripts/test)
and gives each schema a plain name: qel_proto, qel_dict, host_metadata,
transport, transport_config, qel_config, qel_control_proto, qel_provision,
qel_health, component_proto, master_proto, updater_proto and cri
(package runtime.v1).
"""
import importlib
import os
import sys

from google.protobuf.message import DecodeError

_top = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))  # the checkout
BUILD_DIR = os.environ.get("QX_BUILD_DIR") or os.path.join(_top, "build", "test")
PYTHON_DIR = os.path.join(BUILD_DIR, "python")
if not os.path.isdir(PYTHON_DIR):
    raise ImportError("no generated schema modules in %s (set QX_BUILD_DIR)" % PYTHON_DIR)
if PYTHON_DIR not in sys.path:
    sys.path.insert(0, PYTHON_DIR)


def _load(module):
    return importlib.import_module(module)


qel_proto = _load("qel_proto.piqi_pb2")
qel_dict = _load("dict.piqi_pb2")
host_metadata = _load("host_metadata.piqi_pb2")
transport = _load("transport.piqi_pb2")
transport_config = _load("transport_config.piqi_pb2")
qel_config = _load("qel_config.piqi_pb2")
qel_control_proto = _load("qel_control_proto.piqi_pb2")
qel_provision = _load("qel_provision.piqi_pb2")
qel_health = _load("qel_health.piqi_pb2")
component_proto = _load("component_proto.piqi_pb2")
master_proto = _load("master_proto.piqi_pb2")
updater_proto = _load("updater_proto.piqi_pb2")
cri = _load("cri_api_pb2")

BY_PACKAGE = {
    "qel_proto": qel_proto, "qel_dict": qel_dict, "host_metadata": host_metadata,
    "transport": transport, "transport_config": transport_config,
    "qel_config": qel_config, "qel_control_proto": qel_control_proto,
    "qel_provision": qel_provision, "qel_health": qel_health,
    "component_proto": component_proto, "master_proto": master_proto,
    "updater_proto": updater_proto, "runtime.v1": cri,
}


def message_class(full_name):
    """The class of a message by its full name, e.g. "qel_proto.response"."""
    package, _, name = full_name.rpartition(".")
    return getattr(BY_PACKAGE[package], name)


def parse(cls, data):
    """Parses bytes like the agent does: a message that lacks a required
    field is an error (Python's ParseFromString alone does not check)."""
    msg = cls()
    msg.ParseFromString(data)
    if not msg.IsInitialized():
        raise DecodeError("%s is missing required fields: %s"
                          % (cls.DESCRIPTOR.full_name, ", ".join(msg.FindInitializationErrors())))
    return msg
