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


# ---------------------------------------------------------------- real clusters
# Clusters as their users run them: a `dask scheduler` and a `dask worker`,
# a Spark standalone master and worker, each a process of its own on
# 127.0.0.1 with ports of its own, in a folder of its own (so that a relative
# path handed to a worker would not be found), started once for the session
# and stopped at its end.


def _free_port() -> int:
    import socket

    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return int(probe.getsockname()[1])


def _wait_until(ready, what: str, processes, seconds: float = 180.0) -> None:
    """Poll ``ready()`` until it holds; fail naming ``what`` when a process
    ended or the generous deadline passed (a start-up that never comes)."""
    import time

    deadline = time.monotonic() + seconds
    while not ready():
        for process in processes:
            if process.poll() is not None:
                pytest.fail(f"{what}: {process.args[:3]} ended with status {process.returncode}")
        if time.monotonic() > deadline:
            pytest.fail(f"{what} did not come up within {seconds:.0f} s")
        time.sleep(0.2)


def _stop(processes) -> None:
    """Each process and whatever it started (a Spark worker's executors, a
    Dask nanny's worker): each was started as a process group of its own."""
    import os
    import signal
    import subprocess

    def signal_group(process, number) -> None:
        try:
            os.killpg(process.pid, number)
        except ProcessLookupError:
            pass

    for process in reversed(processes):
        signal_group(process, signal.SIGTERM)
    for process in reversed(processes):
        try:
            process.wait(timeout=30)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()
        signal_group(process, signal.SIGKILL)


def _start(argv, folder: Path, name: str, env=None):
    """A cluster process of the test session's, in a session of its own (a
    Ctrl-C meant for a command under test must not reach it), and ended by
    the system if the test run itself is killed before its fixtures can
    stop it."""
    import subprocess

    log = open(folder / f"{name}.log", "wb")  # noqa: SIM115 - closed with the process
    return subprocess.Popen(
        [str(a) for a in argv],
        cwd=folder,
        stdout=log,
        stderr=subprocess.STDOUT,
        env=env,
        start_new_session=True,
        preexec_fn=_die_with_this_process,
    )


def _pdeathsig_setter():
    """A function that has Linux SIGKILL the calling process when its parent
    ends, looked up here so that the child, between fork and exec, makes one
    system call and nothing else."""
    import ctypes
    import signal
    import sys

    if not sys.platform.startswith("linux"):
        return None
    prctl = ctypes.CDLL(None, use_errno=True).prctl
    pr_set_pdeathsig = 1
    return lambda: prctl(pr_set_pdeathsig, int(signal.SIGKILL), 0, 0, 0)


_die_with_this_process = _pdeathsig_setter()


@pytest.fixture(scope="session")
def dask_scheduler(tmp_path_factory):
    """A `dask scheduler` with one single-threaded `dask worker`: (address,
    scheduler file)."""
    import sys

    distributed = pytest.importorskip("distributed")
    folder = tmp_path_factory.mktemp("dask-cluster")
    dask = Path(sys.executable).with_name("dask")
    address = f"tcp://127.0.0.1:{_free_port()}"
    scheduler_file = folder / "scheduler.json"
    common = ["--no-dashboard"]
    scheduler = _start(
        [
            dask,
            "scheduler",
            "--host",
            "127.0.0.1",
            "--port",
            address.rsplit(":", 1)[1],
            "--scheduler-file",
            scheduler_file,
            *common,
        ],
        folder,
        "scheduler",
    )
    processes = [scheduler]
    try:
        _wait_until(scheduler_file.exists, "the Dask scheduler", processes)
        worker_folder = folder / "worker"
        worker_folder.mkdir()
        processes.append(
            _start(
                [
                    dask,
                    "worker",
                    address,
                    "--nthreads",
                    "1",
                    "--nworkers",
                    "1",
                    "--host",
                    "127.0.0.1",
                    "--memory-limit",
                    "2GiB",
                    *common,
                ],
                worker_folder,
                "worker",
            )
        )
        with distributed.Client(address, timeout=60) as client:
            client.wait_for_workers(1, timeout=180)
        yield address, scheduler_file
    finally:
        _stop(processes)


@pytest.fixture(scope="session")
def dask_scheduler_without_workers(tmp_path_factory):
    """A `dask scheduler` that no worker ever joins: its address."""
    import sys

    pytest.importorskip("distributed")
    folder = tmp_path_factory.mktemp("dask-empty")
    dask = Path(sys.executable).with_name("dask")
    port = _free_port()
    scheduler_file = folder / "scheduler.json"
    scheduler = _start(
        [
            dask,
            "scheduler",
            "--host",
            "127.0.0.1",
            "--port",
            port,
            "--scheduler-file",
            scheduler_file,
            "--no-dashboard",
        ],
        folder,
        "scheduler",
    )
    try:
        _wait_until(scheduler_file.exists, "the Dask scheduler", [scheduler])
        yield f"tcp://127.0.0.1:{port}"
    finally:
        _stop([scheduler])


@pytest.fixture(scope="session")
def spark_standalone(tmp_path_factory):
    """A Spark standalone master with one worker of one core, both from
    pyspark's own distribution: the master's URL, and the address of its
    status page in JSON (which lists the applications it ran)."""
    import json
    import os
    import socket
    import sys
    import urllib.request

    pyspark = pytest.importorskip("pyspark")
    java_home = _java_home()
    if java_home is None:
        pytest.fail("Spark needs Java 17 or newer; scripts/bootstrap.sh installs it")
    home = Path(pyspark.__file__).parent
    folder = tmp_path_factory.mktemp("spark-cluster")
    env = {
        **os.environ,
        "JAVA_HOME": java_home,
        "SPARK_HOME": str(home),
        "SPARK_LOCAL_IP": "127.0.0.1",
        "PYSPARK_PYTHON": sys.executable,
        "SPARK_WORKER_DIR": str(folder / "work"),
    }
    port, ui = _free_port(), _free_port()
    master_url = f"spark://127.0.0.1:{port}"
    spark_class = home / "bin" / "spark-class"
    master = _start(
        [
            spark_class,
            "org.apache.spark.deploy.master.Master",
            "--host",
            "127.0.0.1",
            "--port",
            port,
            "--webui-port",
            ui,
        ],
        folder,
        "master",
        env,
    )
    processes = [master]

    def listening() -> bool:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return True
        except OSError:
            return False

    def workers_alive() -> bool:
        try:
            with urllib.request.urlopen(f"http://127.0.0.1:{ui}/json/", timeout=5) as answer:
                return int(json.load(answer).get("aliveworkers", 0)) >= 1
        except OSError:
            return False

    try:
        _wait_until(listening, "the Spark master", processes)
        processes.append(
            _start(
                [
                    spark_class,
                    "org.apache.spark.deploy.worker.Worker",
                    master_url,
                    "--host",
                    "127.0.0.1",
                    "--cores",
                    "1",
                    "--memory",
                    "1g",
                    "--webui-port",
                    _free_port(),
                    "--work-dir",
                    folder / "work",
                ],
                folder,
                "worker",
                env,
            )
        )
        _wait_until(workers_alive, "the Spark worker", processes)
        yield master_url, f"http://127.0.0.1:{ui}/json/"
    finally:
        _stop(processes)
