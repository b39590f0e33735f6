"""Settings are checked once, in one place: the package's functions refuse
what the command line refuses, in the same one line, and each failure has a
kind that callers can tell apart without reading its message."""

from __future__ import annotations

import numpy as np
import pandas as pd
import pytest

import quillmere
from quillmere import (
    CorruptStreamError,
    InputError,
    QuillmereError,
    SettingError,
    Settings,
    UnreachableGoalError,
    compress,
    compress_frame,
    compress_to_error,
    compress_to_size,
)
from quillmere.streams.methods import METHOD_TABLE, Drive

N = 10
TS = np.arange(N, dtype=np.int64) * 1000
VS = np.sin(np.arange(N, dtype=np.float64))

# A method of each way of being driven, by its row: the cases below do not
# depend on which methods exist.
TOLERANCE = next(spec.name for spec in METHOD_TABLE if spec.drive is Drive.TOLERANCE)
COUNT = next(spec.name for spec in METHOD_TABLE if spec.drive is Drive.COUNT)
BOUND = next(spec.name for spec in METHOD_TABLE if spec.drive is Drive.BOUND)

# (id, method, keywords, kind, message): every call of the package with
# these settings raises `kind` with exactly `message`.
REFUSED_SETTINGS = [
    ("count_negative", COUNT, {"n_out": -3}, "quillmere: n_out must be 2 or more, not -3"),
    ("count_zero", COUNT, {"n_out": 0}, "quillmere: n_out must be 2 or more, not 0"),
    ("count_one", COUNT, {"n_out": 1}, "quillmere: n_out must be 2 or more, not 1"),
    ("count_2_64", COUNT, {"n_out": 2**64}, f"quillmere: n_out must be below 2**64, not {2**64}"),
    ("count_fraction", COUNT, {"n_out": 2.7}, "quillmere: n_out must be a whole number, not 2.7"),
    ("count_nan", COUNT, {"n_out": float("nan")}, "quillmere: n_out must be a whole number, not nan"),
    ("count_text", COUNT, {"n_out": "5"}, "quillmere: n_out must be a whole number, not '5'"),
    ("count_bool", COUNT, {"n_out": True}, "quillmere: n_out must be a whole number, not True"),
    (
        "tolerance_nan",
        TOLERANCE,
        {"epsilon": float("nan")},
        "quillmere: epsilon must be a finite number >= 0, not nan",
    ),
    (
        "tolerance_negative",
        TOLERANCE,
        {"epsilon": -1},
        "quillmere: epsilon must be a finite number >= 0, not -1",
    ),
    (
        "tolerance_infinite",
        TOLERANCE,
        {"epsilon": float("inf")},
        "quillmere: epsilon must be a finite number >= 0, not inf",
    ),
    ("tolerance_text", TOLERANCE, {"epsilon": "0.1"}, "quillmere: epsilon must be a number, not '0.1'"),
    ("budget_2_70", COUNT, {"max_bytes": 2**70}, f"quillmere: max_bytes must be below 2**64, not {2**70}"),
    ("budget_negative", COUNT, {"max_bytes": -1}, "quillmere: max_bytes must be 0 or more, not -1"),
    (
        "budget_fraction",
        COUNT,
        {"max_bytes": 2.5},
        "quillmere: max_bytes must be a whole number >= 0, not 2.5",
    ),
    ("budget_bool", COUNT, {"max_bytes": True}, "quillmere: max_bytes must be a whole number >= 0, not True"),
    (
        "budget_text",
        COUNT,
        {"max_bytes": "100"},
        "quillmere: max_bytes must be a whole number >= 0, not '100'",
    ),
    (
        "bound_infinite",
        BOUND,
        {"max_error": float("inf")},
        "quillmere: max_error must be a finite number >= 0, not inf",
    ),
    (
        "bound_nan",
        BOUND,
        {"max_error": float("nan")},
        "quillmere: max_error must be a finite number >= 0, not nan",
    ),
    (
        "bound_negative",
        BOUND,
        {"max_error": -0.1},
        "quillmere: max_error must be a finite number >= 0, not -0.1",
    ),
    (
        "both_goals",
        COUNT,
        {"max_error": 1.0, "max_bytes": 100},
        "quillmere: give max_error or max_bytes, not both",
    ),
    (
        "goal_and_setting",
        COUNT,
        {"max_bytes": 100, "n_out": 5},
        "quillmere: max_error and max_bytes replace epsilon and n_out; give one",
    ),
]


