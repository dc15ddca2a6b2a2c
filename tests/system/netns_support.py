"""Network namespaces of a test's own, made inside the test namespace of
scripts/test: a host whose metadata addresses a test serves, refuses or
drops without any other test seeing them. Programs run in one through
nsenter; servers written in Python are made in it by a thread that joined
it (a socket stays in the namespace it was made in, whichever thread uses
it later).

Kinds of host:
  "no-link-local"  loopback only: the metadata addresses are unreachable
  "link-local"     169.254.169.254 and 169.254.170.2 on loopback; nothing
                   listens there unless the test starts a service
  "dropping"       the default route leads to 10.254.0.2, the fixed
                   neighbour entry of a veth end of this same namespace that
                   has no address and forwards nothing: connections to the
                   metadata addresses time out without an answer"""
import ctypes
import itertools
import os
import subprocess
import threading

CLONE_NEWNET = 0x40000000
LINK_LOCAL = ("169.254.169.254", "169.254.170.2")
_libc = ctypes.CDLL(None, use_errno=True)
_serial = itertools.count()


def ip(*args):
    return subprocess.run(["ip", *args], check=True, capture_output=True, text=True).stdout


class Namespace:
    def __init__(self, kind):
        if kind not in ("no-link-local", "link-local", "dropping"):
            raise ValueError("unknown kind of host %r" % kind)
        self.name = "qx-host-%d-%d" % (os.getpid(), next(_serial))
        ip("netns", "add", self.name)
        try:
            ip("-n", self.name, "link", "set", "lo", "up")
            if kind == "link-local":
                for addr in LINK_LOCAL:
                    ip("-n", self.name, "addr", "add", addr + "/32", "dev", "lo")
            elif kind == "dropping":
                self._drop_everything_routed()
        except BaseException:
            self.close()
            raise

    def _drop_everything_routed(self):
        n = ("-n", self.name)
        ip(*n, "link", "add", "drop0", "type", "veth", "peer", "name", "drop1")
        for dev in ("drop0", "drop1"):
            ip(*n, "link", "set", dev, "up")
        ip(*n, "addr", "add", "10.254.0.1/24", "dev", "drop0")
        mac = ip(*n, "-br", "link", "show", "drop1").split()[2]
        ip(*n, "neigh", "add", "10.254.0.2", "lladdr", mac, "dev", "drop0", "nud", "permanent")
        ip(*n, "route", "add", "default", "via", "10.254.0.2", "dev", "drop0")

    def command(self, argv):
        """argv run inside the namespace."""
        return ["nsenter", "--net=/var/run/netns/" + self.name, *argv]

    def inside(self, fn):
        """fn() called on a thread that joined the namespace; its result."""
        out = {}

        def run():
            fd = os.open("/var/run/netns/" + self.name, os.O_RDONLY)
            try:
                if _libc.setns(fd, CLONE_NEWNET) != 0:
                    raise OSError(ctypes.get_errno(), "setns")
                out["value"] = fn()
            except BaseException as e:  # handed to the caller
                out["error"] = e
            finally:
                os.close(fd)

        t = threading.Thread(target=run)
        t.start()
        t.join()
        if "error" in out:
            raise out["error"]
        return out["value"]

    def close(self):
        subprocess.run(["ip", "netns", "del", self.name], capture_output=True)
