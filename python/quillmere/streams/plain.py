"""The plain stream's fixed 32-byte header: its fields, and the checks a
reader makes before trusting them. The packed form is built on it, and the
readers of either form in ``streams.header`` read it."""

from __future__ import annotations

import math
import struct
from dataclasses import dataclass

from quillmere.errors import CorruptStreamError
from quillmere.streams.methods import method_by_mode

__all__ = ["HEADER_SIZE", "MAGIC", "StreamHeader", "read_plain_header"]

MAGIC = b"QLMR"
HEADER_SIZE = 32
_HEADER = struct.Struct("<4sBBBBddII")


@dataclass(frozen=True)
class StreamHeader:
    """The 32 fixed bytes at the start of every stream."""

    magic: bytes
    version: int
    mode: int
    bits: int
    reserved: int
    base: float
    span: float
    n_kept: int
    n_input: int

    @property
    def method(self) -> str:
        """The simplifier named by the mode byte (see ``METHODS``), or "unknown"."""
        spec = method_by_mode(self.mode)
        return "unknown" if spec is None else spec.name

    @property
    def damage(self) -> str | None:
        """What makes this header one that no writer produces, naming the
        field ("width 64 outside 1..32"), or None for a sound header.

        The compiled decoder takes width, base and span as stored, so a
        damaged one decodes to values that are all ``inf`` or ``nan`` rather
        than failing; these checks are what stops that.
        """
        if not 1 <= self.bits <= 32:
            return f"width {self.bits} outside 1..32"
        if not math.isfinite(self.base):
            return f"base {self.base!r} is not finite"
        if not math.isfinite(self.span):
            return f"span {self.span!r} is not finite"
        if self.span < 0.0:
            return f"span {self.span!r} is negative"
        return None


def read_plain_header(data: bytes, *, check: bool = True) -> StreamHeader:
    """Read the header of a plain stream.

    First the checks ``_quillmere.decompress`` makes, in its order and with
    its messages: length, magic, version and a non-zero point count. Then,
    with ``check`` (the default), the fields the compiled decoder takes on
    trust: a width outside 1..32, a base or span that is not finite, or a
    negative span raise "quillmere: corrupt stream (width 64 outside 1..32)"
    and the like. With ``check=False`` such a header is returned as it is,
    for showing; its ``damage`` says what is wrong. All failures are
    ``CorruptStreamError`` (a ``RuntimeError``). The payload is not read; ``decompress`` checks it.
    """
    if len(data) < HEADER_SIZE:
        raise CorruptStreamError("quillmere: corrupt stream (too short)")
    header = StreamHeader(*_HEADER.unpack_from(data, 0))
    if header.magic != MAGIC:
        raise CorruptStreamError("quillmere: corrupt stream (bad magic)")
    if header.version != 1:
        raise CorruptStreamError("quillmere: corrupt stream (unsupported version)")
    if header.n_kept == 0:
        raise CorruptStreamError("quillmere: corrupt stream (n_kept=0)")
    if check and header.damage is not None:
        raise CorruptStreamError(f"quillmere: corrupt stream ({header.damage})")
    return header
