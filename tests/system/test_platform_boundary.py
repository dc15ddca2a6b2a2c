"""The boundary to the operating system: only platform/ makes system calls
(scripts/check-platform-calls finds any other file that does, and names the
platform function to use), and both programs export _OPENSSL_isservice by
name for OpenSSL to find."""
import os
import subprocess
import load_support  # bounds below: seconds on an idle machine, well above what each step takes there, times the load

import pytest

SRC = os.environ.get("QX_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", ".."))
BUILD = os.environ.get("QX_BUILD_DIR", os.path.join(SRC, "build", "test"))
CHECK = os.path.join(SRC, "scripts", "check-platform-calls")


def check(top):
    return subprocess.run([CHECK, str(top)], capture_output=True, text=True, timeout=load_support.scaled(60))


def test_source_tree_passes():
    r = check(SRC)
    assert r.returncode == 0, r.stderr


# (file, planted code, what the finding must name)
PLANTED = [
    ("libqel/planted.cpp", "#include <unistd.h>\n", "libqel/planted.cpp:1: includes <unistd.h>"),
    ("libqel/planted.cpp", "#include <sys/socket.h>\n", "use platform/plat_winsock.h"),
    ("libqel/windows/planted.h", "#include <arpa/inet.h>\n", "libqel/windows/planted.h:1"),
    ("libqel/planted.cpp", "void f(int fd) {\n  close(fd);\n}\n",
     "libqel/planted.cpp:2: calls close(); use plat_ws_closesocket"),
    ("master/planted.cpp", "void f(int fd) { ::fcntl(fd, 4, 0); }\n", "use plat_ws_set_nonblocking"),
    ("updater/planted.cpp", "long f() { timespec t; clock_gettime(1, &t); return 0; }\n",
     "calls clock_gettime(); use plat_perf_counter_ms"),
    ("libqel/planted.cpp", 'const char* r = getenv("QX_SYSTEM_ROOT");\n', "use plat_root"),
    ("libqel/planted.cpp", "int f() { return getpid(); }\n", "use plat_current_process_id"),
    ("bench/planted.cpp", "void f(const char* p) { unlink(p); }\n", "use plat_crt_unlink"),
]


@pytest.mark.parametrize("rel,code,named", PLANTED)
def test_planted_system_call_fails(tmp_path, rel, code, named):
    (tmp_path / rel).parent.mkdir(parents=True, exist_ok=True)
    (tmp_path / rel).write_text(code)
    r = check(tmp_path)
    assert r.returncode == 1
    assert named in r.stderr, r.stderr


# Code that only looks like a system call, and system calls where they belong.
ALLOWED = [
    ("libqel/a.cpp", "void f(S* s) { s->close(); s.read(); std::rename(); qel_socket_close(s); }\n"),
    ("libqel/a.cpp", '// close(fd) used to be here\nconst char* t = "Failed select() for socket";\n'),
    ("libqel/a.cpp", "static bool send(int s) { return s; }\nbool g() { return send(1); }\n"),
    ("platform/plat_x.cpp", "#include <unistd.h>\nvoid f(int fd) { close(fd); }\n"),
    ("tests/unit/t.cpp", "#include <unistd.h>\nint f() { return getpid(); }\n"),
]


@pytest.mark.parametrize("rel,code", ALLOWED)
def test_lookalikes_and_platform_pass(tmp_path, rel, code):
    (tmp_path / rel).parent.mkdir(parents=True, exist_ok=True)
    (tmp_path / rel).write_text(code)
    r = check(tmp_path)
    assert r.returncode == 0, r.stderr


@pytest.mark.parametrize("program", ["master/qx-master", "updater/qx-updater",
                                     "master/qx-master-testca"])
def test_programs_export_openssl_isservice(program):
    r = subprocess.run(["nm", "-D", "--defined-only", os.path.join(BUILD, program)],
                       capture_output=True, text=True, timeout=load_support.scaled(60))
    assert r.returncode == 0, r.stderr
    exported = {line.split()[-1]: line.split()[-2] for line in r.stdout.splitlines()}
    assert exported.get("_OPENSSL_isservice") == "T", "not in the dynamic symbol table"
