"""Shared series for the Python tests of the _quillmere module."""

import signal
from pathlib import Path

import numpy as np
import pytest

from quillmere.streams.methods import METHOD_TABLE, Drive


def method_rows(*drives: Drive) -> list:
    """The rows of METHOD_TABLE as test parameters named after their
    methods: those whose searched setting is driven in one of ``drives``, or
    every row. Tests branch on a row's properties, never on its name, so a
    new row is tested without a change here."""
    return [pytest.param(spec, id=spec.name) for spec in METHOD_TABLE if not drives or spec.drive in drives]


@pytest.fixture(params=method_rows())
def spec(request):
    """Each method's row in turn."""
    return request.param


ECG_PATH = Path(__file__).resolve().parents[2] / "data" / "ecg_mitdb208_excerpt.csv.gz"

# Ten thousand samples (about 28 s at 360 Hz) hold normal beats as well as
# artefacts, which is enough to exercise every simplifier while keeping the
# RDP-N bisection quick.
ECG_SLICE = slice(20_000, 30_000)


@pytest.fixture(scope="session")
def ecg_series():
    """A slice of the real ECG excerpt: int64 nanoseconds, float64 millivolts."""
    ts = np.loadtxt(ECG_PATH, delimiter=",", skiprows=1, usecols=0, dtype=np.int64)
    vs = np.loadtxt(ECG_PATH, delimiter=",", skiprows=1, usecols=1, dtype=np.float64)
    ts, vs = ts[ECG_SLICE].copy(), vs[ECG_SLICE].copy()
    ts.flags.writeable = False
    vs.flags.writeable = False
    return ts, vs


@pytest.fixture(scope="session")
def random_walk():
    """Irregularly sampled random walk with present-day nanosecond timestamps."""
    rng = np.random.default_rng(20240611)
    n = 3000
    gaps = rng.integers(1, 5_000_000, size=n)
    ts = 1_700_000_000_000_000_000 + np.cumsum(gaps)
    vs = np.cumsum(rng.normal(0.0, 1.0, size=n))
    ts.flags.writeable = False
    vs.flags.writeable = False
    return ts, vs


# ---------------------------------------------------------------- engines
# A Dask cluster of two worker processes and a local Spark session, started
# once for the whole run (the JVM alone takes many seconds to start on a busy
# machine) and stopped at its end. Tests that need neither never start them.


@pytest.fixture(scope="session")
def dask_client():
    """A distributed Client on a LocalCluster of two single-threaded worker
    processes; Dask collections computed during the test run on it."""
    distributed = pytest.importorskip("distributed")
    cluster = distributed.LocalCluster(
        n_workers=2, threads_per_worker=1, processes=True, dashboard_address=None, memory_limit="2GiB"
    )
    with cluster, distributed.Client(cluster) as client:
        yield client


def _java_home() -> str | None:
    """A Java 17+ home: JAVA_HOME when set, else the one `java` on PATH
    belongs to when it is recent enough, else the newest under /usr/lib/jvm."""
    import os
    import re
    import shutil
    import subprocess

    if os.environ.get("JAVA_HOME"):
        return os.environ["JAVA_HOME"]

    def major(java: str) -> int:
        shown = subprocess.run(
            [java, "-XshowSettings:properties", "-version"], capture_output=True, text=True
        ).stderr
        found = re.search(r"java\.specification\.version = (\d+)", shown)
        return int(found.group(1)) if found else 0

    on_path = shutil.which("java")
    if on_path and major(on_path) >= 17:
        return str(Path(os.path.realpath(on_path)).parents[1])
    homes = [p.parents[1] for p in Path("/usr/lib/jvm").glob("*/bin/java") if major(str(p)) >= 17]
    return str(sorted(homes)[-1]) if homes else None


@pytest.fixture(scope="session")
def spark():
    """A local Spark session on two cores, with the UI off and few shuffle
    partitions, its Python workers running this interpreter, reading
    Parquet's nanosecond timestamps as integers."""
    import os
    import sys

    pytest.importorskip("pyspark")
    java_home = _java_home()
    if java_home is None:
        pytest.fail("Spark needs Java 17 or newer; scripts/bootstrap.sh installs it")
    os.environ["JAVA_HOME"] = java_home
    os.environ["PYSPARK_PYTHON"] = os.environ["PYSPARK_DRIVER_PYTHON"] = sys.executable
    from pyspark.sql import SparkSession

    session = (
        SparkSession.builder.master("local[2]")
        .appName("quillmere-tests")
        .config("spark.ui.enabled", "false")
        .config("spark.sql.shuffle.partitions", "4")
        .config("spark.sql.session.timeZone", "UTC")
        .config("spark.driver.memory", "1g")
        # Parquet's nanosecond timestamps (pandas writes them) read
        # as integer nanoseconds, where Spark would refuse them.
        .config("spark.sql.legacy.parquet.nanosAsLong", "true")
        .getOrCreate()
    )
    session.sparkContext.setLogLevel("ERROR")
    yield session
    session.stop()


@pytest.fixture
def sigint_at_default():
    """Ctrl-C reaches the processes a test starts as it would from a
    terminal. A shell that starts a job in the background without job
    control (``make test &`` in a script, some CI wrappers) starts it with
    SIGINT ignored, and an ignored signal stays ignored in every child, so
    the interrupt tests would watch their runs finish. A handler, unlike an
    ignored signal, is reset to the default in a child, so the usual one is
    installed here for the length of the test."""
    previous = signal.getsignal(signal.SIGINT)
    if previous == signal.SIG_IGN:
        signal.signal(signal.SIGINT, signal.default_int_handler)
    yield
    signal.signal(signal.SIGINT, previous)
