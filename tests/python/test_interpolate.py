"""interpolate: values, clamping, argument conversion and errors."""

import bisect
import math

import numpy as np
import pytest

import _quillmere as q
from array_layouts import misaligned

I64_MIN = -(2**63)
I64_MAX = 2**63 - 1


def reference(ts, vs, t):
    """The interpolated value in plain Python, in the same operation order."""
    ts = [int(x) for x in ts]
    vs = [float(x) for x in vs]
    if t <= ts[0]:
        return vs[0]
    if t >= ts[-1]:
        return vs[len(ts) - 1]
    i = bisect.bisect_right(ts, t) - 1
    fraction = float(t - ts[i]) / float(ts[i + 1] - ts[i])
    return (vs[i + 1] - vs[i]) * fraction + vs[i]


CASES = [
    # (timestamps, values, t, expected)
    ([0, 10], [1.0, 3.0], -5, 1.0),
    ([0, 10], [1.0, 3.0], 0, 1.0),
    ([0, 10], [1.0, 3.0], 5, 2.0),
    ([0, 10], [1.0, 3.0], 10, 3.0),
    ([0, 10], [1.0, 3.0], 15, 3.0),
    ([0, 10, 20], [0.0, 10.0, 0.0], 10, 10.0),
    ([0, 10, 20], [0.0, 10.0, 0.0], 15, 5.0),
    ([0, 5, 5, 10], [0.0, 1.0, 2.0, 3.0], 5, 2.0),
    ([7], [4.5], I64_MIN, 4.5),
    ([7], [4.5], 7, 4.5),
    ([7], [4.5], I64_MAX, 4.5),
    ([0, 10, 20], [1.0, 2.0, 3.0], I64_MIN, 1.0),
    ([0, 10, 20], [1.0, 2.0, 3.0], I64_MAX, 3.0),
    # Values beyond the timestamps' count are never read.
    ([0, 10], [1.0, 3.0, 99.0], 15, 3.0),
    # Differences that fit only as unsigned 64-bit numbers.
    ([0, 3 * 10**18], [0.0, 3.0], 10**18, 3.0 * (float(10**18) / float(3 * 10**18))),
    ([0, 3 * 10**18], [0.0, 3.0], 2 * 10**18 + 1, reference([0, 3 * 10**18], [0.0, 3.0], 2 * 10**18 + 1)),
    ([I64_MIN, I64_MAX], [0.0, 1.0], 0, 0.5),
    ([I64_MIN, I64_MAX], [0.0, 1.0], 2**62, 0.75),
    ([I64_MIN, I64_MAX], [0.0, 1.0], -(2**62), 0.25),
    ([I64_MIN, 0, I64_MAX], [4.0, 0.0, 8.0], 2**62, 4.0),
]


@pytest.mark.parametrize(("ts", "vs", "t", "expected"), CASES)
def test_interpolated_values(ts, vs, t, expected):
    result = q.interpolate(np.array(ts, dtype=np.int64), np.array(vs, dtype=np.float64), t)
    assert type(result) is float
    assert result == expected
    assert result == reference(ts, vs, t)


def test_matches_plain_python_on_a_random_walk(random_walk):
    ts, vs = random_walk
    rng = np.random.default_rng(7)
    queries = rng.integers(int(ts[0]) - 10**9, int(ts[-1]) + 10**9, size=300).tolist()
    queries += ts[[0, 1, 1500, -2, -1]].tolist()
    for t in queries:
        assert q.interpolate(ts, vs, t) == reference(ts, vs, t), t


@pytest.mark.parametrize(
    ("ts", "vs", "t", "expected"),
    [
        ([0, 10], [1.0, 3.0], 5, 2.0),
        ((0, 10), (1.0, 3.0), 5, 2.0),
        (5, 1.0, 7, 1.0),
        (5, 1.0, -7, 1.0),
        ([0, 10], [1, 3], 5, 2.0),
        ([0.0, 9.9], [1.0, 3.0], 9, 3.0),  # 9.9 truncates to 9
        ([[0], [10]], [[1.0], [3.0]], 5, 2.0),
    ],
    ids=["lists", "tuples", "scalars", "scalars before", "int values", "float timestamps", "column shape"],
)
def test_array_likes_are_converted(ts, vs, t, expected):
    assert q.interpolate(ts, vs, t) == expected


TS = np.arange(0, 80, 10, dtype=np.int64)
VS = np.array([0.0, 2.0, -1.0, 3.5, 3.0, -2.0, 0.5, 1.0])
QUERIES = [-5, 0, 13, 35, 47, 58, 70, 100]


