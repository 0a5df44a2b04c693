"""wavgrid.dask on a local cluster against the wavgrid command on one
machine, and against xarray's rolling mean on the same cluster.

    build/venv/bin/python bench/dask_bench.py [--size 20000] [--windows 3 31] [--dir /tmp/wavgrid-dask-bench]

A size x size float32 terrain grid (gridtool make, 5 % holes) is written as
a grid file and as Zarr in chunks of --chunk cells a side, compressed as
Zarr does by default (Blosc LZ4) or not at all (--compressor none). For each window:
- wavgrid: the command on the grid file (its default threads);
- wavgrid.dask: Zarr to Zarr on a LocalCluster of --workers single-thread
  worker processes on 127.0.0.1, a fresh cluster per run, with each
  worker's peak resident memory (and what a worker holds once it has
  imported wavgrid, before any task);
- xarray: DataArray.rolling(y=w, x=w, center=True, min_periods=1).mean()
  of the same Zarr array on the same cluster, Zarr to Zarr, and the share
  of valid cells it gets bit-identical to wavgrid.dask.
Times are wall times of one run each.
"""

import argparse
import resource
import shutil
import subprocess
import sys
import time
from pathlib import Path

import dask
import dask.array as da
import numpy as np
import xarray as xr
import zarr
from distributed import Client, LocalCluster

import wavgrid
import wavgrid.dask


def peak_rss_mib():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024


def warm_worker():
    """Imports what the tasks use and returns the worker's resident memory
    in MiB before any task ran."""
    import wavgrid.dask  # noqa: F401

    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * resource.getpagesize() / 2**20


# dask.distributed starts workers with MALLOC_TRIM_THRESHOLD_=65536, which
# hands freed memory back to the system at once, so every new chunk-sized
# array is faulted in again page by page. Where page faults are slow (these
# virtual machines), keeping freed memory for reuse halves the run time.
REUSE_MEMORY = {
    "distributed.nanny.pre-spawn-environ.MALLOC_TRIM_THRESHOLD_": 1 << 31,
    "distributed.nanny.pre-spawn-environ.MALLOC_MMAP_THRESHOLD_": 1 << 25,
}


def on_cluster(workers, job, settings):
    """Runs job(client) on a fresh cluster with these Dask settings; returns its wall time, each
    worker's peak resident memory in MiB, and the most any worker held
    before the job (imports done)."""
    with dask.config.set(settings), LocalCluster(n_workers=workers, threads_per_worker=1, processes=True, host="127.0.0.1",
                      dashboard_address=None, memory_limit=0) as cluster, Client(cluster) as client:
        idle = max(client.run(warm_worker).values())  # every worker up before the clock starts
        start = time.perf_counter()
        job(client)
        elapsed = time.perf_counter() - start
        peaks = sorted(client.run(peak_rss_mib).values())
    return elapsed, peaks, idle


def main():
    root = Path(__file__).resolve().parent.parent
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--size", type=int, default=20000)
    parser.add_argument("--chunk", type=int, default=2048)
    parser.add_argument("--windows", type=int, nargs="+", default=[3, 31])
    parser.add_argument("--workers", type=int, default=2)
    parser.add_argument("--dir", default="/tmp/wavgrid-dask-bench")
    parser.add_argument("--no-xarray", action="store_true")
    parser.add_argument("--trim-memory", action="store_true",
                        help="keep dask.distributed's default of handing freed memory back at once")
    parser.add_argument("--compressor", choices=["blosc", "none"], default="blosc",
                        help="the Zarr stores' compressor: Zarr's default (Blosc LZ4), or none")
    args = parser.parse_args()

    work = Path(args.dir)
    work.mkdir(parents=True, exist_ok=True)
    compressor = {} if args.compressor == "blosc" else {"compressor": None}
    grid_file, source = work / "grid.grd", work / f"grid-{args.compressor}.zarr"
    if not grid_file.exists():
        subprocess.run([str(root / "build" / "gridtool"), "make", "--quiet", "--rows", str(args.size), "--cols",
                        str(args.size), "--holes", "0.05", str(grid_file)], check=True)
    grid = wavgrid.read_grid(grid_file)
    if not source.exists():
        da.from_array(grid.values, chunks=args.chunk).to_zarr(str(source), **compressor)
    grid_mib = grid.values.nbytes / 2**20
    print(f"{args.size} x {args.size} float32 ({grid_mib:.0f} MiB), Zarr chunks {args.chunk} "
          f"({args.compressor}), {'default' if args.trim_memory else 'reused'} worker memory, "
          f"{args.workers} single-thread workers")
    print(f"{'window':>6} {'wavgrid':>8} {'dask':>8} {'ratio':>6} {'worker peak MiB':>16} {'idle MiB':>9} {'% of grid':>9} "
          f"{'xarray':>8} {'ratio':>6} {'xarray identical':>16}")

    settings = {} if args.trim_memory else REUSE_MEMORY
    for window in args.windows:
        start = time.perf_counter()
        subprocess.run([str(root / "build" / "wavgrid"), str(grid_file), str(work / "out.grd"), str(window)],
                       check=True, stdout=subprocess.DEVNULL)
        command_time = time.perf_counter() - start

        ours = work / f"wavgrid-{window}.zarr"
        shutil.rmtree(ours, ignore_errors=True)

        def filter_zarr(client):
            mean = wavgrid.dask.focal_mean(da.from_zarr(str(source)), window, valid_above=grid.nodata)
            client.compute(mean.to_zarr(str(ours), compute=False, **compressor)).result()

        dask_time, peaks, idle = on_cluster(args.workers, filter_zarr, settings)
        line = (f"{window:>6} {command_time:>8.2f} {dask_time:>8.2f} {dask_time / command_time:>6.2f} "
                f"{'/'.join(f'{p:.0f}' for p in peaks):>16} {idle:>9.0f} {100 * max(peaks) / grid_mib:>8.1f}%")
        if not args.no_xarray:
            theirs = work / f"xarray-{window}.zarr"
            shutil.rmtree(theirs, ignore_errors=True)

            def rolling_zarr(client):
                array = xr.DataArray(da.from_zarr(str(source)), dims=("y", "x"))
                array = array.where(array > grid.nodata)
                mean = array.rolling(y=window, x=window, center=True, min_periods=1).mean()
                result = mean.data.astype(np.float32).rechunk(args.chunk)
                client.compute(result.to_zarr(str(theirs), compute=False, **compressor)).result()

            xarray_time, _, _ = on_cluster(args.workers, rolling_zarr, settings)
            mine, other = zarr.open(str(ours), "r"), zarr.open(str(theirs), "r")
            same = valid = 0
            for row in range(0, args.size, args.chunk):
                a, b = mine[row:row + args.chunk], other[row:row + args.chunk]
                keep = grid.values[row:row + args.chunk] > grid.nodata
                same += int(np.count_nonzero(a[keep].view(np.uint32) == b[keep].view(np.uint32)))
                valid += int(np.count_nonzero(keep))
            line += f" {xarray_time:>8.1f} {xarray_time / dask_time:>6.1f} {same / valid:>16.3f}"
        print(line, flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
