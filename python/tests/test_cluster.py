"""wavgrid.dask on a Dask cluster run as its users run one: a scheduler and
two workers started as separate programs (`dask scheduler`, `dask worker`),
a client connected by address, Zarr in and Zarr out. The bytes written are
wavgrid.focal_mean's of the whole grid, also when a worker is killed in the
middle of a run and its tasks run again elsewhere."""

import json
import os
import re
import shutil
import signal
import subprocess
import sys
import time

import dask.array as da
import numpy as np
import pytest
import zarr
from distributed import Client

from conftest import holes

import wavgrid
import wavgrid.dask

# Seconds: to start the cluster, and for any one run on it. A run takes a
# second or two; the limits only keep a broken cluster from hanging CI.
START_TIMEOUT = 60
RUN_TIMEOUT = 60


def whole(rows, columns, seed=2):
    """Whole numbers in float32 with no-data cells of -9999."""
    rng = np.random.default_rng(seed)
    cells = rng.integers(0, 500, (rows, columns)).astype(np.float32)
    cells[rng.random((rows, columns)) < 0.05] = -9999.0
    return cells


def stop(process, timeout=10):
    """Stops a program started in its own session: SIGTERM and a wait, then
    SIGKILL for every process of its group, so that a nanny's worker is not
    left behind when the nanny itself had to be killed."""
    if process.poll() is None:
        process.terminate()
        try:
            process.wait(timeout)
        except subprocess.TimeoutExpired:
            pass
    try:
        os.killpg(process.pid, signal.SIGKILL)
    except ProcessLookupError:
        pass
    process.wait(timeout)


def log_tail(path, lines=20):
    text = path.read_text(errors="replace").splitlines() if path.exists() else []
    return "\n".join(text[-lines:])


def scheduler_address(scheduler_file, scheduler, log):
    """The address the scheduler writes to its file once it listens."""
    deadline = time.monotonic() + START_TIMEOUT
    while time.monotonic() < deadline:
        assert scheduler.poll() is None, f"dask scheduler exited ({scheduler.returncode}):\n{log_tail(log)}"
        try:
            return json.loads(scheduler_file.read_text())["address"]
        except (FileNotFoundError, ValueError, KeyError):
            time.sleep(0.1)  # not written yet, or half written
    pytest.fail(f"dask scheduler wrote no address in {START_TIMEOUT} s:\n{log_tail(log)}")


@pytest.fixture(scope="module")
def cluster(tmp_path_factory):
    """A scheduler and two workers of one thread each, each its own program
    on 127.0.0.1 at ports the system picks, each worker under a nanny that
    starts it again if it dies. Yields (client, the `dask worker`
    processes). The programs run on this Python, whose environment holds the
    wavgrid under test: the dask program's #! line names Debian's Python."""
    program = shutil.which("dask")
    if program is None:
        pytest.fail("the dask program is missing: Debian's python3-dask and python3-distributed provide "
                    "`dask scheduler` and `dask worker` (scripts/setup.sh installs them)")
    directory = tmp_path_factory.mktemp("cluster")
    scheduler_file = directory / "scheduler.json"
    processes, logs = [], []

    def start(name, *arguments):
        log = directory / f"{name}.log"
        logs.append(log)
        with open(log, "wb") as output:
            processes.append(subprocess.Popen([sys.executable, program, *arguments], stdin=subprocess.DEVNULL,
                                              stdout=output, stderr=subprocess.STDOUT, cwd=directory,
                                              start_new_session=True))
        return processes[-1], log

    # Without a dashboard the programs still serve HTTP (health checks), at
    # port 8787 on every interface unless told otherwise. The time-outs make
    # a scheduler or worker left behind by a killed test run end on its own:
    # the scheduler after 5 minutes without a task, a worker a minute after
    # its scheduler is gone.
    local = ["--host", "127.0.0.1", "--no-dashboard", "--dashboard-address", "127.0.0.1:0"]
    try:
        scheduler, log = start("scheduler", "scheduler", *local, "--port", "0",
                               "--scheduler-file", str(scheduler_file), "--idle-timeout", "300")
        address = scheduler_address(scheduler_file, scheduler, log)
        workers = [start(f"worker{i}", "worker", *local, "--scheduler-file", str(scheduler_file),
                         "--nthreads", "1", "--nworkers", "1", "--nanny", "--death-timeout", "60",
                         "--local-directory", str(directory / f"worker{i}"))[0]
                   for i in range(2)]
        with Client(address, timeout=START_TIMEOUT) as client:
            try:
                client.wait_for_workers(2, timeout=START_TIMEOUT)
            except TimeoutError:
                pytest.fail("the workers did not join:\n" + "\n".join(log_tail(path) for path in logs[1:]))
            ran = client.run(lambda: (sys.executable, wavgrid.__file__))
            assert set(ran.values()) == {(sys.executable, wavgrid.__file__)}, ran
            yield client, workers
    finally:
        for process in reversed(processes):
            stop(process)


