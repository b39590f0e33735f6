"""Arrays laid out in memory the way callers' arrays sometimes are."""

import numpy as np


def misaligned(arr):
    """A copy of `arr` whose data starts one byte past an aligned address."""
    buf = bytearray(arr.nbytes + 1)
    out = np.frombuffer(buf, dtype=arr.dtype, count=arr.size, offset=1).reshape(arr.shape)
    out[...] = arr
    assert not out.flags.aligned
    return out
