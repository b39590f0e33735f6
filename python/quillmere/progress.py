"""A progress bar for batches: tqdm when it is installed, a plain one otherwise."""

from __future__ import annotations

import importlib
import sys
import time
from types import TracebackType
from typing import Any, TextIO


class Progress:
    """Counts finished items on stderr. Disabled, it prints nothing."""

    def __init__(
        self, total: int, description: str, enabled: bool, unit: str = "series", stream: TextIO | None = None
    ) -> None:
        self.total = total
        self.done = 0
        self.description = description
        self.enabled = enabled
        self.stream = stream if stream is not None else sys.stderr
        self._tqdm: Any = None
        self._last = 0.0
        if enabled:
            try:
                tqdm = importlib.import_module("tqdm")
            except ModuleNotFoundError:
                pass
            else:
                self._tqdm = tqdm.tqdm(total=total, desc=description, unit=unit, file=self.stream, leave=True)

    def update(self, n: int = 1) -> None:
        self.done += n
        if not self.enabled:
            return
        if self._tqdm is not None:
            self._tqdm.update(n)
            return
        now = time.monotonic()
        if self.done < self.total and now - self._last < 0.1:
            return
        self._last = now
        width = 30
        filled = width * self.done // max(self.total, 1)
        self.stream.write(
            f"\r{self.description} [{'#' * filled}{'.' * (width - filled)}] {self.done}/{self.total}"
        )
        self.stream.flush()

    def close(self) -> None:
        if not self.enabled:
            return
        if self._tqdm is not None:
            self._tqdm.close()
        elif self.done:
            self.stream.write("\n")
            self.stream.flush()

    def __enter__(self) -> Progress:
        return self

    def __exit__(
        self,
        kind: type[BaseException] | None,
        value: BaseException | None,
        traceback: TracebackType | None,
    ) -> None:
        self.close()
