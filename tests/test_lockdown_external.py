"""The simulated phone's lockdown service against Debian's libimobiledevice, a client that
checks more than this library needs: its TLS session uses the pairing's root certificate."""

import os
import shutil
import subprocess

import pytest


def test_ideviceinfo_reads_the_simulated_phone_over_tls(phone):
    if shutil.which("ideviceinfo") is None:
        pytest.skip("needs Debian's libimobiledevice-utils")
    out = subprocess.run(["ideviceinfo", "-u", phone.device.udid], capture_output=True, text=True,
                         timeout=30, env={**os.environ, "USBMUXD_SOCKET_ADDRESS": phone.address})
    assert out.returncode == 0, out.stderr
    printed = dict(line.split(": ", 1) for line in out.stdout.splitlines())
    assert printed == {k: str(v) for k, v in phone.lockdown.values.items()}
    requests = [r["Request"] for r in phone.lockdown.requests]
    # The values are asked after StartSession, so they came through the phone's TLS socket.
    assert requests[:3] == ["QueryType", "GetValue", "StartSession"]
    assert requests[3:5] == ["GetValue", "StopSession"]
    assert "Key" not in phone.lockdown.requests[3]
