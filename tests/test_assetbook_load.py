import datetime
import sqlite3

import pytest

from tests.photos_library import ASSET_COLUMNS, add_asset, create_library
from quillmarsh.assetbook import Asset, _columns, _unpack_thumb_indexes, load_assets

dt = datetime.datetime

QUERY_WITH_JOIN = (
    "\n        SELECT a.Z_PK, a.ZUUID, a.ZDIRECTORY, a.ZFILENAME, a.ZKIND,\n"
    "               a.ZTRASHEDSTATE, a.ZTRASHEDDATE, a.ZDATECREATED, a.ZWIDTH,\n"
    "               a.ZHEIGHT, a.ZDURATION, a.ZTHUMBNAILINDEX, aa.ZORIGINALFILENAME,\n"
    "               a.ZADDEDDATE\n"
    "        FROM ZASSET a LEFT JOIN ZADDITIONALASSETATTRIBUTES aa ON aa.ZASSET = a.Z_PK\n    "
)
QUERY_WITHOUT_JOIN = (
    "\n        SELECT a.Z_PK, a.ZUUID, a.ZDIRECTORY, a.ZFILENAME, a.ZKIND,\n"
    "               a.ZTRASHEDSTATE, a.ZTRASHEDDATE, a.ZDATECREATED, a.ZWIDTH,\n"
    "               a.ZHEIGHT, a.ZDURATION, a.ZTHUMBNAILINDEX, NULL,\n"
    "               a.ZADDEDDATE\n"
    "        FROM ZASSET a \n    "
)
QUERY_OF_A_BARE_TABLE = (
    "\n        SELECT a.Z_PK, a.ZUUID, NULL, a.ZFILENAME, 0,\n"
    "               0, NULL, NULL, 0,\n"
    "               0, 0, NULL, NULL,\n"
    "               NULL\n"
    "        FROM ZASSET a \n    "
)
OPTIONAL = ["ZDIRECTORY", "ZKIND", "ZTRASHEDSTATE", "ZTRASHEDDATE", "ZDATECREATED", "ZWIDTH", "ZHEIGHT",
            "ZDURATION", "ZTHUMBNAILINDEX", "ZADDEDDATE"]


@pytest.fixture
def library(tmp_path):
    con = create_library(tmp_path / "Photos.sqlite")
    yield con
    con.close()


def statements(con):
    """The statements load_assets runs, leaving out those SQLite runs inside one ("-- ...")."""
    seen = []
    con.set_trace_callback(seen.append)
    try:
        load_assets(con)
    finally:
        con.set_trace_callback(None)
    return [s for s in seen if not s.startswith("-- ")]


def looked_up_and_probed(table, exists=True):
    lookup = f"SELECT type, sql FROM sqlite_master WHERE name = '{table}' COLLATE NOCASE"
    return [lookup, f"PRAGMA table_info({table})"] if exists else [lookup]


SIZE = "SELECT page_count * page_size FROM pragma_page_count(), pragma_page_size()"


@pytest.mark.parametrize("options, query", [
    ({}, QUERY_WITH_JOIN),
    ({"attributes": False}, QUERY_WITHOUT_JOIN),
    ({"original_filename": False}, QUERY_WITHOUT_JOIN),
    ({"drop": OPTIONAL, "attributes": False}, QUERY_OF_A_BARE_TABLE),
])
def test_each_table_is_looked_up_before_its_probe_then_one_query(tmp_path, options, query):
    # A table's name reaches a PRAGMA only once sqlite_master shows it is a plain table.
    con = create_library(tmp_path / "Photos.sqlite", **options)
    attributes = options.get("attributes", True)
    assert statements(con) == (looked_up_and_probed("ZASSET")
                               + looked_up_and_probed("ZADDITIONALASSETATTRIBUTES", attributes) + [SIZE, query])
    assert len(QUERY_WITH_JOIN) == 339 and len(QUERY_WITHOUT_JOIN) == 262
    con.close()


def test_columns(library):
    assert _columns(library, "ZASSET") == set(ASSET_COLUMNS)
    assert _columns(library, "ZNOSUCHTABLE") == set()


@pytest.mark.parametrize("table, error", [("\ud800", UnicodeEncodeError), (b"ZASSET", TypeError)])
def test_columns_of_a_name_that_is_no_text(library, table, error):
    with pytest.raises(error):
        _columns(library, table)


def test_a_full_row(library):
    pk = add_asset(library, original="IMG_1234.JPG", ZUUID="5f1e-aB", ZDIRECTORY="DCIM/100APPLE",
                   ZFILENAME="IMG_0042.MOV", ZKIND=1, ZTRASHEDSTATE=1, ZTRASHEDDATE=86400.5, ZDATECREATED=0,
                   ZWIDTH=1920, ZHEIGHT=1080, ZDURATION=12, ZTHUMBNAILINDEX=17, ZADDEDDATE=60.25, ZFAVORITE=1)
    [a] = load_assets(library)
    assert a == Asset(pk, "5F1E-AB", "DCIM/100APPLE", "IMG_0042.MOV", True, True, dt(2001, 1, 2, 0, 0, 0, 500000),
                      dt(2001, 1, 1), 1920, 1080, 12.0, 17, "IMG_1234.JPG", dt(2001, 1, 1, 0, 1, 0, 250000))
    assert type(a.duration) is float and type(a.is_video) is bool and type(a.trashed) is bool


def test_empty_table_gives_no_records(library):
    assert load_assets(library) == []


