"""Processor time from /proc, for the bench drivers."""
import os


def cpu_seconds(stat_path):
    """User and system time in the stat file of a process or thread
    ("/proc/<pid>/stat", "/proc/<pid>/task/<tid>/stat")."""
    with open(stat_path) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def process_cpu_seconds(pid):
    return cpu_seconds("/proc/%d/stat" % pid)


def threads_run_seconds(pid):
    """Time on a processor of all live threads of a process, from their
    schedstat (nanoseconds, where the stat file counts clock ticks)."""
    total = 0
    for tid in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/schedstat" % (pid, tid)) as f:
                total += int(f.read().split()[0])
        except FileNotFoundError:
            pass  # a thread that ended meanwhile
    return total / 1e9
