"""What the benchmarks measure besides time: a process's resident memory and its peak."""
import sys
import time


def memory() -> tuple[int, int]:
    """The process's resident memory now and its peak so far, in bytes."""
    if sys.platform == "win32":
        import ctypes
        from ctypes import wintypes

        class Counters(ctypes.Structure):
            _fields_ = [("cb", wintypes.DWORD), ("PageFaultCount", wintypes.DWORD)] + [
                (name, ctypes.c_size_t) for name in (
                    "PeakWorkingSetSize", "WorkingSetSize", "QuotaPeakPagedPoolUsage",
                    "QuotaPagedPoolUsage", "QuotaPeakNonPagedPoolUsage", "QuotaNonPagedPoolUsage",
                    "PagefileUsage", "PeakPagefileUsage")]

        c = Counters()
        c.cb = ctypes.sizeof(c)
        ctypes.WinDLL("psapi").GetProcessMemoryInfo(ctypes.windll.kernel32.GetCurrentProcess(),
                                                    ctypes.byref(c), c.cb)
        return c.WorkingSetSize, c.PeakWorkingSetSize
    if sys.platform.startswith("linux"):
        with open("/proc/self/status") as f:
            fields = dict(line.split(":", 1) for line in f)
        return tuple(int(fields[k].split()[0]) * 1024 for k in ("VmRSS", "VmHWM"))
    import resource  # elsewhere only the peak is known, in bytes on macOS
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    return peak, peak


def growth_during(copy) -> tuple[float, int]:
    """Seconds that copy() takes, and how far the peak memory rose above what was resident."""
    before, _ = memory()
    start = time.perf_counter()
    copy()
    seconds = time.perf_counter() - start
    return seconds, memory()[1] - before
