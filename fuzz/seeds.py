"""Writes the fuzzer's starting corpus: small pictures of each kind the scan meets, alone,
back to back and nested."""
import io
import pathlib
import sys

from PIL import Image


def save(im, fmt, **options):
    out = io.BytesIO()
    im.save(out, fmt, **options)
    return out.getvalue()


def main(folder):
    folder = pathlib.Path(folder)
    folder.mkdir(parents=True, exist_ok=True)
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
    for name, data in seeds.items():
        (folder / name).write_bytes(data)


if __name__ == "__main__":
    main(sys.argv[1])
