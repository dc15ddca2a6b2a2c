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
