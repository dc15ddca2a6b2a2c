"""A small CRI client (python3-grpcio) for the tests that run a real
container runtime: it makes and ends pods and containers (cri_control.proto,
compiled here with protoc) and asks the runtime for the status documents
that the agent's inventory reads (the agent's own subset, qx_schemas.cri).
"""
import os
import subprocess
import sys
import tempfile

import grpc

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(1, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "system"))
import qx_schemas  # noqa: E402
import load_support  # noqa: E402  (tests/system: bounds that grow with the load)

cri = qx_schemas.cri
_out = tempfile.mkdtemp(prefix="qx-cri-control-")
subprocess.run(["protoc", "-I", os.path.dirname(os.path.abspath(__file__)),
                "--python_out=" + _out, "cri_control.proto"], check=True)
sys.path.insert(0, _out)
import cri_control_pb2 as control  # noqa: E402

RUNTIME = "/runtime.v1.RuntimeService/"
IMAGES = "/runtime.v1.ImageService/"


class CriClient:
    def __init__(self, socket_path):
        self.channel = grpc.insecure_channel("unix:" + socket_path)

    def call(self, path, request, response_cls, timeout=60):
        stub = self.channel.unary_unary(path, request_serializer=lambda m: m.SerializeToString(),
                                        response_deserializer=response_cls.FromString)
        # timeout: seconds on an idle machine, where a call to the runtime
        # takes well under one (a container's start some), stretched by the load.
        return stub(request, timeout=load_support.scaled(timeout))

    def close(self):
        self.channel.close()

    # --- making and ending pods and containers

    @staticmethod
    def pod_config(name, hostname="", labels=None, annotations=None, ports=(), host_network=False,
                   log_dir=""):
        """ports: (protocol, container port, host port, host address)."""
        config = control.PodSandboxConfig(
            metadata=control.PodSandboxMetadata(name=name, uid="uid-" + name, namespace="qx"),
            hostname=hostname, log_directory=log_dir, labels=labels or {},
            annotations=annotations or {})
        for proto, cport, hport, hip in ports:
            config.port_mappings.add(protocol=proto, container_port=cport, host_port=hport,
                                     host_ip=hip)
        if host_network:
            config.linux.security_context.namespace_options.network = control.NODE
        return config

    def run_pod(self, config):
        return self.call(RUNTIME + "RunPodSandbox", control.RunPodSandboxRequest(config=config),
                         control.RunPodSandboxResponse).pod_sandbox_id

    def create_container(self, pod_id, pod_config, name, image, command=(), args=(), labels=None,
                         annotations=None):
        config = control.ContainerConfig(
            metadata=control.ContainerMetadata(name=name), image=control.ImageSpec(image=image),
            command=list(command), args=list(args), labels=labels or {},
            annotations=annotations or {}, log_path=name + ".log")
        request = control.CreateContainerRequest(pod_sandbox_id=pod_id, config=config,
                                                 sandbox_config=pod_config)
        return self.call(RUNTIME + "CreateContainer", request,
                         control.CreateContainerResponse).container_id

    def start_container(self, cid):
        self.call(RUNTIME + "StartContainer", control.ContainerIdRequest(container_id=cid),
                  control.Empty)

    def stop_container(self, cid, timeout=0):
        self.call(RUNTIME + "StopContainer",
                  control.StopContainerRequest(container_id=cid, timeout=timeout), control.Empty)

    def stop_pod(self, pod_id):
        self.call(RUNTIME + "StopPodSandbox", control.PodSandboxIdRequest(pod_sandbox_id=pod_id),
                  control.Empty)

    def remove_pod(self, pod_id):
        self.call(RUNTIME + "RemovePodSandbox",
                  control.PodSandboxIdRequest(pod_sandbox_id=pod_id), control.Empty)

    # --- what the inventory reads

    def version(self):
        return self.call(RUNTIME + "Version", cri.VersionRequest(version="v1"), cri.VersionResponse)

    def list_running(self):
        request = cri.ListContainersRequest()
        request.filter.state.state = cri.CONTAINER_RUNNING
        return self.call(RUNTIME + "ListContainers", request, cri.ListContainersResponse).containers

    def container_status(self, cid):
        return self.call(RUNTIME + "ContainerStatus",
                         cri.ContainerStatusRequest(container_id=cid, verbose=True),
                         cri.ContainerStatusResponse)

    def pod_status(self, pod_id):
        return self.call(RUNTIME + "PodSandboxStatus",
                         cri.PodSandboxStatusRequest(pod_sandbox_id=pod_id, verbose=True),
                         cri.PodSandboxStatusResponse)

    def image_status(self, ref):
        request = cri.ImageStatusRequest(verbose=True)
        request.image.image = ref
        return self.call(IMAGES + "ImageStatus", request, cri.ImageStatusResponse)
