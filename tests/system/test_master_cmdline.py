"""qx-master's command line: one-shot commands, their output and exit codes
(0, 1, 11), refusals, "configure" round trips, and the provision and
validate commands against the fake provisioning service."""
import os
import shutil
import subprocess
import sys
import load_support  # bounds below: seconds on an idle machine, well above what each step takes there, times the load
import tempfile

import pytest

SRC = os.environ.get("QX_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", ".."))
BUILD = os.environ.get("QX_BUILD_DIR", os.path.join(SRC, "build", "test"))
sys.path.insert(0, os.path.join(SRC, "tests", "peers"))
import controller as fake  # noqa: E402

MASTER = os.path.join(BUILD, "master", "qx-master-testca")
CA_DIR = os.path.join(BUILD, "testca")

pytestmark = pytest.mark.usefixtures("in_test_namespace")


@pytest.fixture
def run(tmp_path):
    base = tmp_path / "base"
    shared = tmp_path / "shared"
    base.mkdir()
    shared.mkdir()
    common = ["--root-dir", str(base), "--share-dir", str(shared) + ",SOFTWARE\\Vantrel",
              "--base-reg-path", "SOFTWARE\\Vantrel\\unified"]
    # The machine exists, as after an install: a read-only command never
    # makes a system root that is not there.
    (tmp_path / "root").mkdir()
    env = dict(os.environ, QX_SYSTEM_ROOT=str(tmp_path / "root"), QX_CONSOLE="1")

    def go(*args, common_opts=True):
        cmd = [MASTER, *args] + (common if common_opts else [])
        return subprocess.run(cmd, env=env, capture_output=True, text=True, timeout=load_support.scaled(60))

    go.tmp = tmp_path
    go.base, go.shared, go.common = str(base), str(shared), common
    return go


def test_version_and_help(run):
    r = run("version", common_opts=False)
    assert (r.returncode, r.stdout) == (0, "Process Master\nversion 2.26.0\n\n")
    r = run("help", common_opts=False)
    assert r.returncode == 0 and r.stdout.startswith("Usage: qx-master-testca [command] [options]")
    assert "Other commands and options" not in r.stdout
    r = run("ext-help", common_opts=False)
    assert r.returncode == 0 and "Other commands and options:" in r.stdout


