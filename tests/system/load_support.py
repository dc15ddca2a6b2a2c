"""Bounds on waits that grow with the machine's load, so that a test holds
on a busy machine as on an idle one: the unit tests' rule
(tests/unit/support/load.h)."""
import math
import os
import time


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


class Deadline:
    """A bound of seconds on an idle machine, counted from now and stretched
    by the load: the factor is read again at every look and the largest one
    seen holds, so a load that rises during the wait is allowed for too."""

    def __init__(self, seconds):
        self.start = time.monotonic()
        self.seconds = seconds
        self.factor = load_factor()

    def left(self):
        """The seconds left, 0 once the bound has passed."""
        self.factor = max(self.factor, load_factor())
        return max(self.start + self.seconds * self.factor - time.monotonic(), 0)

    def passed(self):
        return self.left() == 0

    def slice(self):
        """How long a waiter may sleep before it looks again: at most a
        second, so that it reads the load again."""
        return min(self.left(), 1)
