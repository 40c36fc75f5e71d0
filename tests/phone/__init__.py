"""The simulated iPhone of the tests: a usbmux daemon and the phone services behind it."""

from __future__ import annotations

import os

from tests.phone.lockdown import LOCKDOWN_PORT, LockdownKnobs, LockdownService
from tests.phone.pki import pairing_record, pki
from tests.phone.usbmux import ABSENT, MuxDaemon, MuxKnobs, SimDevice

__all__ = ["ABSENT", "LOCKDOWN_PORT", "LockdownKnobs", "LockdownService", "MuxDaemon", "MuxKnobs",
           "SimDevice", "SimulatedPhone", "pairing_record", "pki"]

DEFAULT_UDID = "00008110-000A1B2C3D4E801E"


class SimulatedPhone:
    """One paired phone behind a simulated daemon on a Unix socket in `folder` (or on loopback
    TCP with `tcp_port`): the daemon serves the pairing record (ReadPairRecord) and its
    SystemBUID (ReadBUID), the phone its lockdown service."""

    def __init__(self, folder: str | None = None, *, socket_name: str = "usbmuxd.sock",
                 tcp_port: int | None = None, udid: str = DEFAULT_UDID, device_id: int = 7,
                 values: dict | None = None):
        self.pairing = pairing_record()
        self.device = SimDevice(device_id=device_id, udid=udid)
        path = None if tcp_port is not None else os.path.join(folder, socket_name)
        self.daemon = MuxDaemon(path, tcp_port, devices=[self.device], pair_records={udid: self.pairing},
                                buid=self.pairing["SystemBUID"])
        self.lockdown = LockdownService(self.device, self.pairing, values)
        self.address = self.daemon.address

    def start(self) -> "SimulatedPhone":
        self.daemon.start()
        return self

    def stop(self) -> None:
        self.daemon.stop()
        self.lockdown.close()

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()
