"""Writes the fuzzers' starting corpora under the folder given: in carve/, small pictures of each
kind the scan meets, alone, back to back and nested; in plist/, property lists of the shapes
daemons, phones and backups send, in both encodings."""
import datetime
import io
import pathlib
import plistlib
import sys

from PIL import Image


def save(im, fmt, **options):
    out = io.BytesIO()
    im.save(out, fmt, **options)
    return out.getvalue()


def picture_seeds():
    im = Image.effect_noise((16, 12), 40).convert("RGB")
    jpeg = save(im, "JPEG")
    seeds = {
        "baseline.jpg": jpeg,
        "progressive.jpg": save(im, "JPEG", progressive=True),
        "rgb.png": save(im, "PNG"),
        "grey.png": save(im.convert("L"), "PNG"),
        "palette.png": save(im.convert("P"), "PNG"),
        "thumbnail.jpg": jpeg[:2] + b"\xff\xe1" + (len(jpeg) + 8).to_bytes(2, "big") + b"Exif\0\0" + jpeg + jpeg[2:],
        "mixed.bin": b"\x00" * 7 + jpeg + save(im, "PNG") + b"\xff\xd8\xff\xff" + jpeg[:-30],
    }
    return seeds


def plist_seeds():
    device = {"DeviceID": 7, "MessageType": "Attached",
              "Properties": {"ConnectionType": "USB", "DeviceID": 7, "SerialNumber": "00008110-000A1B2C3D4E801E"}}
    record = {"HostID": "2A9D1E4C", "HostCertificate": b"-----BEGIN CERTIFICATE-----\n\x00\xff",
              "when": datetime.datetime(2138, 1, 1, 0, 0, 0, 155), "neg": -1,
              "real": 0.1, "flags": [True, False], "nested": [{"k": []}, "text \u00fc \U0001F600"]}
    seeds = {}
    for name, value in {"devices": {"DeviceList": [device, device]}, "record": record}.items():
        seeds[name + ".xml"] = plistlib.dumps(value)
        seeds[name + ".bin"] = plistlib.dumps(value, fmt=plistlib.FMT_BINARY)
    seeds["archive.bin"] = plistlib.dumps({"$objects": ["$null", {"$class": plistlib.UID(2)}], "$top": {
        "root": plistlib.UID(1)}}, fmt=plistlib.FMT_BINARY)
    seeds["markup.xml"] = (b'<?xml version="1.0"?><!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "x">'
                           b'<plist version="1.0"><array><!-- <array> --><string><![CDATA[<dict>]]>&amp;&#x41;'
                           b'</string><dict/><array x="a>b"><integer>10</integer></array></array></plist>')
    # At the depth the fuzzer checks (3), a step from what a careless count of tags gets wrong.
    seeds["nested.xml"] = (b"<plist><array><!-- </array> --><dict><key>k</key><array><?pi </array> ?>"
                           b"<string><![CDATA[</dict>]]></string></array></dict></array></plist>")
    # Integers past 2^63 (16 bytes in binary), dates and reals at the edges of what is read, and
    # texts on their own, which the target also tries as the text of each.
    edges = {"big": [2**63, 2**64 - 1, -2**63, -1, 0x7F],
             "dates": [datetime.datetime(1, 1, 1), datetime.datetime(9999, 12, 31, 23, 59, 59),
                       datetime.datetime(2000, 2, 29)],
             "reals": [float("inf"), float("nan"), 5e-324]}
    seeds["edges.xml"] = plistlib.dumps(edges)
    seeds["edges.bin"] = plistlib.dumps(edges, fmt=plistlib.FMT_BINARY)
    for n, text in enumerate([b"2024-02-03T04:05:06Z", b"2024-02-03T04Z", b"0x1F", b"-9223372036854775808",
                              b"18446744073709551615", b" +42\n", b"1.5e-3", b"-Infinity"]):
        seeds[f"text{n}.txt"] = text
    return seeds


def main(folder):
    for kind, seeds in {"carve": picture_seeds(), "plist": plist_seeds()}.items():
        where = pathlib.Path(folder) / kind
        where.mkdir(parents=True, exist_ok=True)
        for name, data in seeds.items():
            (where / name).write_bytes(data)


if __name__ == "__main__":
    main(sys.argv[1])
