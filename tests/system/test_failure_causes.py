"""A failed "provision" names the part that failed, against the real peers
that fail that way: a proxy (tinyproxy) that refuses the tunnel for its
credentials (407) or for the port (403), a proxy port where nothing
listens, a plain HTTP server (Python's http.server) on the controller's
HTTPS port, the built-in controller name that resolves nowhere, and a host
type given with -t that this machine is not."""
import http.server
import os
import socket
import socketserver
import subprocess
import threading
import time

import pytest

import load_support

from test_master_cmdline import BUILD, CA_DIR, fake, install, run  # noqa: F401 (fixture)

pytestmark = pytest.mark.usefixtures("in_test_namespace")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


@pytest.fixture
def tinyproxy(tmp_path):
    """tinyproxy on a free port with the configuration lines given; its URL."""
    started = []

    def start(*lines):
        port = free_port()
        conf = tmp_path / "tinyproxy.conf"
        conf.write_text("Port %d\nListen 127.0.0.1\nTimeout 30\nAllow 127.0.0.1\nLogLevel Info\n"
                        "LogFile \"%s\"\n%s\n" % (port, tmp_path / "tinyproxy.log", "\n".join(lines)))
        proc = subprocess.Popen(["/usr/bin/tinyproxy", "-d", "-c", str(conf)], stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL)
        started.append(proc)
        _wait_listening(port, proc)
        return "http://127.0.0.1:%d" % port

    yield start
    for proc in started:
        proc.kill()
        proc.wait()


def _wait_listening(port, proc):
    end = time.monotonic() + load_support.scaled(30)
    while time.monotonic() < end:
        assert proc.poll() is None, "tinyproxy ended at its start"
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return
        except OSError:
            time.sleep(0.05)
    pytest.fail("tinyproxy did not listen on %d" % port)


class _Closer(socketserver.BaseRequestHandler):
    """Reads the first bytes and closes without a word, as a service that
    does not speak TLS may."""

    def handle(self):
        self.request.recv(4096)


@pytest.fixture(params=["http.server", "closes"])
def plain_server(request):
    """A server on 127.0.0.1 that does not speak TLS: Python's http.server,
    which answers a TLS hello in plain HTTP, or one that closes; its port."""
    handler = http.server.SimpleHTTPRequestHandler if request.param == "http.server" else _Closer
    server = socketserver.ThreadingTCPServer(("127.0.0.1", 0), handler)
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    yield server.server_address[1], request.param
    server.shutdown()
    server.server_close()


@pytest.fixture
def controller(tmp_path):
    ctl = fake.Controller(CA_DIR, str(tmp_path / "ctl"), "controller.qx.invalid").start()
    yield ctl
    ctl.stop()


def provision(run, *args):
    install(run)
    r = run("provision", "--no-block", "--key", "k-1", *args)
    print(r.stderr)  # shown with -rP
    assert r.returncode == 1, r.stderr
    return r.stderr


def lines_with(text, word):
    return [line for line in text.splitlines() if word in line]


# The client certificate is blamed only after a handshake with the server.
NOT_THE_CERTIFICATE = ("client certificate", "right after the TLS handshake")


# (tinyproxy's lines, the credentials in --proxy, its answer, what the line
# says of it): tinyproxy answers a tunnel without credentials with 407, wrong
# ones with 401, and a port outside its ConnectPort lines with 403.
@pytest.mark.parametrize("conf, credentials, answer, cause", [
    (["BasicAuth qx s3cr3t-pw"], "", 407,
     "it asks for credentials; give them in --proxy as http://user:password@host:port"),
    (["BasicAuth qx s3cr3t-pw"], "qx:wrong-s3cr3t@", 401,
     "it did not take the credentials; check the credentials in --proxy"),
    (["ConnectPort 443"], "", 403, "it does not allow a tunnel to 127.0.0.1:%d; check the proxy's rules and --proxy"),
])
def test_a_proxy_that_refuses_the_tunnel_is_named_not_the_controller(run, controller, tinyproxy, conf, credentials,
                                                                     answer, cause):
    url = tinyproxy(*conf)
    err = provision(run, "-H", "127.0.0.1", "-P", str(controller.port),
                    "--proxy", url.replace("http://", "http://" + credentials))
    said = lines_with(err, "QEL00313")
    assert said, err
    told = "(the proxy %s answered the tunnel to 127.0.0.1:%d with %d, before any TLS handshake with the server: %s)"
    assert told % (url, controller.port, answer, cause.replace("%d", str(controller.port))) in said[0], said[0]
    for word in NOT_THE_CERTIFICATE:
        assert word not in err, err
    assert "s3cr3t" not in err
    assert not [e for e in controller.transcript if e.get("kind") == "provision"]


