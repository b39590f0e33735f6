"""The golden vectors of tests/golden, from Python (format: tests/golden/README.md).

Every vector is checked twice: against the extension, and against the plain
model in model.py, so that a vector which merely records a fault of the
implementation shows up as a disagreement with the model.
"""

from pathlib import Path

import numpy as np
import pytest

import _quillmere as q
import model
from quillmere.streams.methods import method_named

GOLDEN = Path(__file__).resolve().parents[2] / "tests" / "golden"


def read_vector(path):
    """The `key: value` lines of one vector; comments and blank lines skipped."""
    fields = {}
    for line in path.read_text(encoding="ascii").splitlines():
        if not line.strip() or line.startswith("#"):
            continue
        key, colon, rest = line.partition(":")
        assert colon, f"{path.name}: not a key: value line: {line!r}"
        assert key not in fields, f"{path.name}: {key} appears twice"
        fields[key] = rest[1:] if rest.startswith(" ") else rest
    return fields


def vectors(kind):
    folder = GOLDEN / kind
    paths = sorted(folder.glob("*.txt")) if folder.is_dir() else []
    return [pytest.param(read_vector(p), id=p.stem) for p in paths]


def integers(text):
    return [int(x) for x in text.split(" ")] if text.strip() else []


def patterns(text):
    return [int(x, 16) for x in text.split(" ")] if text.strip() else []


def stream_of(vector):
    return bytes.fromhex(vector["stream"].strip())


@pytest.mark.parametrize("vector", vectors("decode_ok"))
def test_stream_decodes_to_the_recorded_points(vector):
    stream = stream_of(vector)
    expected_ts = integers(vector["timestamps"])
    expected_bits = patterns(vector["values"])

    ts, vs = q.decompress(stream)
    assert ts.tolist() == expected_ts
    assert vs.view(np.uint64).tolist() == expected_bits

    model_ts, model_vs = model.decode_stream(stream)
    assert model_ts == expected_ts
    assert [model.bits_of(v) for v in model_vs] == expected_bits


@pytest.mark.parametrize("vector", vectors("decode_fail"))
def test_stream_is_refused_with_the_recorded_message(vector):
    stream = stream_of(vector)
    with pytest.raises(RuntimeError) as raised:
        q.decompress(stream)
    assert str(raised.value) == vector["message"]

    with pytest.raises(model.StreamError) as modelled:
        model.decode_stream(stream)
    assert str(modelled.value) == vector["message"]


def compress_as_recorded(vector, ts, vs):
    """The method's compress function and its statistics function (from
    _quillmere when it has the method) at the recorded setting."""
    spec = method_named(vector["mode"].strip())
    given = {"epsilon": model.float_of(int(vector["epsilon"].strip(), 16)), "n_out": int(vector["n_out"])}
    arguments = [given[name] for name in spec.arguments]
    return spec.compress_function(ts, vs, *arguments), spec.stats_function(ts, vs, *arguments)[0]


@pytest.mark.parametrize("vector", vectors("compress"))
def test_series_compresses_to_the_recorded_stream(vector):
    expected = stream_of(vector)
    ts = integers(vector["timestamps"])
    vs = [model.float_of(p) for p in patterns(vector["values"])]

    plain, with_stats = compress_as_recorded(vector, np.array(ts, dtype=np.int64), np.array(vs))
    assert plain == expected
    assert with_stats == expected

    # The model, given the points the recorded stream kept, writes it again.
    kept = set(model.decode_stream(expected)[0])
    keep = [t in kept for t in ts]
    epsilon = model.float_of(int(vector["epsilon"].strip(), 16))
    spec = method_named(vector["mode"].strip())
    if spec.name in model.MODES:
        rebuilt, _, _ = model.compress_kept(ts, vs, keep, spec.mode, epsilon)
        assert rebuilt == expected
