"""Bounds on waits that grow with the machine's load, so that a test holds
on a busy machine as on an idle one: the unit tests' rule
(tests/unit/support/load.h)."""
import math
import os


def load_factor(loadavg="/proc/loadavg"):
    """The load per processor, rounded up, at least 1: the one-minute
    average, or the entities runnable right now when more."""
    try:
        with open(loadavg) as f:
            fields = f.read().split()
        load = max(float(fields[0]), float(fields[3].split("/")[0]))
    except (OSError, ValueError, IndexError):
        return 1
    per_cpu = load / (os.cpu_count() or 1)
    return math.ceil(per_cpu) if per_cpu > 1 and math.isfinite(per_cpu) else 1


def scaled(seconds):
    """seconds on an idle machine, times the load factor on a loaded one."""
    return seconds * load_factor()
