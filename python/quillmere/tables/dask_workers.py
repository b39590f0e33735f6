"""What the Dask engine sets up on each worker it runs on. Imported only
with the Dask engine, since it needs distributed."""

from __future__ import annotations

import contextlib
from typing import Any

import pyarrow as pa
from distributed.diagnostics.plugin import WorkerPlugin

__all__ = ["ArrowPerWorker"]


class ArrowPerWorker(WorkerPlugin):
    """Fits pyarrow to a worker: its CPU and I/O thread pools to the
    worker's own thread count, and its allocations to jemalloc.

    Arrow sizes its pools for the whole machine, so a single-threaded worker
    read Parquet and split the shuffle's pieces on as many threads as there
    are cores, and the workers competed for the same cores. Arrow's default
    allocator (mimalloc) also gave its pages back and faulted them in again
    at every partition; with jemalloc the worker's peak memory fell by a
    third (0.95 to 0.63 GiB on 10^7 rows).

    Registered by name, so registering it again on the same cluster
    replaces it rather than adding a second; the command removes it as it
    ends, and its teardown puts back what the worker had."""

    NAME = "quillmere-arrow-per-worker"

    def setup(self, worker: Any) -> None:
        # What the worker had, for teardown: on a shared cluster the command
        # leaves the workers as it found them.
        self._before = (pa.cpu_count(), pa.io_thread_count(), pa.default_memory_pool())
        threads = max(1, int(worker.state.nthreads))
        pa.set_cpu_count(threads)
        pa.set_io_thread_count(threads)
        with contextlib.suppress(NotImplementedError):  # a pyarrow built without jemalloc
            pa.set_memory_pool(pa.jemalloc_memory_pool())

    def teardown(self, worker: Any) -> None:
        before = getattr(self, "_before", None)
        if before is not None:
            cpus, io_threads, pool = before
            pa.set_cpu_count(cpus)
            pa.set_io_thread_count(io_threads)
            pa.set_memory_pool(pool)
