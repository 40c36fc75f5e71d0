"""The simulated iPhone of the tests: a usbmux daemon and the phone services behind it."""

from tests.phone.usbmux import ABSENT, MuxDaemon, MuxKnobs, SimDevice

__all__ = ["ABSENT", "MuxDaemon", "MuxKnobs", "SimDevice"]
