"""A byte budget for the packed form of a stream.

``compress_to_size`` bounds the plain stream. Packing usually makes it much
smaller (a regular clock's times become index gaps, the codes are
entropy-coded), so a budget meant for the file that is kept would be spent
on a plain stream a fraction of that size, with the error that goes with
it. Here the budget bounds ``pack(stream)``: the plain budget is searched,
by doubling and then by halving the gap, for the largest one whose packed
stream fits.
"""

from __future__ import annotations

from typing import Any

from quillmere.search.goals import Compressed, compress_to_size
from quillmere.streams.packed import pack

__all__ = ["compress_to_packed_size"]

# The search stops when the plain budgets that fit and that do not are
# this close (relative), or a few bytes apart.
_CLOSE = 0.01
_FEW_BYTES = 8


def compress_to_packed_size(
    timestamps: Any, values: Any, max_bytes: int, method: str
) -> tuple[Compressed, bytes]:
    """The most faithful stream found whose packed form is at most
    ``max_bytes`` bytes, and that packed form. Raises ``ValueError`` when
    even the smallest stream does not pack into the budget."""
    tried: dict[int, tuple[Compressed, bytes] | None] = {}

    def attempt(budget: int) -> tuple[Compressed, bytes] | None:
        if budget not in tried:
            try:
                result = compress_to_size(timestamps, values, budget, method)
            except ValueError:
                tried[budget] = None
                return None
            packed = pack(result.data)
            tried[budget] = (result, packed) if len(packed) <= max_bytes else None
        return tried[budget]

    good, bad = max_bytes, None
    if attempt(good) is None:
        # Packing a tiny stream can add bytes: look below the budget.
        bad, good = good, max_bytes // 2
        while good > 0 and attempt(good) is None:
            bad, good = good, good // 2
        if good <= 0:
            compress_to_size(timestamps, values, max_bytes, method)  # its own message, if any
            raise ValueError(f"quillmere: no stream of this series packs into {max_bytes:,} bytes")
    else:
        richest = len(compress_to_size(timestamps, values, 1 << 62, method).data)
        while bad is None and good < richest:
            candidate = min(good * 2, richest)
            if attempt(candidate) is None:
                bad = candidate
            else:
                good = candidate
    while bad is not None and bad - good > max(_FEW_BYTES, int(good * _CLOSE)):
        middle = (good + bad) // 2
        if attempt(middle) is None:
            bad = middle
        else:
            good = middle
    found = [hit for hit in tried.values() if hit is not None]
    # The most faithful of every stream that fitted, then the smallest.
    return min(found, key=lambda hit: (hit[0].stats["max_error"], len(hit[1])))