def test_the_system_proxy_is_named_as_the_system_s_when_it_refuses(run, controller, tinyproxy):
    # The machine's default proxy (WinHTTP's settings in the stand-in
    # registry), used with --proxy 1.
    url = tinyproxy("BasicAuth qx s3cr3t-pw")
    env = dict(os.environ, QX_SYSTEM_ROOT=str(run.tmp / "root"))
    reg = os.path.join(BUILD, "platform", "qx-reg")
    for value, kind, data in (("AccessType", "REG_DWORD", "3"), ("ProxyList", "REG_SZ", url[len("http://"):])):
        subprocess.run([reg, "add", "SOFTWARE\\qx-platform\\WinHttp", "/v", value, "/t", kind, "/d", data, "/f"],
                       env=env, check=True, capture_output=True, timeout=60)
    err = provision(run, "-H", "127.0.0.1", "-P", str(controller.port), "--proxy", "1")
    said = lines_with(err, "QEL00313")
    assert said, err
    assert "(the proxy %s answered the tunnel to 127.0.0.1:%d with 407, before any TLS handshake with the server: " \
           "it asks for credentials; give them in the system's proxy settings)" % (url[len("http://"):],
                                                                                   controller.port) in said[0], said[0]


def test_a_proxy_port_where_nothing_listens_is_called_the_proxy(run, controller):
    port = free_port()
    err = provision(run, "-H", "127.0.0.1", "-P", str(controller.port), "--proxy", "127.0.0.1:%d" % port)
    said = lines_with(err, "QEL00313")
    assert said and "the proxy 127.0.0.1:%d (--proxy) could not be reached" % port in said[0], err


def test_a_server_without_tls_on_the_https_port_is_told_so(run, plain_server):
    port, kind = plain_server
    err = provision(run, "-H", "127.0.0.1", "-P", str(port))
    said = lines_with(err, "QEL00313")
    assert said, err
    how = "answered the handshake in plain text" if kind == "http.server" else "closed the connection in the handshake"
    assert "(the server at 127.0.0.1:%d does not speak TLS: it %s; check that -P names the controller's HTTPS " \
           "port)" % (port, how) in said[0], said[0]
    for word in NOT_THE_CERTIFICATE:
        assert word not in err, err


def test_the_built_in_controller_name_that_resolves_nowhere_is_named(run):
    err = provision(run)
    said = lines_with(err, "QEL00313")
    assert said, err
    assert "controller.qx.invalid is the controller name built into this program (QX_CONTROLLER_HOST)" in said[0]
    assert "-H was never given" in said[0], said[0]
    assert "given with -t" not in err, err  # the type was detected, never given


@pytest.mark.parametrize("host_type", ["amazon_ec2", "ms_azure"])
def test_a_host_type_given_with_t_says_so_when_its_metadata_cannot_be_read(run, controller, host_type):
    """About -t itself: a host type given on the command line that this
    machine is not. The default road, without -t, is the test above, whose
    lines name no -t."""
    err = provision(run, "-H", "127.0.0.1", "-P", str(controller.port), "-t", host_type)
    said = lines_with(err, "QEL00700")
    assert said, err
    assert "(the host type %s was given with -t, so only its metadata service is asked; on a machine that is " \
           "not %s, configure -t unknown to detect the type, or -t standalone)" % (host_type, host_type) in said[0], \
           said[0]