@pytest.mark.parametrize("args, message", [
    (["-P", "0"], "Controller port must be a whole number between 1 and 65535 inclusive: -P 0\n"),
    (["-BP", "70000"], "Controller port must be a whole number between 1 and 65535 inclusive: -BP 70000\n"),
    (["--direct-transport", "1x"], "Direct transport option must be 0 or 1\n"),
    (["--direct-transport", "+1"], "Direct transport option must be 0 or 1\n"),
    (["--key", ""], "Provisioning key must not be blank (--key)\n"),
    (["--comp", "10"], "Compression level must be between 0 and 9 inclusive\n"),
    (["-t", "mainframe"], "Unknown host type: mainframe\n"),
    (["-l", "Debug"], "Unknown log level: Debug\n"),
    (["--inst-type", "robot"], "Unknown instance type: robot\n"),
    (["--cust-uuid", ""], "Customer UUID must not be empty\n"),
    (["--local-log-mb", "x1"], "--local-log-mb requires a numeric value\n"),
    (["--prov-timeout", "-1"], "Provisioning retry timeout must be >= 0\n"),
    (["-H", "h", "provision"], "Unknown command-line parameter: provision\n"),
    # The controller host is a name or an address alone: the port is -P's.
    (["-H", "ctl.example.invalid:8443"],
     "-H takes a host name or address without a port: ctl.example.invalid:8443 (the port goes to -P)\n"),
    (["-BH", "127.0.0.1:8443"],
     "-BH takes a host name or address without a port: 127.0.0.1:8443 (the port goes to -BP)\n"),
    (["--host", "[::1]:8443"],
     "--host takes a host name or address without a port: [::1]:8443 (the port goes to -P)\n"),
    (["-H", "https://ctl.example.invalid/"], "Controller host must be a host name or address, not a URL: "
     "https://ctl.example.invalid/ (the port goes to -P)\n"),
    (["-H", "ctl.example.invalid/x"], "Controller host must be a host name or address: ctl.example.invalid/x\n"),
    # An empty or malformed host is refused with its own line, not the port's.
    (["-H", ""], "Controller host must not be empty (-H takes a host name or address)\n"),
    (["-BH", ""], "Controller host must not be empty (-BH takes a host name or address)\n"),
    (["-H", "-bad-"], "Controller host must be a host name or address: -bad-\n"),
    (["-H", "ctl-.example.invalid"], "Controller host must be a host name or address: ctl-.example.invalid\n"),
    (["-BH", "ctl..example.invalid"], "Controller host must be a host name or address: ctl..example.invalid\n"),
    (["-H", "ctl.exa%mple.invalid"], "Controller host must be a host name or address: ctl.exa%mple.invalid\n"),
    (["-H", "x" * 64 + ".invalid"], "Controller host must be a host name or address: %s.invalid\n" % ("x" * 64)),
    (["-H", "fe80::1%"], "Controller host must be a host name or address: fe80::1%\n"),
    (["-BH", "ctl.example.invalid:"], "Controller host must be a host name or address: ctl.example.invalid:\n"),
    # A value joined with "=" may be a secret: it is never echoed.
    (["--key=s3cr3t-k"], "Unknown command-line parameter: --key=****\n"),
    (["--proxy=http://u:s3cr3t-p@p.invalid"], "Unknown command-line parameter: --proxy=****\n"),
])
def test_refusals_exit_1_with_usage(run, args, message):
    r = run("print-config", *args)
    assert r.returncode == 1
    assert r.stderr.startswith(message)
    assert "Usage: qx-master-testca" in r.stderr
    assert r.stdout == ""
    assert "s3cr3t" not in r.stderr


def test_configure_stores_values_in_force(run):
    r = run("configure", "-H", "ctl.example.invalid", "-P", "8443", "--proxy", "1", "-BH", "b.invalid")
    assert r.returncode == 0, r.stderr
    assert r.stdout == "*** configuration settings saved ***\n"
    out = run("print-config").stdout
    assert "controller_host = ctl.example.invalid\n" in out
    assert "controller_port = 8443\n" in out
    assert "backup_controller_host = b.invalid\n" in out
    assert "proxy = (system default)\n" in out
    # A later option on the command line wins without being stored.
    out = run("print-config", "-H", "other.invalid").stdout
    assert "controller_host = other.invalid\n" in out


def test_configure_with_a_failing_write_keeps_every_old_value(run):
    assert run("configure", "-H", "ctl.example.invalid", "-P", "8443").returncode == 0
    # The API key goes to the shared registry path, here one that cannot be made.
    r = run("configure", "-H", "new.example.invalid", "-P", "9443", "--key", "k1", "--root-dir", run.base,
            "--share-dir", run.shared + ",SOFTWARE\\\\Vantrel", "--base-reg-path", "SOFTWARE\\Vantrel\\unified",
            common_opts=False)
    assert r.returncode == 1
    assert r.stderr.endswith("Error while saving configuration settings\n")
    out = run("print-config").stdout
    assert "controller_host = ctl.example.invalid\n" in out
    assert "controller_port = 8443\n" in out


def test_configure_refuses_a_host_with_a_port_and_stores_nothing(run):
    assert run("configure", "-H", "ctl.example.invalid", "-P", "8443").returncode == 0
    r = run("configure", "-H", "ctl.example.invalid:9443")
    assert r.returncode == 1 and "saved" not in r.stdout
    assert "controller_host = ctl.example.invalid\n" in run("print-config").stdout


def registry(run):
    """Every stored value of the machine, as qx-reg lists it."""
    env = dict(os.environ, QX_SYSTEM_ROOT=str(run.tmp / "root"))
    r = subprocess.run([os.path.join(BUILD, "platform", "qx-reg"), "query", "SOFTWARE", "/s"], env=env,
                       capture_output=True, text=True, timeout=60)
    assert r.returncode == 0, r.stderr
    return r.stdout