@pytest.mark.parametrize(
    ("method", "keywords", "message"), [c[1:] for c in REFUSED_SETTINGS], ids=[c[0] for c in REFUSED_SETTINGS]
)
def test_every_entry_refuses_a_bad_setting_in_the_same_line_before_any_work(method, keywords, message):
    frame = pd.DataFrame({"key": ["a"] * N, "time": TS, "value": VS})
    calls = [
        lambda: compress(TS, VS, method, **keywords),
        lambda: Settings(method, **keywords),
        lambda: compress_frame(frame, by="key", time="time", value="value", method=method, **keywords),
    ]
    if set(keywords) == {"max_error"}:
        calls.append(lambda: compress_to_error(TS, VS, keywords["max_error"], method))
    if set(keywords) == {"max_bytes"}:
        calls.append(lambda: compress_to_size(TS, VS, keywords["max_bytes"], method))
    for call in calls:
        with pytest.raises(SettingError) as refused:
            call()
        assert str(refused.value) == message
        assert "\n" not in str(refused.value)


def test_a_setting_at_its_limit_is_taken():
    # The largest count the core takes, and a budget of exactly 0 (refused
    # for its size, not its form).
    assert compress(TS, VS, COUNT, n_out=2**64 - 1).stats["n_kept"] == N
    assert compress(TS, VS, COUNT, n_out=np.int64(4)).stats["n_kept"] == 4
    with pytest.raises(UnreachableGoalError):
        compress(TS, VS, COUNT, max_bytes=0)


# (id, call, kind, message): each failure is of its kind, and still of the
# built-in class it was before.
def _width_64_stream() -> bytes:
    stream = bytearray(quillmere.compress_vw(TS, VS, 4))
    stream[6] = 64
    return bytes(stream)


FAILURES = [
    (
        "values_of_another_shape",
        lambda: compress(TS, VS.reshape(2, 5), COUNT, n_out=4),
        InputError,
        "quillmere: values must be one row of numbers, not an array of shape (2, 5)",
    ),
    (
        "values_as_text",
        lambda: compress(TS, [str(v) for v in VS], COUNT, n_out=4),
        InputError,
        "quillmere: values must be numbers, not <U20",
    ),
    (
        "timestamps_out_of_order",
        lambda: compress(TS[::-1], VS, COUNT, n_out=4),
        InputError,
        "quillmere: timestamps not strictly increasing at index 1",
    ),
    (
        "budget_below_the_smallest_stream",
        lambda: compress_to_size(TS, VS, 33, COUNT),
        UnreachableGoalError,
        None,
    ),
    (
        "bound_finer_than_reachable",
        lambda: compress(TS, VS, BOUND, epsilon=1e-300),
        UnreachableGoalError,
        None,
    ),
    ("unknown_method", lambda: compress(TS, VS, "no-such-method", n_out=4), SettingError, None),
    ("damaged_stream", lambda: quillmere.decompress(b"QLMR\x01"), CorruptStreamError, None),
    ("damaged_packed_stream", lambda: quillmere.unpack(b"QLMZ" + bytes(40)), CorruptStreamError, None),
    (
        "packing_what_decompress_refuses",
        lambda: quillmere.pack(_width_64_stream()),
        CorruptStreamError,
        "quillmere: corrupt stream (width 64 outside 1..32)",
    ),
]


@pytest.mark.parametrize(("call", "kind", "message"), [c[1:] for c in FAILURES], ids=[c[0] for c in FAILURES])
def test_each_failure_has_its_kind_and_keeps_its_builtin_class(call, kind, message):
    with pytest.raises(kind) as raised:
        call()
    error = raised.value
    assert isinstance(error, QuillmereError)
    assert isinstance(error, RuntimeError if kind is CorruptStreamError else ValueError)
    # One kind only: a caller's except clauses cannot catch it twice over.
    kinds = [CorruptStreamError, InputError, SettingError, UnreachableGoalError]
    assert [k for k in kinds if isinstance(error, k)] == [kind]
    assert str(error).startswith("quillmere: ") and "\n" not in str(error)
    if message is not None:
        assert str(error) == message


def test_the_same_stream_decodes_from_bytes_bytearray_and_memoryview():
    stream = quillmere.compress_vw(TS, VS, 4)
    expected = quillmere.decompress(stream)
    for given in (bytearray(stream), memoryview(stream), memoryview(bytearray(stream))):
        ts, vs = quillmere.decompress(given)
        assert ts.tolist() == expected[0].tolist() and vs.tolist() == expected[1].tolist()
        assert quillmere.unpack(quillmere.pack(given)) == stream
