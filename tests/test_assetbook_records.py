import dataclasses
import datetime

import pytest

from quillmarsh import assetbook
from quillmarsh.assetbook import Asset

TAKEN = datetime.datetime(2023, 7, 14, 15, 30, 12, 999999)


def asset(directory="DCIM/100APPLE", filename="IMG_0042.HEIC", created=TAKEN, **fields):
    values = dict(pk=7, uuid="0A1B", directory=directory, filename=filename, is_video=False, trashed=False,
                  trashed_date=None, created=created, width=4032, height=3024, duration=0.0, thumb_index=3,
                  original_filename=None)
    values.update(fields)
    return Asset(**values)


def test_constants():
    assert assetbook.APPLE_EPOCH == datetime.datetime(2001, 1, 1)
    assert assetbook.APPLE_EPOCH.tzinfo is None
    assert assetbook.DB_FILES == ("Photos.sqlite", "Photos.sqlite-wal", "Photos.sqlite-shm")
    assert assetbook.DEVICE_DB_DIR == "/PhotoData"
    assert assetbook.SLOT_SHIFT_LIMIT == 2**32


def test_asset_is_a_mutable_record_with_only_added_defaulted():
    names = [f.name for f in dataclasses.fields(Asset)]
    assert names == ["pk", "uuid", "directory", "filename", "is_video", "trashed", "trashed_date", "created",
                     "width", "height", "duration", "thumb_index", "original_filename", "added"]
    defaults = {f.name: f.default for f in dataclasses.fields(Asset) if f.default is not dataclasses.MISSING}
    assert defaults == {"added": None}
    a, b = asset(), asset()
    assert a == b and a.added is None
    b.thumb_index = 4
    assert a != b
    with pytest.raises(TypeError):
        Asset(1, "U", "D", "F", False, False, None, None, 0, 0, 0.0, None)  # original_filename missing


def test_paths_and_names_of_a_camera_photo():
    a = asset()
    assert (a.stem, a.ext) == ("IMG_0042", ".HEIC")
    assert a.device_path == "/DCIM/100APPLE/IMG_0042.HEIC"
    assert a.edits_dir == "/PhotoData/Mutations/DCIM/100APPLE/IMG_0042/Adjustments"
    assert a.preview_path == "/PhotoData/Thumbnails/V2/DCIM/100APPLE/IMG_0042.HEIC/5005.JPG"
    assert a.saved_name == "2023-07-14 153012 IMG_0042"


@pytest.mark.parametrize("directory, path", [
    ("CPLAssets/group7", "/PhotoData/CPLAssets/group7/A.JPG"),
    ("CPLAssetsX", "/PhotoData/CPLAssetsX/A.JPG"),
    ("DCIM/CPLAssets", "/DCIM/CPLAssets/A.JPG"),
    ("", "//A.JPG"),
])
def test_device_path_root(directory, path):
    assert asset(directory=directory, filename="A.JPG").device_path == path


@pytest.mark.parametrize("filename, stem, ext", [
    ("a.b.c", "a.b", ".c"),
    (".hidden", "", ".hidden"),
    ("README", "README", ""),
    ("clip.mov", "clip", ".mov"),
    ("trailing.", "trailing", "."),
    ("Café.Ünï", "Café", ".Ünï"),
])
def test_stem_and_ext(filename, stem, ext):
    a = asset(filename=filename)
    assert (a.stem, a.ext) == (stem, ext)
    assert a.saved_name == "2023-07-14 153012 " + stem


@pytest.mark.parametrize("created, prefix", [
    (None, "unknown date"),
    (datetime.datetime(999, 1, 2, 3, 4, 5), "0999-01-02 030405"),
    (datetime.datetime(9999, 12, 31, 23, 59, 59, 999999), "9999-12-31 235959"),
])
def test_saved_name_prefix(created, prefix):
    assert asset(created=created, filename="X.JPG").saved_name == prefix + " X"


def test_derived_attributes_follow_the_fields_and_cannot_be_set():
    a = asset()
    a.directory, a.filename, a.created = "CPLAssets/g", "B.MOV", None
    assert (a.device_path, a.stem, a.saved_name) == ("/PhotoData/CPLAssets/g/B.MOV", "B", "unknown date B")
    with pytest.raises(AttributeError):
        a.stem = "other"
    assert Asset.saved_name.__doc__ == "File name prefix that sorts by the date the photo was taken."


@pytest.mark.parametrize("added, created, expected", [
    (None, TAKEN, TAKEN),
    (datetime.datetime(2024, 1, 1), TAKEN, datetime.datetime(2024, 1, 1)),
    (datetime.datetime(2024, 1, 1), None, datetime.datetime(2024, 1, 1)),
    (None, None, None),
])
def test_added_or_taken(added, created, expected):
    assert asset(created=created, added=added).added_or_taken == expected


@pytest.mark.parametrize("fields, message", [
    ({"filename": None}, "Asset.filename is NoneType"),
    ({"directory": b"DCIM"}, "Asset.directory is bytes"),
])
def test_derived_paths_of_fields_that_are_not_text(fields, message):
    with pytest.raises(TypeError, match=message):
        asset(**fields).device_path


def test_saved_name_of_a_created_that_is_not_a_datetime():
    with pytest.raises(TypeError, match="Asset.created is str"):
        asset(created="2023-07-14").saved_name