# What "configure" must refuse before it stores anything: (arguments, the
# line on standard error). Each line names the option and its rule; a key or
# a proxy password is never echoed.
CONFIGURE_REFUSALS = [
    (["-P", "443x"], "Controller port must be a whole number between 1 and 65535 inclusive: -P 443x\n"),
    (["-BP", "+8443"], "Controller port must be a whole number between 1 and 65535 inclusive: -BP +8443\n"),
    (["--port", "0x1bb"], "Controller port must be a whole number between 1 and 65535 inclusive: --port 0x1bb\n"),
    (["--key", "   "], "Provisioning key must not be blank (--key)\n"),
    (["--key", "\t"], "Provisioning key must not be blank (--key)\n"),
    (["--key", "s3cr3t\r"], "Provisioning key must not hold a control character such as CR or LF (--key)\n"),
    (["--key", "s3cr3t\nX-Other: 1"],
     "Provisioning key must not hold a control character such as CR or LF (--key)\n"),
    # The key's header line holds 255 characters: 236 of them are the key's.
    (["--key", "s3cr3t" + "k" * 231],
     "Provisioning key must be at most 236 characters, as its header line holds no more (--key: 237 given)\n"),
    (["--key", "s3cr3t" + "k" * 250],
     "Provisioning key must be at most 236 characters, as its header line holds no more (--key: 256 given)\n"),
    # A value missing at the end, or the next option taken for one.
    (["-H", "127.0.0.1", "--key"], "--key needs a value\n"),
    (["--key", "--proxy", "0"], "--key needs a value (--proxy is an option)\n"),
    (["-P"], "-P needs a value\n"),
    (["-H", "--no-https"], "-H needs a value (--no-https is an option)\n"),
    (["--proxy", "not a proxy"], "Proxy must be 0 (direct), 1 (the system proxy) or a proxy URL "
     "[type://][user[:password]@]host[:port]: --proxy not a proxy\n"),
    (["--proxy", "http://"], "Proxy must be 0 (direct), 1 (the system proxy) or a proxy URL "
     "[type://][user[:password]@]host[:port]: --proxy http://\n"),
    (["--proxy", "http://u:s3cr3t@proxy.invalid:99999"], "Proxy must be 0 (direct), 1 (the system proxy) or a "
     "proxy URL [type://][user[:password]@]host[:port]: --proxy http://proxy.invalid:99999\n"),
    (["--proxy", "http://proxy.invalid:3128/path"], "Proxy must be 0 (direct), 1 (the system proxy) or a "
     "proxy URL [type://][user[:password]@]host[:port]: --proxy http://proxy.invalid:3128/path\n"),
    (["--proxy", "ftp://127.0.0.1:21"], "Proxy type must be http:// (the default), socks4://, socks4a://, "
     "socks5:// or socks5h://: --proxy ftp://127.0.0.1:21\n"),
]


@pytest.mark.parametrize("args, line", CONFIGURE_REFUSALS)
def test_configure_refuses_what_it_cannot_use_and_keeps_the_stored_settings(run, args, line):
    assert run("configure", "-H", "ctl.example.invalid", "-P", "8443", "-BP", "9443", "--key", "k-1",
               "--proxy", "http://proxy.invalid:3128").returncode == 0
    before = registry(run)
    r = run("configure", *run.common, *args, common_opts=False)
    assert (r.returncode, r.stdout) == (1, ""), r.stderr
    assert r.stderr.startswith(line), r.stderr
    assert "Usage: qx-master-testca" in r.stderr and "s3cr3t" not in r.stderr
    assert registry(run) == before


