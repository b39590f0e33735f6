"""Time columns as text and as numbers: decimal texts read exactly, years,
and the unit told from the magnitudes where they leave no doubt."""

from __future__ import annotations

import numpy as np
import pytest

from quillmere.streams.timestamps import (
    TimeParseError,
    decimal_strings_to_ns,
    infer_time_unit,
    parse_time_strings,
    years_to_ns,
)

DECIMALS = [
    # A float64 holds 1700000010.25 s * 1e9 as ...10.249999872 s.
    (
        "epoch seconds with a fraction",
        "s",
        ["1700000010.25", "1700000011"],
        [1_700_000_010_250_000_000, 1_700_000_011_000_000_000],
    ),
    ("all nine digits kept", "s", ["1700000010.123456789"], [1_700_000_010_123_456_789]),
    (
        "half a nanosecond rounds away from zero",
        "s",
        ["0.0000000005", "-0.0000000005", "0.00000000049999", "2.9999999995"],
        [1, -1, 0, 3_000_000_000],
    ),
    ("milliseconds", "ms", ["1700000010250.5", "-0.0000015"], [1_700_000_010_250_500_000, -2]),
    ("microseconds", "us", ["1.0005", "2.0004"], [1_001, 2_000]),
    ("nanoseconds with a fraction", "ns", ["1.5", "2.4999", "-2.5"], [2, 2, -3]),
    (
        "signs and bare points",
        "s",
        ["+2.5", ".5", "3.", "-0.25"],
        [2_500_000_000, 500_000_000, 3_000_000_000, -250_000_000],
    ),
    (
        "exponents read exactly",
        "s",
        ["1.7000000101e9", "25e-2", "1E0"],
        [1_700_000_010_100_000_000, 250_000_000, 1_000_000_000],
    ),
    ("largest int64", "s", ["9223372036.854775807"], [2**63 - 1]),
]


@pytest.mark.parametrize("unit, texts, expected", [c[1:] for c in DECIMALS], ids=[c[0] for c in DECIMALS])
def test_decimal_texts_become_exact_nanoseconds(unit, texts, expected):
    assert decimal_strings_to_ns(texts, unit).tolist() == expected
    assert decimal_strings_to_ns(np.array(texts), unit).tolist() == expected
    assert parse_time_strings(texts, unit).tolist() == expected


DECIMAL_FAULTS = [
    ("a word among numbers", ["1.5", "x"], TimeParseError, "cannot read 'x' at index 1"),
    ("nan", ["1.0", "nan"], TimeParseError, "'nan' at index 1"),
    ("lone point", ["."], TimeParseError, "'.' at index 0"),
    ("two points", ["1.2.3"], TimeParseError, "'1.2.3' at index 0"),
    ("digits other than ASCII", ["\u0661\u0662.5"], TimeParseError, "at index 0"),
    ("separators", ["1_000.5"], TimeParseError, "at index 0"),
    (
        "one past int64",
        ["0", "9223372036.854775808"],
        ValueError,
        "'9223372036.854775808' at index 1 does not fit int64 nanoseconds",
    ),
    ("long integer part", ["12345678901234567890.5"], ValueError, "does not fit"),
    ("huge exponent", ["1e999999999"], ValueError, "does not fit"),
]


@pytest.mark.parametrize(
    "texts, error, message", [c[1:] for c in DECIMAL_FAULTS], ids=[c[0] for c in DECIMAL_FAULTS]
)
def test_decimal_texts_that_are_not_numbers_or_do_not_fit_are_refused(texts, error, message):
    with pytest.raises(error, match=message):
        decimal_strings_to_ns(texts, "s")


def test_tiny_exponents_round_to_zero_without_a_huge_computation():
    assert decimal_strings_to_ns(["1e-999999999", "-4e-10"], "s").tolist() == [0, 0]


YEARS = [
    ("whole years are 1 January", [1970, 2024], ["1970-01-01", "2024-01-01"]),
    ("half of a leap year", [2024.5], ["2024-07-02T00:00:00"]),
    ("half of a common year", [2023.5], ["2023-07-02T12:00:00"]),
    ("before 1970", [1750.25], ["1750-04-02T06:00:00"]),
]


@pytest.mark.parametrize("years, expected", [c[1:] for c in YEARS], ids=[c[0] for c in YEARS])
def test_years_become_instants_in_their_calendar_year(years, expected):
    assert years_to_ns(years).tolist() == np.array(expected, dtype="datetime64[ns]").view(np.int64).tolist()


@pytest.mark.parametrize("years", [[1677.9], [2262.0], [np.nan]])
def test_years_beyond_int64_nanoseconds_are_refused(years):
    with pytest.raises(ValueError, match="at index 0 lies outside 1678 to 2261"):
        years_to_ns(years)


UNITS = [
    ("epoch seconds", [1.7e9, 1.71e9], None, "s"),
    ("epoch seconds as text-read floats", [1_700_000_010.25], None, "s"),
    ("epoch milliseconds", [1_700_000_000_000, 1_700_000_000_500], None, "ms"),
    ("epoch microseconds", [1.7e15], None, "us"),
    ("epoch nanoseconds", [1_700_000_000_000_000_000], None, "ns"),
    ("seconds before 1970", [-6e8, -1e8], None, "s"),
    ("milliseconds of 1905", [-2.0e12], None, "ms"),
    ("decimal years named so", [1958.2027, 2024.1], "decimal date", "year"),
    ("whole years named so", [1749, 2024], "Year", "year"),
    # Without doubt-free magnitudes there is no guess.
    ("years without a name", [1749, 2024], "t", None),
    ("relative sample offsets", [0, 2_777_778, 5_555_556], "time_ns", None),
    ("small counts", [0, 1, 2], None, None),
    ("crossing 1970", [-6e8, 1.7e9], None, None),
    ("beyond 2200 in seconds", [8e9], None, None),
    ("missing values", [1.7e9, np.nan], None, None),
    ("empty", [], None, None),
]


