"""Notes of events that matter once per run of the application (first pairing asked, ...)."""

import threading

_noted = set()
_lock = threading.Lock()


def once_per_run(name):
    """Notes `name`; True the first time this process notes it, False afterwards."""
    with _lock:
        if name in _noted:
            return False
        _noted.add(name)
        return True