@pytest.mark.parametrize("args, shown", [
    (["--proxy", "proxy.invalid:3128"], "proxy = proxy.invalid:3128\n"),
    (["--proxy", "socks5h://u:pw@[::1]:1080/"], "proxy = socks5h://[::1]:1080/\n"),
    (["--proxy", "HTTP://127.0.0.1"], "proxy = HTTP://127.0.0.1\n"),
    (["--proxy", "0"], "proxy = (none)\n"),
    (["--proxy", "1"], "proxy = (system default)\n"),
    (["--key", " k-1 "], "api_key = ********\n"),
    (["--key", "k" * 236], "api_key = ********\n"),
    (["-P", "65535"], "controller_port = 65535\n"),
])
def test_configure_takes_proxies_keys_and_ports_that_can_be_used(run, args, shown):
    r = run("configure", *args)
    assert r.returncode == 0, r.stderr
    assert shown in run("print-config").stdout


# Text of hexadecimal digits, dots and colons is an IPv6 address only when
# it parses as one: two "::", a ninth group, a last lone colon or a bad
# embedded IPv4 address is refused with the host line, bare or in brackets,
# and "configure" stores nothing.
@pytest.mark.parametrize("host", ["1::2::3", ":::", ".::", "F:F:", "1:2:3:4:5:6:7:8:9", "[1::2::3]",
                                  "::1.2.3", "fe80::1::%eth0", "[:::]"])
@pytest.mark.parametrize("opt", ["-H", "-BH"])
def test_configure_refuses_malformed_ipv6_with_the_host_line(run, opt, host):
    assert run("configure", "-H", "ctl.example.invalid", "-BH", "b.invalid").returncode == 0
    r = run("configure", opt, host)
    assert r.returncode == 1 and "saved" not in r.stdout
    assert r.stderr.startswith("Controller host must be a host name or address: %s\n" % host), r.stderr
    out = run("print-config").stdout
    assert "controller_host = ctl.example.invalid\n" in out and "backup_controller_host = b.invalid\n" in out


@pytest.mark.parametrize("host", ["::1", "[::1]", "fe80::1:2", "::ffff:127.0.0.1", "127.0.0.1",
                                  "ctl-1.example.invalid", "fe80::1%eth0", "[fe80::1%25eth0]", "ctl.invalid.",
                                  "_ctl.example.invalid"])
def test_configure_takes_names_and_addresses_ipv6_included(run, host):
    r = run("configure", "-H", host, "-BH", host)
    assert r.returncode == 0, r.stderr
    out = run("print-config").stdout
    assert "controller_host = %s\n" % host in out and "backup_controller_host = %s\n" % host in out


def test_check_config_refuses_missing_base_paths(run):
    # A machine whose registry holds no install of the agent (what a run
    # with the path options leaves).
    assert run("configure", "-H", "127.0.0.1").returncode == 0
    r = run("print-config", common_opts=False)
    assert r.returncode == 1
    assert "QEL00110" in r.stderr and "Unable to do qel_main_init" in r.stderr
    # A system root named by mistake is an empty machine: the error says
    # which root was read and where the name came from.
    assert "Could not determine the base path; please install the package using the supplied installer " \
        "or provide the base path explicitly with --root-dir (no agent is installed on the machine at " \
        "%s, QX_SYSTEM_ROOT)" % (run.tmp / "root") in r.stderr, r.stderr


@pytest.mark.parametrize("pair", [False, True], ids=["new machine", "provisioned host"])
def test_empty_registry_file_is_a_new_registry_only_without_a_certificate_pair(run, pair):
    root = run.tmp / "root"
    (root / "registry.db").write_bytes(b"")
    if pair:
        for name in ("host_crt.pem", "host_key.pem"):
            (run.tmp / "shared" / name).write_text("kept from the provisioning\n")
    r = run("configure", "-H", "ctl.example.invalid")
    if not pair:
        assert r.returncode == 0, r.stderr
        assert "controller_host = ctl.example.invalid\n" in run("print-config").stdout
        return
    assert r.returncode == 1
    said = [l for l in r.stderr.splitlines() if "QEL00134C" in l]
    assert len(said) == 1 and str(root / "registry.db") in said[0], r.stderr
    assert "the file is empty" in said[0] and str(run.tmp / "shared" / "host_crt.pem") in said[0]
    assert (root / "registry.db").stat().st_size == 0  # refused again at the next start


