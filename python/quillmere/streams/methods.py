"""The simplification methods: one row per method, read by everything else.

The searches (``compress_to_error``, ``compress_to_size``), ``compress``,
the header's mode byte, the command line's ``--method`` choices, its help and
its messages, and ``quillmere bench`` all take what they need from
``METHOD_TABLE``. Adding a method on the Python side is one row here (and
its name in ``Method``); its mode byte is the core's.
"""

from __future__ import annotations

import enum
from collections.abc import Callable, Sequence
from dataclasses import dataclass
from typing import Any, Literal, TypedDict, cast

import numpy as np
import numpy.typing as npt

import _quillmere
from quillmere import _native
from quillmere.errors import SettingError

__all__ = [
    "DEFAULT_FOR_BOUND",
    "DEFAULT_METHOD",
    "METHODS",
    "METHOD_TABLE",
    "Drive",
    "Method",
    "MethodSpec",
    "Setting",
    "Stats",
    "and_list",
    "method_by_mode",
    "method_named",
    "option_flag",
    "or_list",
    "setting_names",
]

Method = Literal["rdp", "vw", "rdpn", "bounded", "lttb", "m4"]


class Stats(TypedDict):
    """The statistics dictionary of the ``*_stats`` functions."""

    n_input: int
    n_kept: int
    bytes_raw: int
    bytes_compressed: int
    ratio: float
    max_error: float
    quant_bits: int


Timestamps = npt.NDArray[np.int64]
Values = npt.NDArray[np.float64]

# Each method's mode byte, as the core's enum has it: the one place a mode
# number is written.
_MODES: dict[str, int] = _native.simplifier_modes()


class Drive(enum.Enum):
    """How a goal (a bound on the error, a budget of bytes) drives a
    method's searched setting. A setting of another nature (one that is
    itself a bound on the error, say, and needs no search for one) is a new
    member here, its axis in ``search.axes.axis_for`` and its own branch in
    ``search.goals``."""

    # A float tolerance; larger is cheaper. Searched geometrically between
    # 0 and twice the value range, since it spans many orders of magnitude.
    TOLERANCE = "tolerance"
    # The setting is the bound on the error itself: a bound needs one
    # compression and no search; a budget of bytes searches it like a
    # tolerance, from the smallest bound the series can reach.
    BOUND = "bound"
    # An integer point count; smaller is cheaper. Bisected between 2 and the
    # number of points.
    COUNT = "count"


@dataclass(frozen=True)
class Setting:
    """One setting a method takes, as ``compress`` and the command line name it."""

    name: str  # keyword of compress(); on the command line --name with "-" for "_"
    integer: bool
    required: bool
    help: str

    @property
    def flag(self) -> str:
        return option_flag(self.name)

    def text(self, value: float) -> str:
        """The value as reports show it: counts with thousands separators."""
        return f"{int(value):,}" if self.integer else f"{value:.4g}"


@dataclass(frozen=True)
class MethodSpec:
    """Everything the package knows about one method. Its mode byte comes
    from the core (``_native.simplifier_modes``), by the method's name."""

    name: Method
    summary: str  # one line for --help and the README
    settings: tuple[Setting, ...]  # required ones first
    searched: str  # the setting a goal drives
    drive: Drive
    # Under a bound on the error, the method's epsilon (a fallback
    # quantisation tolerance) is set to the bound rather than 0.
    epsilon_from_bound: bool
    # The settings in the order the compress functions take them after
    # (timestamps, values).
    arguments: tuple[str, ...]
    # A point count reached by removing points from the whole series one
    # at a time, so that a count costs more the fewer points it keeps (a
    # search approaches such counts from the lossless-most end).
    counts_by_removal: bool = False
    # The method's pair of functions in ``_quillmere`` (``compress_NAME`` and
    # ``compress_NAME_stats``), when that fixed module has them; a method
    # without them is compressed through ``_native.compress`` by its mode.
    in_extension: bool = False

    @property
    def mode(self) -> int:
        """The header's mode byte."""
        return _MODES[self.name]

    @property
    def compress_function(self) -> Callable[..., bytes]:
        """``(timestamps, values, *arguments) -> stream``."""
        if self.in_extension:
            return cast(Callable[..., bytes], getattr(_quillmere, f"compress_{self.name}"))
        return lambda timestamps, values, *settings: _native.compress_stream(
            timestamps, values, self.mode, **self._core_settings(settings)
        )

    @property
    def stats_function(self) -> Callable[..., tuple[bytes, dict[str, float | int]]]:
        """``(timestamps, values, *arguments) -> (stream, statistics)``."""
        if self.in_extension:
            function = getattr(_quillmere, f"compress_{self.name}_stats")
            return cast(Callable[..., tuple[bytes, dict[str, float | int]]], function)
        return lambda timestamps, values, *settings: self._native(timestamps, values, settings)

    def _core_settings(self, settings: Sequence[Any]) -> dict[str, Any]:
        # A setting the method does not take reaches the core as 0, as it
        # does from _quillmere's functions.
        return {"epsilon": 0.0, "n_out": 0, **dict(zip(self.arguments, settings, strict=True))}

    def _native(
        self, timestamps: Any, values: Any, settings: Sequence[Any]
    ) -> tuple[bytes, dict[str, float | int]]:
        return _native.compress(timestamps, values, self.mode, **self._core_settings(settings))

    def run(self, timestamps: Timestamps, values: Values, epsilon: float, n_out: int) -> tuple[bytes, Stats]:
        """Compress at a setting and return the stream and its statistics."""
        given = {"epsilon": epsilon, "n_out": n_out}
        data, stats = self.stats_function(timestamps, values, *(given[name] for name in self.arguments))
        return data, cast(Stats, stats)

    def setting(self, name: str) -> Setting | None:
        return next((s for s in self.settings if s.name == name), None)

    @property
    def required(self) -> tuple[Setting, ...]:
        return tuple(s for s in self.settings if s.required)

    @property
    def optional(self) -> tuple[Setting, ...]:
        return tuple(s for s in self.settings if not s.required)

    def describe(self, epsilon: float, n_out: int) -> str:
        """The setting a stream was made with, as "n_out=1,000 epsilon=0.05".
        Optional settings are shown only when they are not 0."""
        given = {"epsilon": epsilon, "n_out": n_out}
        return " ".join(
            f"{s.name}={s.text(given[s.name])}" for s in self.settings if s.required or given[s.name]
        )


