"""The photo analysis on a backup: an encrypted backup's photo library and thumbnail tables,
saved through BackupPhone.save, read by assetbook and slotreel as they would be from a phone."""
import plistlib
import uuid

from quillmarsh import assetbook, backup, slotreel
from tests.backup_keys import PASSWORD
from tests.backups import Stored, build, folder_row
from tests.photos_library import add_asset, create_library
from tests.thumbtables import encoded, picture_table

SIDES = [(40, 30), (30, 40), (32, 32), (24, 18), (36, 27)]  # slot i: asset i; the last one deleted
TABLES = {"3303.ithmb": 1800, "4031.ithmb": 1400}  # name: slot size


def library_bytes(tmp_path, uids):
    path = tmp_path / "library.sqlite"
    con = create_library(path)
    for i, uid in enumerate(uids[:-1]):
        add_asset(con, ZUUID=str(uuid.UUID(bytes=uid)), ZFILENAME=f"IMG_000{i}.JPG", ZDIRECTORY="DCIM/100APPLE",
                  ZTHUMBNAILINDEX=i, ZKIND=0, ZWIDTH=4032, ZHEIGHT=3024)
    con.commit()
    con.close()
    return path.read_bytes()


def test_assets_and_previews_from_an_encrypted_backup(tmp_path):
    uids = [uuid.uuid4().bytes for _ in SIDES]
    tables = {name: picture_table(SIDES, size, uids=uids)[0] for name, size in TABLES.items()}
    config = plistlib.dumps({"PLThumbnailManagerThumbnailFormatsKey": [3303, 4031]}, fmt=plistlib.FMT_BINARY)
    photo = b"\xff\xd8" + bytes(range(256)) * 40 + b"\xff\xd9"
    files = [folder_row("Media"), folder_row("Media/DCIM"), folder_row("Media/DCIM/100APPLE"),
             folder_row("Media/PhotoData"), folder_row("Media/PhotoData/Thumbnails"),
             Stored("Media/DCIM/100APPLE/IMG_0000.JPG", photo),
             Stored("Media/PhotoData/Photos.sqlite", library_bytes(tmp_path, uids)),
             Stored("Media/PhotoData/Thumbnails/thumbnailConfiguration", config)]
    files += [Stored(f"Media/PhotoData/Thumbnails/{name}", data) for name, data in tables.items()]
    built = build(tmp_path / "backup", files, encrypted=True)

    opened = backup.Backup.open(backup.read_info(built.folder), PASSWORD)
    phone = opened.phone()
    raw = tmp_path / "raw"
    assert phone.listdir("/PhotoData") == ["Photos.sqlite", "Thumbnails"]
    assert phone.save("/PhotoData/Photos.sqlite", raw / "Photos.sqlite")
    assert phone.save("/PhotoData/Thumbnails/thumbnailConfiguration", raw / "thumbnailConfiguration")
    names = slotreel.table_names((raw / "thumbnailConfiguration").read_bytes())
    assert names == list(TABLES) and sorted(names) == [n for n in phone.listdir("/PhotoData/Thumbnails")
                                                        if n.endswith(".ithmb")]
    saved = {}
    for name in names:
        assert phone.save(f"/PhotoData/Thumbnails/{name}", raw / name)
        saved[name] = (raw / name).read_bytes()
    assert phone.save("/DCIM/100APPLE/IMG_0000.JPG", raw / "IMG_0000.JPG")
    assert (raw / "IMG_0000.JPG").read_bytes() == photo

    con = assetbook.open_copy(raw, tmp_path / "work")
    try:
        assets = assetbook.load_assets(con)
    finally:
        con.close()
    assert [a.filename for a in assets] == ["IMG_0000.JPG", "IMG_0001.JPG", "IMG_0002.JPG", "IMG_0003.JPG"]
    assert assets[0].device_path == "/DCIM/100APPLE/IMG_0000.JPG" and phone.exists(assets[0].device_path)

    layout = slotreel.detect_layout(saved, 1 + max(a.thumb_index for a in assets))
    assert layout == slotreel.Layout(len(SIDES))
    best = slotreel.order_tables(saved, layout)[0]
    known = {a.uuid for a in assets}
    slots = list(slotreel.iter_slots(saved[best], layout))
    assert [s.index for s in slots] == list(range(len(SIDES)))
    deleted = [s for s in slots if s.uuid not in known]
    assert [s.index for s in deleted] == [len(SIDES) - 1]
    for s in slots:
        assert slotreel.decode(s).tobytes() == encoded(*SIDES[s.index], seed=s.index)[1]