def test_a_user_who_cannot_write_the_system_root_is_told_which_file_and_why(run):
    """The root as the service leaves it (made by root, readable by all);
    print-config run by an unprivileged user."""
    top = tempfile.mkdtemp(prefix="qx-unwritable-")
    try:
        os.chmod(top, 0o755)
        root = os.path.join(top, "root")
        env = dict(os.environ, QX_SYSTEM_ROOT=root, QX_CONSOLE="1")
        opts = ["--root-dir", top, "--share-dir", top + ",SOFTWARE\\Vantrel",
                "--base-reg-path", "SOFTWARE\\Vantrel\\unified"]
        made = subprocess.run([MASTER, "configure", "-H", "ctl.example.invalid", *opts], env=env,
                              capture_output=True, text=True, timeout=load_support.scaled(60))
        assert made.returncode == 0, made.stderr
        r = subprocess.run(["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups",
                            MASTER, "print-config", *opts], env=env, capture_output=True, text=True,
                           timeout=load_support.scaled(60))
        assert r.returncode == 1 and "Unable to do qel_main_init" in r.stderr
        said = [l for l in r.stderr.splitlines() if "WNQ00208E" in l]
        assert len(said) == 1, r.stderr
        assert "Global\\qel_lock" in said[0] and os.path.join(root, "objects") in said[0]
        assert "Permission denied" in said[0] and "Access is denied" in said[0]
    finally:
        shutil.rmtree(top)



@pytest.mark.skipif(os.geteuid() != 0, reason="needs root for a mount namespace")
def test_a_full_file_system_is_told_at_start_up_not_a_bus_error(run):
    """The system root on a small tmpfs in a mount namespace of the
    commands' own: configured while there is room, then filled (the object
    files gone with their last handles). The next start says which object
    file could not be made and why, and fails."""
    root = run.tmp / "full-root"
    root.mkdir()
    script = ('mount -t tmpfs -o size=256k tmpfs "$1" || exit 90; master=$2; shift 2; '
              '"$master" configure -H ctl.example.invalid "$@" >/dev/null 2>&1 || exit 91; '
              'rm -r "$QX_SYSTEM_ROOT/objects"; cat /dev/zero > "$QX_SYSTEM_ROOT/filler" 2>/dev/null; '
              'exec "$master" print-config "$@"')
    cmd = ["unshare", "--mount", "--propagation", "private", "sh", "-c", script, "sh",
           str(root), MASTER, "--root-dir", run.base, "--share-dir", run.shared + ",SOFTWARE\\Vantrel",
           "--base-reg-path", "SOFTWARE\\Vantrel\\unified"]
    r = subprocess.run(cmd, env=dict(os.environ, QX_SYSTEM_ROOT=str(root), QX_CONSOLE="1"),
                       capture_output=True, text=True, timeout=load_support.scaled(60))
    assert r.returncode == 1, (r.returncode, r.stderr)
    said = [l for l in r.stderr.splitlines() if "WNQ00208E" in l]
    assert len(said) == 1, r.stderr
    assert str(root / "objects" / "Global%5Cqel_lock.mutex") in said[0]
    assert "No space left on device" in said[0] and "Unable to do qel_main_init" in r.stderr

def install(run):
    """What the installer leaves in the base directory: the provisioning
    pair and the CA file (one-shot commands run before the supervisor
    installs its built-in bundle)."""
    fake.make_prov_cert(CA_DIR, str(run.tmp / "prov"), run.base)
    with open(os.path.join(CA_DIR, "ca_crt.pem")) as f, \
            open(os.path.join(run.base, "ca_crt.pem"), "w") as g:
        g.write(f.read())


@pytest.fixture
def service(tmp_path):
    ctl = fake.Controller(CA_DIR, str(tmp_path / "ctl"), "controller.qx.invalid").start()
    yield ctl
    ctl.stop()