@pytest.mark.parametrize("times, name, expected", [c[1:] for c in UNITS], ids=[c[0] for c in UNITS])
def test_the_time_unit_is_told_only_when_the_magnitudes_leave_no_doubt(times, name, expected):
    assert infer_time_unit(np.array(times), name) == expected


def test_an_inferred_unit_reads_the_column_back_to_the_same_instants():
    seconds = np.array([1_700_000_000, 1_700_000_060])
    for unit, scale in (("s", 1), ("ms", 1_000), ("us", 1_000_000), ("ns", 1_000_000_000)):
        column = seconds * scale
        assert infer_time_unit(column) == unit
        texts = [str(x) for x in column]
        assert parse_time_strings(texts, unit).tolist() == (seconds * 1_000_000_000).tolist()


pa = pytest.importorskip("pyarrow")

ARROW_COLUMNS = [
    (
        "timestamp[s]",
        lambda: pa.array([1_700_000_000, 1_700_000_001], pa.timestamp("s")),
        None,
        [1_700_000_000_000_000_000, 1_700_000_001_000_000_000],
    ),
    (
        "zoned timestamp[ms] is UTC",
        lambda: pa.array([1, 2], pa.timestamp("ms", tz="Asia/Tokyo")),
        None,
        [1_000_000, 2_000_000],
    ),
    ("date32", lambda: pa.array([0, 19_723], pa.date32()), None, [0, 19_723 * 86_400 * 10**9]),
    ("int64 seconds", lambda: pa.array([1, -2], pa.int64()), "s", [10**9, -2 * 10**9]),
    ("int64 without a unit is ns", lambda: pa.array([5, 6], pa.int64()), None, [5, 6]),
    ("whole doubles in ms", lambda: pa.array([1.0, 2.5], pa.float64()), "ms", [1_000_000, 2_500_000]),
    ("int years", lambda: pa.array([1970, 2024], pa.int64()), "year", [0, 1_704_067_200_000_000_000]),
    (
        "decimal text seconds",
        lambda: pa.array(["1700000010.25", "1700000011"]),
        "s",
        [1_700_000_010_250_000_000, 1_700_000_011_000_000_000],
    ),
    (
        "text years",
        lambda: pa.array(["1970.5", "2024"]),
        "year",
        [15_768_000_000_000_000, 1_704_067_200_000_000_000],
    ),
    (
        "ISO text",
        lambda: pa.array(["2024-01-01T00:00:00Z", "2024-01-01T00:00:00.5+00:00"]),
        None,
        [1_704_067_200_000_000_000, 1_704_067_200_500_000_000],
    ),
]


@pytest.mark.parametrize(
    "make, unit, expected", [c[1:] for c in ARROW_COLUMNS], ids=[c[0] for c in ARROW_COLUMNS]
)
def test_arrow_time_columns_become_nanoseconds(make, unit, expected):
    from quillmere.streams.timestamps import arrow_times_to_ns

    chunked = pa.chunked_array([make()])
    assert arrow_times_to_ns(chunked, unit).tolist() == expected


ARROW_FAULTS = [
    ("beyond 2262", lambda: pa.array([10**12], pa.timestamp("s")), None, ValueError, "years 1678 to 2261"),
    ("null", lambda: pa.array([1, None], pa.int64()), "s", ValueError, "missing time at index 1"),
    ("fractional ns", lambda: pa.array([0.5], pa.float64()), None, ValueError, "not a whole number"),
    (
        "int64 seconds overflow",
        lambda: pa.array([10**10], pa.int64()),
        "s",
        ValueError,
        "10000000000 s at index 0 does not fit",
    ),
    ("text that is no time", lambda: pa.array(["2024-01-01", "soon"]), None, TimeParseError, "'soon'"),
    ("text that is no year", lambda: pa.array(["1970", "x"]), "year", TimeParseError, "'x' at index 1"),
    ("binary", lambda: pa.array([b"a"], pa.binary()), None, TypeError, "cannot read times of type binary"),
]


@pytest.mark.parametrize(
    "make, unit, error, message", [c[1:] for c in ARROW_FAULTS], ids=[c[0] for c in ARROW_FAULTS]
)
def test_arrow_time_columns_that_do_not_convert_are_refused(make, unit, error, message):
    from quillmere.streams.timestamps import arrow_times_to_ns

    with pytest.raises(error, match=message):
        arrow_times_to_ns(pa.chunked_array([make()]), unit)


EDGES_NS = np.array(
    [1_700_000_010_250_000_000, -1, 0, -(2**63), 2**63 - 1, 5_000_000_000, -1_500_000_000], dtype=np.int64
)


@pytest.mark.parametrize(
    "unit, expected",
    [
        (
            "s",
            [
                "1700000010.25",
                "-0.000000001",
                "0",
                "-9223372036.854775808",
                "9223372036.854775807",
                "5",
                "-1.5",
            ],
        ),
        (
            "ms",
            [
                "1700000010250",
                "-0.000001",
                "0",
                "-9223372036854.775808",
                "9223372036854.775807",
                "5000",
                "-1500",
            ],
        ),
        ("ns", [str(int(x)) for x in EDGES_NS]),
    ],
)
def test_nanoseconds_written_as_decimal_text_read_back_exactly(unit, expected):
    from quillmere.streams.timestamps import ns_to_decimal_strings

    texts = ns_to_decimal_strings(EDGES_NS, unit)
    assert texts.tolist() == expected
    assert decimal_strings_to_ns(texts, unit).tolist() == EDGES_NS.tolist()
