"""What the pairing tests share: a view of time that notes pauses instead of taking them, and a
bounded wait for something another thread does."""

import time


class Clock:
    """Stands in for the time module of `pairing`: the real monotonic clock, or with `frozen` one
    that stands still, moved on by `advance`; `readings` are given first, one per reading. Pauses
    are noted, not slept."""

    def __init__(self, frozen=False, readings=()):
        self.sleeps = []
        self.offset = 0.0
        self.frozen = frozen
        self.readings = list(readings)

    def monotonic(self):
        if self.readings:
            return self.readings.pop(0)
        return (1000.0 if self.frozen else time.monotonic()) + self.offset

    def sleep(self, seconds):
        self.sleeps.append(seconds)

    def advance(self, seconds):
        self.offset += seconds


def wait_until(condition, timeout=10.0):
    """Polls `condition` until it holds; fails the test after `timeout` seconds."""
    end = time.monotonic() + timeout
    while not condition():
        assert time.monotonic() < end, "gave up waiting"
        time.sleep(0.005)