def test_provision_command_then_validate(run, service):
    install(run)
    opts = ["-H", "127.0.0.1", "-P", str(service.port)]
    r = run("provision", "--key", "k-1", *opts)
    assert r.returncode == 0, r.stderr
    assert os.path.exists(os.path.join(run.shared, "host_crt.pem"))
    # Provisioned already: refused at once.
    r = run("provision", "--key", "k-1", *opts)
    assert r.returncode == 1 and "Cannot automatically provision an already provisioned host" in r.stderr
    r = run("validate", "--key", "k-1", *opts)
    assert (r.returncode, r.stdout) == (0, "Provided api_key matches with the one used during provisioning.\n")
    r = run("validate", "--key", "k-2", *opts)
    assert (r.returncode, r.stdout) == (1, "Provided api_key does not match provisioned one. \n")
    assert "k-1" not in r.stderr  # the key never reaches a log line


@pytest.mark.parametrize("answer, code, text", [
    ({"status": 404, "json": {"originator": "deploy", "code": "not_found", "description": "no asset"}},
     11, "Could not provision the host, try again"),
    ({"status": 403, "json": {"originator": "ostrel", "code": "forbidden", "description": "bad key"}},
     1, "Unable to provision an agent: (ostrel/forbidden) bad key"),
    ({"cert_only": True}, 1, "No private key eyecatcher in the provisioning response"),
])
def test_provision_failures(run, service, answer, code, text):
    install(run)
    service.queue_provision(answer)
    r = run("provision", "--no-block", "--key", "k", "-H", "127.0.0.1", "-P", str(service.port))
    assert r.returncode == code, r.stderr
    assert text in r.stderr
    # A failed attempt leaves no half identity behind.
    assert not os.path.exists(os.path.join(run.shared, "host_crt.pem"))
    assert not os.path.exists(os.path.join(run.shared, "host_key.pem"))


def test_provision_retries_alternate_controllers_until_one_succeeds(run, tmp_path):
    # "request_error" answers with a 1 s hint: each is retried after the hint
    # on the other controller, within --prov-timeout; the fourth attempt, on
    # the backup, succeeds.
    install(run)
    ctls = [fake.Controller(CA_DIR, str(tmp_path / name), "controller.qx.invalid", name=name).start()
            for name in ("primary", "backup")]
    try:
        busy = {"status": 503, "json": {"code": "request_error", "retry_wait_hint": 1}}
        ctls[0].queue_provision(busy, busy)
        ctls[1].queue_provision(busy)
        r = run("provision", "--prov-timeout", "30", "--key", "k", "-H", "127.0.0.1", "-P", str(ctls[0].port),
                "-BH", "127.0.0.1", "-BP", str(ctls[1].port))
        assert r.returncode == 0, r.stderr
        assert os.path.exists(os.path.join(run.shared, "host_crt.pem"))
        tried = [[e for e in c.transcript if e.get("kind") == "provision"] for c in ctls]
        assert [len(t) for t in tried] == [2, 2]
        assert r.stderr.count("Will make another attempt in 1 seconds of") == 3
        switches = [l.rsplit(":", 1)[1].strip(" .") for l in r.stderr.splitlines() if "Switching the controller" in l]
        assert switches == [str(ctls[1].port), str(ctls[0].port), str(ctls[1].port)]
    finally:
        for c in ctls:
            c.stop()


def test_provision_without_key_on_standalone_host_fails_at_once(run, service):
    install(run)
    r = run("provision", "--no-block", "-H", "127.0.0.1", "-P", str(service.port))
    assert r.returncode == 1
    assert "No API key configured" in r.stderr
    assert not [e for e in service.transcript if e.get("kind") == "provision"]


def _dates_of(crt):
    """The validity of a certificate as OpenSSL prints it ("Dec  1 00:00:00 2099 GMT")."""
    out = subprocess.run(["openssl", "x509", "-in", crt, "-noout", "-startdate", "-enddate"],
                         capture_output=True, text=True, check=True).stdout
    return [l.split("=", 1)[1] for l in out.splitlines()]


