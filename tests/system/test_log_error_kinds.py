"""Log calls that pass an error say which kind of code it is
(scripts/check-log-errors): a Windows error with the Windows flag, an errno
value with the errno flag, so that the line carries that error's text."""
import os
import subprocess

import pytest

import load_support

SRC = os.environ.get("QX_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", ".."))


def findings(top, rel=None, code=None):
    """The check's exit status and findings for the tree top, with code
    planted at rel first."""
    if rel:
        (top / rel).parent.mkdir(parents=True, exist_ok=True)
        (top / rel).write_text(code)
    # A scan of the sources takes a few seconds at most.
    r = subprocess.run([os.path.join(SRC, "scripts", "check-log-errors"), str(top)],
                       capture_output=True, text=True, timeout=load_support.scaled(60))
    return r.returncode, r.stderr


def test_source_tree_passes():
    assert findings(SRC) == (0, "")


# (file, planted code, what the finding must name)
MIXED = [
    ("master/a.cpp", 'void f() {\n  qel_log_write(__func__, 2, "X", (int)plat_last_error(), false, "t");\n}\n',
     "master/a.cpp:2: qel_log_write() gives windows value (int)plat_last_error() with the errno flag"),
    ("libqel/a.cpp", 'void f() { qel_log_write(__func__, 2, "X", errno, true, "t"); }\n',
     "gives errno value errno with the windows flag"),
    ("updater/a.cpp", 'void f() { qel_log_write(__func__, 2, "X", ENOENT, true, "t"); }\n',
     "with the windows flag"),
    # a local followed to what was assigned to it
    ("libqel/a.cpp", 'bool f(const char* p) {\n  uint32_t err = plat_file_delete(p);\n'
     '  if (err) qel_log_write(__func__, 2, "X", (int)err, false, "t %s", p);\n  return !err;\n}\n',
     "libqel/a.cpp:3: qel_log_write() gives windows value (int)err with the errno flag"),
    ("libqel/a.cpp", 'void f() {\n  int e = qel_path_write_file("p", "", 0);\n'
     '  qel_health_report(__func__, 1, "X", e, true, "t");\n}\n', "qel_health_report() gives errno value e"),
    ("master/a.cpp", 'void f(bool b) {\n  qel_log_write_also_stderr(__func__, 2, "X", b ? 0 : PLAT_WAIT_TIMEOUT,\n'
     '                            false, "t");\n}\n', "gives windows value b ? 0 : PLAT_WAIT_TIMEOUT"),
    ("libqel/a.cpp", 'void f(int e) { qel_log_write(__func__, 2, "X", e, e > 5, "t"); }\n',
     "with kind 'e > 5': say true"),
    ("libqel/a.cpp", 'const char* f() { return qel_strerror((int)plat_last_error()); }\n',
     "qel_strerror() reads a errno code but is given windows value"),
    ("libqel/a.cpp", 'const char* f() { return wnq_system_strerror(errno); }\n',
     "wnq_system_strerror() reads a windows code"),
]


@pytest.mark.parametrize("rel,code,named", MIXED)
def test_mixed_kind_fails(tmp_path, rel, code, named):
    status, found = findings(tmp_path, rel, code)
    assert status == 1
    assert named in found, found


# Right pairs, forwarded flags, values of no plain kind, and the same name
# assigned another kind in an earlier function.
RIGHT = [
    ("libqel/a.cpp", 'void f() { qel_log_write(__func__, 2, "X", (int)plat_last_error(), true, "t"); }\n'),
    ("libqel/a.cpp", 'void f() { qel_log_write(__func__, 2, "X", errno, false, "t"); }\n'),
    ("libqel/a.cpp", 'void f() { qel_log_write(__func__, 2, "X", 0, false, "t"); }\n'),
    ("libqel/a.cpp", 'void f(int errnum, bool is_syserr) {\n'
     '  qel_log_write(__func__, 2, "X", errnum, is_syserr, "t");\n}\n'),
    ("libqel/a.cpp", 'void f(int n) { qel_log_write(__func__, 2, "X", n < 0 ? -n : 0, false, "t"); }\n'),
    ("libqel/a.cpp", 'void f() {\n  uint32_t err = plat_last_error();\n}\n'
     'void g() {\n  int err = errno;\n  qel_log_write(__func__, 2, "X", err, false, "t");\n}\n'),
    ("libqel/a.cpp", '// qel_log_write(__func__, 2, "X", errno, true, "t");\n'),
    ("tests/unit/a.cpp", 'void f() { qel_log_write(__func__, 2, "X", errno, true, "t"); }\n'),
]


@pytest.mark.parametrize("rel,code", RIGHT)
def test_right_kind_passes(tmp_path, rel, code):
    assert findings(tmp_path, rel, code) == (0, "")