def test_nulls_and_absent_columns_give_the_defaults(tmp_path):
    full = create_library(tmp_path / "full.sqlite")
    add_asset(full, ZUUID="U1", ZFILENAME="a.jpg")
    bare = create_library(tmp_path / "bare.sqlite", drop=OPTIONAL, attributes=False)
    add_asset(bare, ZUUID="U1", ZFILENAME="a.jpg")
    for con in (full, bare):
        [a] = load_assets(con)
        assert a == Asset(1, "U1", "", "a.jpg", False, False, None, None, 0, 0, 0.0, None, None, None)
        con.close()


def test_rows_without_uuid_or_file_name_are_passed_over_in_order(library):
    rows = [("B", "b.jpg"), (None, "x.jpg"), ("", "x.jpg"), ("X", None), ("X", ""), ("A", "a.jpg"), ("C", "c.jpg")]
    for uuid, name in rows:
        add_asset(library, ZUUID=uuid, ZFILENAME=name)
    assert [(a.pk, a.uuid) for a in load_assets(library)] == [(1, "B"), (6, "A"), (7, "C")]


def test_original_file_name_comes_from_the_attributes_table(library):
    add_asset(library, original="orig.HEIC", ZUUID="A", ZFILENAME="a.heic")
    add_asset(library, ZUUID="B", ZFILENAME="b.heic")
    assert [a.original_filename for a in load_assets(library)] == ["orig.HEIC", None]


@pytest.mark.parametrize("column, value, field, expected", [
    ("ZUUID", "abcdef-0123", "uuid", "ABCDEF-0123"),
    ("ZUUID", "straße", "uuid", "STRASSE"),
    ("ZUUID", b"ab-cd", "uuid", b"AB-CD"),
    ("ZKIND", 0, "is_video", False),
    ("ZKIND", 2, "is_video", False),
    ("ZKIND", "one", "is_video", False),
    ("ZTRASHEDSTATE", 2, "trashed", True),
    ("ZTRASHEDSTATE", 0, "trashed", False),
    ("ZWIDTH", "wide", "width", "wide"),
    ("ZHEIGHT", 0, "height", 0),
    ("ZDURATION", "2.5", "duration", 2.5),
    ("ZDURATION", 0, "duration", 0.0),
    ("ZDATECREATED", 1e12, "created", None),
    ("ZDATECREATED", 1e300, "created", None),
    ("ZDATECREATED", "yesterday", "created", None),
    ("ZDATECREATED", "1_000", "created", dt(2001, 1, 1, 0, 16, 40)),
    ("ZDATECREATED", b"60", "created", dt(2001, 1, 1, 0, 1)),
    ("ZTRASHEDDATE", "inf", "trashed_date", None),
    ("ZADDEDDATE", -1e13, "added", None),
    ("ZDIRECTORY", "", "directory", ""),
])
def test_odd_column_values(library, column, value, field, expected):
    add_asset(library, **{"ZUUID": "U", "ZFILENAME": "f.jpg", column: value})
    [a] = load_assets(library)
    assert getattr(a, field) == expected
    assert type(getattr(a, field)) is type(expected)


@pytest.mark.parametrize("column, value, error", [
    ("ZDURATION", "long", ValueError),
    ("ZTHUMBNAILINDEX", "slot", TypeError),
])
def test_conversions_that_fail_reach_the_caller(library, column, value, error):
    add_asset(library, ZUUID="A", ZFILENAME="a.jpg")
    add_asset(library, **{"ZUUID": "U", "ZFILENAME": "f.jpg", column: value})
    with pytest.raises(error):
        load_assets(library)


@pytest.mark.parametrize("stored, slots", [
    ([3, -1, None, 5 << 32], [0, -1, None, 5]),
    ([None, 27 << 32, 2**32 - 1], [None, 27, 0]),
    ([3, -1, 2**32 - 1], [3, -1, 2**32 - 1]),
    ([None, 7, 2**32], [None, 0, 1]),
    ([None, None], [None, None]),
])
def test_slot_numbers_in_the_upper_bits(library, stored, slots):
    for i, index in enumerate(stored):
        add_asset(library, ZUUID=f"U{i}", ZFILENAME=f"{i}.jpg", ZTHUMBNAILINDEX=index)
    assert [a.thumb_index for a in load_assets(library)] == slots


def test_unpack_thumb_indexes_changes_the_records_in_place():
    def record(index):
        return Asset(1, "U", "", "f", False, False, None, None, 0, 0, 0.0, index, None)

    assets = [record(2**70), record(-(2**40)), record(None)]
    assert _unpack_thumb_indexes(assets) is None
    assert [a.thumb_index for a in assets] == [2**38, -256, None]
    assert _unpack_thumb_indexes([]) is None
    with pytest.raises(TypeError):
        _unpack_thumb_indexes([record(7.5), record("x")])


@pytest.mark.parametrize("tables", [
    [],
    ["CREATE TABLE ZGENERICASSET (Z_PK INTEGER PRIMARY KEY, ZUUID VARCHAR)"],
])
def test_library_without_assets_table(tmp_path, tables):
    con = sqlite3.connect(tmp_path / "x.sqlite")
    for statement in tables:
        con.execute(statement)
    with pytest.raises(ValueError) as failure:
        load_assets(con)
    assert str(failure.value) == "This doesn't look like an iPhone photo library database (no ZASSET table)."
    con.close()


def test_a_connection_with_its_own_row_factory(library):
    add_asset(library, original="o.jpg", ZUUID="a", ZFILENAME="a.jpg", ZDATECREATED=1.5)
    plain = load_assets(library)
    library.row_factory = sqlite3.Row
    assert load_assets(library) == plain
    library.row_factory = lambda cursor, row: row[:5]
    with pytest.raises(TypeError, match="holds 5 values"):
        load_assets(library)