# A controller whose certificate is out of its dates: the line says that it
# is the controller's certificate, its dates and that this host's clock
# decides, beside libcurl's words. Verification stays on throughout.
@pytest.mark.parametrize("days, problem, fault", [
    ((-3, -1), "certificate has expired", "has expired"),
    ((2, 30), "certificate is not yet valid", "is not valid yet"),
], ids=["expired", "not yet valid"])
def test_a_controller_certificate_out_of_its_dates_is_named_with_its_dates(run, tmp_path, days, problem, fault):
    install(run)
    ctl = fake.Controller(CA_DIR, str(tmp_path / "ctl"), "controller.qx.invalid",
                          cert_dates=fake.cert_dates(*days)).start()
    try:
        r = run("provision", "--no-block", "--key", "k", "-H", "127.0.0.1", "-P", str(ctl.port))
    finally:
        ctl.stop()
    assert r.returncode == 1, r.stderr
    said = [l for l in r.stderr.splitlines() if "QEL00313E" in l]
    assert len(said) == 1, r.stderr
    start, end = _dates_of(ctl.cert_path)
    assert "(60) SSL certificate problem: %s (the controller's certificate (CN=controller.qx.invalid) is valid " \
        "from %s to %s and %s by this host's clock (" % (problem, start, end, fault) in said[0], said[0]
    assert "set this host's clock right if it is wrong" in said[0], said[0]
    assert not os.path.exists(os.path.join(run.shared, "host_crt.pem"))


def _pair_fault(run, fault):
    """Spoils the installed provisioning pair in one way."""
    crt, key = os.path.join(run.base, "prov_crt.pem"), os.path.join(run.base, "prov_key.pem")
    if fault == "certificate missing":
        os.unlink(crt)
    elif fault == "key missing":
        os.unlink(key)
    elif fault == "key unreadable":
        os.unlink(key)
        os.mkdir(key)  # read by anyone, even root, as a folder: EISDIR
    elif fault == "key garbage":
        with open(key, "w") as f:
            f.write("not a key\n")
    elif fault == "certificate garbage":
        with open(crt, "w") as f:
            f.write("-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n")
    elif fault == "key of another certificate":
        fake.make_key(key)
    elif fault == "key with a pass phrase":
        subprocess.run(["openssl", "pkey", "-in", key, "-aes256", "-passout", "pass:secret", "-out", key + ".enc"],
                       check=True, capture_output=True)
        os.replace(key + ".enc", key)
    elif fault == "certificate expired":
        fake.make_prov_cert(CA_DIR, str(run.tmp / "prov-old"), run.base, dates=fake.cert_dates(-3, -1))
    return crt, key


# The installer's pair is checked before its first use: the line names the
# file that is wrong and how, and the controller sees nothing.
@pytest.mark.parametrize("fault, file, text", [
    ("certificate missing", "crt", "{file} does not exist"),
    ("key missing", "key", "{file} does not exist"),
    ("key unreadable", "key", "{file} cannot be read: (21) Is a directory"),
    ("key garbage", "key", "{file} holds no private key"),
    ("key with a pass phrase", "key", "{file} holds a private key locked with a pass phrase"),
    ("certificate garbage", "crt", "{file} holds no certificate"),
    ("key of another certificate", "key", "the key {file} is not the key of the certificate {crt}"),
    ("certificate expired", "crt", "the certificate {file} expired on "),
])
def test_a_faulty_provisioning_pair_is_named_before_use(run, service, fault, file, text):
    install(run)
    crt, key = _pair_fault(run, fault)
    r = run("provision", "--no-block", "--key", "k", "-H", "127.0.0.1", "-P", str(service.port))
    assert r.returncode == 1, r.stderr
    said = [l for l in r.stderr.splitlines() if "QEL00158E" in l]
    assert len(said) == 1, r.stderr
    want = text.format(file=crt if file == "crt" else key, crt=crt)
    assert "The provisioning pair cannot be used: " + want in said[0], said[0]
    assert "(58)" not in r.stderr and "QEL00313" not in r.stderr, r.stderr
    assert not [e for e in service.transcript if e.get("kind") == "provision"]