def _distance_tolerance(help_text: str, required: bool) -> Setting:
    return Setting("epsilon", integer=False, required=required, help=help_text)


_POINTS_TO_KEEP = Setting("n_out", integer=True, required=True, help="number of points to keep")

METHOD_TABLE: tuple[MethodSpec, ...] = (
    MethodSpec(
        name="rdp",
        summary="Ramer-Douglas-Peucker: keeps every point farther than epsilon from the line",
        settings=(_distance_tolerance("distance tolerance", required=True),),
        searched="epsilon",
        drive=Drive.TOLERANCE,
        epsilon_from_bound=False,
        in_extension=True,
        arguments=("epsilon",),
    ),
    MethodSpec(
        name="vw",
        summary="Visvalingam-Whyatt: drops the point of least area until n_out are left",
        settings=(_POINTS_TO_KEEP,),
        searched="n_out",
        drive=Drive.COUNT,
        epsilon_from_bound=False,
        in_extension=True,
        arguments=("n_out",),
        counts_by_removal=True,
    ),
    MethodSpec(
        name="rdpn",
        summary="RDP at the smallest tolerance that keeps at most n_out points",
        settings=(_POINTS_TO_KEEP, _distance_tolerance("fallback quantisation tolerance", required=False)),
        searched="n_out",
        drive=Drive.COUNT,
        epsilon_from_bound=True,
        in_extension=True,
        arguments=("n_out", "epsilon"),
    ),
    MethodSpec(
        name="bounded",
        summary="the fewest knots that keep every value within epsilon, quantisation included",
        settings=(Setting("epsilon", integer=False, required=True, help="bound on the largest error"),),
        searched="epsilon",
        drive=Drive.BOUND,
        epsilon_from_bound=False,
        arguments=("epsilon",),
    ),
    MethodSpec(
        name="lttb",
        summary="largest triangle three buckets: n_out points that keep a chart's shape",
        settings=(_POINTS_TO_KEEP,),
        searched="n_out",
        drive=Drive.COUNT,
        epsilon_from_bound=False,
        arguments=("n_out",),
    ),
    MethodSpec(
        name="m4",
        summary="first, last, smallest and largest value of each of n_out/4 time buckets",
        settings=(_POINTS_TO_KEEP,),
        searched="n_out",
        drive=Drive.COUNT,
        epsilon_from_bound=False,
        arguments=("n_out",),
    ),
)

# The method without one named: under a bound on the error, the one that
# takes the bound as its setting (no search, the fewest points); otherwise
# one that keeps an exact point count and searches fast.
DEFAULT_FOR_BOUND: Method = "bounded"
DEFAULT_METHOD: Method = "vw"

# The header's mode byte indexes this tuple.
METHODS: tuple[Method, ...] = tuple(spec.name for spec in sorted(METHOD_TABLE, key=lambda s: s.mode))
if set(METHODS) != set(_MODES):
    raise ImportError(
        f"quillmere: the methods {sorted(METHODS)} and the core's modes {sorted(_MODES)} differ"
    )

_BY_NAME: dict[str, MethodSpec] = {spec.name: spec for spec in METHOD_TABLE}
_BY_MODE: dict[int, MethodSpec] = {spec.mode: spec for spec in METHOD_TABLE}


def method_named(name: str) -> MethodSpec:
    """The row of a method, or ``SettingError`` (a ``ValueError``) listing the methods."""
    spec = _BY_NAME.get(name)
    if spec is None:
        raise SettingError(f"quillmere: unknown method {name!r} (use {or_list(METHODS)})")
    return spec


def method_by_mode(mode: int) -> MethodSpec | None:
    """The row of the method a header's mode byte names, if any."""
    return _BY_MODE.get(mode)


def setting_names() -> tuple[str, ...]:
    """Every setting some method takes, in table order."""
    return tuple(dict.fromkeys(s.name for spec in METHOD_TABLE for s in spec.settings))


def option_flag(name: str) -> str:
    """The command-line option of a keyword: ``n_out`` -> ``--n-out``."""
    return "--" + name.replace("_", "-")


def and_list(words: Sequence[str]) -> str:
    return _joined(words, "and")


def or_list(words: Sequence[str]) -> str:
    return _joined(words, "or")


def _joined(words: Sequence[str], last: str) -> str:
    if len(words) <= 1:
        return "".join(words)
    return f"{', '.join(words[:-1])} {last} {words[-1]}"