def dask_focal_mean(client, source, target, window, keywords):
    """Zarr to Zarr with wavgrid.dask.focal_mean, as its documentation
    shows: the Future of the writing, started on the client."""
    mean = wavgrid.dask.focal_mean(da.from_zarr(str(source)), window, **keywords)
    return client.compute(mean.to_zarr(str(target), compute=False))


# (name, runner): ways to filter a Zarr array into another on a cluster.
# A runner takes (client, source path, target path, window, keywords) and
# returns a Future that completes when the target is written.
def filter_store(client, source, target, window, keywords):
    """Zarr to Zarr with wavgrid.dask.filter_store, each task reading the
    source and writing its chunks of the target itself."""
    return client.compute(wavgrid.dask.filter_store(source, target, window, compute=False, **keywords))


RUNNERS = [("dask.focal_mean", dask_focal_mean), ("dask.filter_store", filter_store)]
RUNNER_IDS = [name for name, _ in RUNNERS]

# 300 = 7 * 40 + 20 rows, 275 = 6 * 40 + 35 columns: the chunks at the
# bottom edge are thinner than the halo of 30 cells of a window of 61, so
# they are filtered merged with the chunks above them, and the result is
# cut back to the source's chunks (to_zarr takes only regular chunks).
ROWS, COLUMNS, CHUNK = 300, 275, 40

# (name, cells, window, keywords)
CASES = [
    ("fractional with NaN, window within a chunk", holes(ROWS, COLUMNS), 5, {}),
    ("whole numbers with nodata, window wider than a chunk", whole(ROWS, COLUMNS), 61, {"nodata": -9999.0}),
]


def zarr_source(path, cells, chunk):
    da.from_array(cells, chunks=chunk).to_zarr(str(path))
    return path


def chunk_files(path):
    """The chunks written to a Zarr array's directory (not the temporary
    files a write in progress leaves); none while there is no directory."""
    names = os.listdir(path) if path.exists() else []
    return [name for name in names if re.fullmatch(r"\d+\.\d+", name)]


@pytest.mark.parametrize("runner", [r for _, r in RUNNERS], ids=RUNNER_IDS)
@pytest.mark.parametrize("name,cells,window,keywords", CASES, ids=[c[0] for c in CASES])
def test_zarr_to_zarr_gives_the_bits_of_the_whole_grid(cluster, tmp_path, runner, name, cells, window, keywords):
    client, _ = cluster
    client.wait_for_workers(2, timeout=START_TIMEOUT)
    source = zarr_source(tmp_path / "in.zarr", cells, CHUNK)
    target = tmp_path / "out.zarr"
    runner(client, source, target, window, keywords).result(timeout=RUN_TIMEOUT)
    written = zarr.open(str(target), mode="r")
    assert written.dtype == np.float32 and written.shape == cells.shape
    assert written[:].tobytes() == wavgrid.focal_mean(cells, window, **keywords).tobytes()


# A grid of 10 x 10 chunks: a run of some 1300 tasks, a second or two on
# two workers, so that the kill lands while most chunks remain to be written.
KILL_GRID = holes(400, 400, seed=5)
KILL_CHUNK, KILL_WINDOW = 40, 9


def parent(pid):
    with open(f"/proc/{pid}/stat") as stat:
        return int(stat.read().rsplit(")", 1)[1].split()[1])


@pytest.mark.parametrize("runner", [r for _, r in RUNNERS], ids=RUNNER_IDS)
def test_a_worker_killed_in_the_middle_of_a_run_changes_no_bit(cluster, tmp_path, runner):
    client, nannies = cluster
    client.wait_for_workers(2, timeout=START_TIMEOUT)
    pids = client.run(os.getpid)
    # The worker processes, each the child of a `dask worker` (its nanny).
    assert sorted(parent(pid) for pid in pids.values()) == sorted(n.pid for n in nannies)
    source = zarr_source(tmp_path / "in.zarr", KILL_GRID, KILL_CHUNK)
    target = tmp_path / "out.zarr"
    total = zarr.open(str(source), mode="r").nchunks

    run = runner(client, source, target, KILL_WINDOW, {})
    # Wait for a quarter of the chunks, then kill a worker that holds tasks.
    deadline = time.monotonic() + RUN_TIMEOUT
    while len(chunk_files(target)) < total // 4:
        assert not run.done(), f"the run ended ({run.status}) before a quarter of its chunks was seen written"
        assert time.monotonic() < deadline, f"a quarter of the chunks not written in {RUN_TIMEOUT} s"
        time.sleep(0.005)
    busy = [address for address, keys in client.processing().items() if keys]
    assert busy, "no worker had tasks left"
    victim = busy[0]
    os.kill(pids[victim], signal.SIGKILL)
    written_at_kill = len(chunk_files(target))
    assert written_at_kill < total, "the run had written every chunk when the worker was killed"

    run.result(timeout=RUN_TIMEOUT)
    assert pids[victim] not in client.run(os.getpid).values()
    assert len(chunk_files(target)) == total
    assert zarr.open(str(target), mode="r")[:].tobytes() == wavgrid.focal_mean(KILL_GRID, KILL_WINDOW).tobytes()