def strided(arr):
    big = np.zeros(3 * arr.size, dtype=arr.dtype)
    big[1::3] = arr
    return big[1::3]


LAYOUTS = [
    ("strided", strided(TS), strided(VS)),
    ("every second element", np.arange(0, 160, 10, dtype=np.int64)[::2], np.linspace(-3.0, 4.0, 16)[::2]),
    ("reversed values", TS, VS[::-1]),
    ("Fortran-ordered", np.asfortranarray(TS.reshape(2, 4)), np.asfortranarray(VS.reshape(4, 2))),
    ("reversed 2-D values", TS, VS.reshape(2, 4)[::-1, ::-1]),
    ("misaligned", misaligned(TS), misaligned(VS)),
    ("big-endian", TS.astype(">i8"), VS.astype(">f8")),
    ("narrower dtypes", TS.astype(np.int16), VS.astype(np.float32)),
]


@pytest.mark.parametrize(("ts", "vs"), [c[1:] for c in LAYOUTS], ids=[c[0] for c in LAYOUTS])
def test_any_layout_equals_its_contiguous_copy(ts, vs):
    before = (ts.copy(), vs.copy())
    contiguous_ts = np.ascontiguousarray(ts, dtype=np.int64).ravel()
    contiguous_vs = np.ascontiguousarray(vs, dtype=np.float64).ravel()
    for t in QUERIES:
        assert q.interpolate(ts, vs, t) == q.interpolate(contiguous_ts, contiguous_vs, t), t
    assert np.array_equal(ts, before[0]) and np.array_equal(vs, before[1])


class IndexOnly:
    def __index__(self):
        return 5


class FloatSubclass(float):
    pass


@pytest.mark.parametrize(
    "t",
    [np.int64(5), np.int32(5), np.uint8(5), np.uint64(5), IndexOnly(), 5],
    ids=["numpy int64", "numpy int32", "numpy uint8", "numpy uint64", "__index__", "int"],
)
def test_integer_like_t_is_accepted(t):
    assert q.interpolate([0, 10], [1.0, 3.0], t) == 2.0


@pytest.mark.parametrize(
    "t",
    [5.0, np.float64(5.0), FloatSubclass(5.0), "5", None, 2**63, I64_MIN - 1, 2**64],
    ids=["float", "numpy float64", "float subclass", "str", "None", "2**63", "-2**63-1", "2**64"],
)
def test_non_integer_or_out_of_range_t_is_refused(t):
    with pytest.raises(TypeError):
        q.interpolate([0, 10], [1.0, 3.0], t)


@pytest.mark.parametrize(
    ("ts", "vs"),
    [
        (None, [1.0]),
        (object(), [1.0]),
        ("abc", [1.0]),
        ([0, 1], ["x", "y"]),
        ([[0, 1], [2]], [1.0, 2.0, 3.0]),
    ],
    ids=["timestamps None", "timestamps object", "timestamps text", "values text", "ragged timestamps"],
)
def test_unconvertible_arrays_are_refused(ts, vs):
    with pytest.raises(TypeError):
        q.interpolate(ts, vs, 0)


@pytest.mark.parametrize(
    ("ts", "vs", "message"),
    [
        ([], [], "quillmere: empty ts"),
        ([], [1.0, 2.0], "quillmere: empty ts"),
        (np.empty((0, 3), dtype=np.int64), [], "quillmere: empty ts"),
        ([0, 10], [1.0], "quillmere: values has fewer elements than timestamps"),
        ([0, 10, 20], [], "quillmere: values has fewer elements than timestamps"),
        (
            np.arange(6).reshape(2, 3),
            np.zeros((5, 1)),
            "quillmere: values has fewer elements than timestamps",
        ),
    ],
    ids=["both empty", "timestamps empty", "empty 2-D", "one value short", "no values", "2-D short"],
)
def test_empty_or_short_input_raises_value_error(ts, vs, message):
    with pytest.raises(ValueError) as excinfo:
        q.interpolate(ts, vs, 5)
    assert str(excinfo.value) == message


def test_order_and_finiteness_are_not_checked():
    # Only emptiness and the values' length are refused; the rest is the
    # caller's business, as documented for interpolation.
    assert q.interpolate([10, 0], [1.0, 2.0], 5) == 1.0
    assert math.isnan(q.interpolate([0, 10], [math.nan, 1.0], 5))
    assert q.interpolate([0, 10], [1.0, math.inf], 0) == 1.0
