"""filepipe end to end: through the usbmux daemon and lockdown's StartService to the simulated
phone's AFC service, plain and over TLS; and the simulated service checked against a real AFC
client, Debian's idevicecrashreport."""

import os
import pathlib
import shutil
import subprocess

import pytest

from quillmarsh.ios import lockdown, portbridge
from quillmarsh.ios.filepipe import READ_CHUNK, Filepipe, FilepipeError
from tests.phone.afc import OP_FILE_CLOSE, OP_FILE_OPEN, OP_FILE_READ, install


def tree(root: pathlib.Path) -> dict:
    files = {
        "DCIM/100APPLE/IMG_0001.HEIC": os.urandom(70_000),
        "DCIM/100APPLE/IMG_0002.MOV": os.urandom(2 * READ_CHUNK + 4321),
        "DCIM/100APPLE/empty.AAE": b"",
        "DCIM/101APPLE/Überfahrt 日本.JPG": os.urandom(5000),
        "Retired/deep/er/log.ips": b"crash\n" * 100,
    }
    for name, data in files.items():
        (root / name).parent.mkdir(parents=True, exist_ok=True)
        (root / name).write_bytes(data)
    (root / "Empty folder").mkdir()
    return files


@pytest.fixture
def media(tmp_path):
    root = tmp_path / "media"
    root.mkdir()
    return root, tree(root)


@pytest.mark.parametrize("tls", [False, True], ids=["plain", "tls"])
def test_through_lockdown(phone, media, tmp_path, tls):
    root, files = media
    service = install(phone, str(root), tls=tls)
    [device] = portbridge.list_devices()
    ld = lockdown.Lockdown(device, phone.pairing)
    try:
        ld.start_session()
        pipe = Filepipe(ld.start_service("com.apple.afc"))
        try:
            assert sorted(pipe.listdir("/")) == ["DCIM", "Empty folder", "Retired"]
            assert pipe.listdir("/DCIM/101APPLE") == ["Überfahrt 日本.JPG"]
            assert pipe.is_dir("/DCIM") and not pipe.is_dir("/DCIM/100APPLE/IMG_0001.HEIC")
            assert pipe.stat("/DCIM/100APPLE/IMG_0002.MOV")["st_size"] == str(2 * READ_CHUNK + 4321)
            assert pipe.exists("/Retired/deep/er/log.ips") and not pipe.exists("/DCIM/102APPLE")
            name = "DCIM/101APPLE/Überfahrt 日本.JPG"
            assert pipe.read("/" + name) == files[name]
            pipe.read_into("/DCIM/100APPLE/IMG_0002.MOV", tmp_path / "copy.MOV")
            assert (tmp_path / "copy.MOV").read_bytes() == files["DCIM/100APPLE/IMG_0002.MOV"]

            service.knobs.refuse_read_after = 1
            with pytest.raises(FilepipeError) as caught:
                pipe.read_into("/DCIM/100APPLE/IMG_0002.MOV", tmp_path / "copy.MOV")
            assert caught.value.status == 4
            assert (tmp_path / "copy.MOV").read_bytes() == files["DCIM/100APPLE/IMG_0002.MOV"][:READ_CHUNK]
            assert [r.op for r in service.requests[-4:]] == [OP_FILE_OPEN, OP_FILE_READ, OP_FILE_READ,
                                                             OP_FILE_CLOSE]
            assert service.open_handles == []

            pipe.remove_tree("/DCIM/100APPLE")
            assert not (root / "DCIM" / "100APPLE").exists()
            with pytest.raises(FilepipeError) as caught:
                pipe.listdir("/DCIM/100APPLE")
            assert caught.value.not_found
            # The phone echoes every packet number: the object counted one per request.
            assert [r.packet for r in service.requests] == list(range(pipe.packet))
        finally:
            pipe.close()
    finally:
        ld.close()


@pytest.mark.parametrize("tls", [False, True], ids=["plain", "tls"])
def test_idevicecrashreport_copies_the_tree(phone, media, tmp_path, tls):
    if shutil.which("idevicecrashreport") is None:
        pytest.skip("needs Debian's libimobiledevice-utils")
    root, files = media
    service = install(phone, str(root), tls=tls)
    out_dir = tmp_path / "reports"
    out_dir.mkdir()
    done = subprocess.run(["idevicecrashreport", "-u", phone.device.udid, "-k", "-e", str(out_dir)],
                          capture_output=True, text=True, timeout=60,
                          env={**os.environ, "USBMUXD_SOCKET_ADDRESS": phone.address})
    assert done.returncode == 0, done.stdout + done.stderr
    copied = {p.relative_to(out_dir).as_posix(): p.read_bytes() for p in out_dir.rglob("*") if p.is_file()}
    assert copied == files
    assert (out_dir / "Empty folder").is_dir()
    kept = {p.relative_to(root).as_posix() for p in root.rglob("*") if p.is_file()}
    assert kept == set(files)  # -k: nothing removed from the phone
    assert service.open_handles == []
    starts = [r.get("Service") for r in phone.lockdown.requests if r.get("Request") == "StartService"]
    assert starts == ["com.apple.crashreportmover", "com.apple.crashreportcopymobile"]
