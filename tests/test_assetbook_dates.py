import datetime
import decimal

import pytest
from hypothesis import given, strategies as st

from quillmarsh.assetbook import APPLE_EPOCH, _date

dt = datetime.datetime
LAST = dt(9999, 12, 31, 23, 59, 59)
SECONDS_TO_LAST = 252_423_993_599  # whole seconds: a float this large has no microseconds
SECONDS_TO_FIRST = -63_113_904_000


def reference(value):
    try:
        return APPLE_EPOCH + datetime.timedelta(seconds=float(value))
    except (OverflowError, ValueError):
        return None


@pytest.mark.parametrize("value, expected", [
    (None, None),
    (0, dt(2001, 1, 1)),
    (0.0, dt(2001, 1, 1)),
    (-0.0, dt(2001, 1, 1)),
    (86400.5, dt(2001, 1, 2, 0, 0, 0, 500000)),
    (-0.5, dt(2000, 12, 31, 23, 59, 59, 500000)),
    (711_121_812.123456, dt(2023, 7, 15, 13, 50, 12, 123456)),
    (1e-6, dt(2001, 1, 1, 0, 0, 0, 1)),
    (5e-7, dt(2001, 1, 1)),  # half a microsecond rounds to even
    (1.5e-6, dt(2001, 1, 1, 0, 0, 0, 2)),
    (10**12, None),
    (-(10**12), None),
    (1e300, None),
    (10**400, None),
    (float("inf"), None),
    (float("-inf"), None),
    (float("nan"), None),
    (SECONDS_TO_LAST, LAST),
    (SECONDS_TO_LAST + 1, None),
    (SECONDS_TO_LAST + 0.99997, dt(9999, 12, 31, 23, 59, 59, 999969)),
    (SECONDS_TO_FIRST, dt(1, 1, 1)),
    (SECONDS_TO_FIRST - 1, None),
    ("86400.5", dt(2001, 1, 2, 0, 0, 0, 500000)),
    (" 60 ", dt(2001, 1, 1, 0, 1)),
    ("1_000", dt(2001, 1, 1, 0, 16, 40)),
    ("1e12", None),
    ("inf", None),
    ("nan", None),
    ("", None),
    ("yesterday", None),
    (b"60", dt(2001, 1, 1, 0, 1)),
    (b"\xff\xfe", None),
    (b"", None),
    (True, dt(2001, 1, 1, 0, 0, 1)),
    (decimal.Decimal("1.25"), dt(2001, 1, 1, 0, 0, 1, 250000)),
])
def test_date(value, expected):
    got = _date(value)
    assert got == expected
    if got is not None:
        assert type(got) is dt and got.tzinfo is None


@pytest.mark.parametrize("value", [[1.0], {}, object()])
def test_values_of_other_types_raise(value):
    with pytest.raises(TypeError):
        _date(value)


@given(st.one_of(
    st.floats(),
    st.floats(min_value=SECONDS_TO_FIRST - 10, max_value=SECONDS_TO_LAST + 10),
    st.floats(min_value=-1e4, max_value=1e4),
    st.integers(min_value=-(2**63), max_value=2**63 - 1),
    st.integers(min_value=-(10**7), max_value=10**7).map(lambda n: n / 2_000_000),  # half microseconds
))
def test_date_rounds_as_timedelta_does(seconds):
    assert _date(seconds) == reference(seconds)
