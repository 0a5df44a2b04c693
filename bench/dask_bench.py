"""wavgrid.dask on a local cluster: Zarr to Zarr, against one process that
reads, filters and writes the same Zarr chunk by chunk.

    build/venv/bin/python bench/dask_bench.py [--size 20000] [--chunk 2048] [--windows 3 31 101]
        [--workers 1 2] [--codecs blosc none] [--paths xarray store] [--dir /tmp/wavgrid-dask-bench]

A size x size float32 terrain grid (gridtool make, 5 % holes) is written as
Zarr in chunks of --chunk cells a side, compressed with Zarr's default
(Blosc LZ4) or not at all. For each codec and window:
- baseline: one process with 2 kernel threads reads the Zarr array a row of
  chunks at a time (each chunk decoded once), filters each row of chunks
  with its halo, and writes it with the same codec (Blosc on one thread);
- xarray: wavgrid.xarray.focal_mean of xr.open_zarr's DataArray, saved
  with to_zarr, on a LocalCluster of N single-thread worker processes;
- store: wavgrid.dask.filter_store from Zarr to Zarr on the same cluster;
- copy (once per codec): the same xarray read and write with no filter
  (the array plus 0), the time and memory Dask, xarray and Zarr take
  themselves.
Each line gives the wall time, its ratio to the baseline, and each worker's
peak resident memory above what it held once it had imported wavgrid (and
zarr, which reads the chunks), in chunks of --chunk cells. Every output is
compared with the baseline's, bit for bit. Times are of one run each.
"""

import argparse
import os
import resource
import shutil
import subprocess
import sys
import time
from pathlib import Path

import dask
import dask.array as da
import numcodecs
import numpy as np
import xarray as xr
import zarr
from distributed import Client, LocalCluster

import wavgrid
import wavgrid.dask
import wavgrid.xarray
from wavgrid import _filter


def peak_rss_mib():
    """The most memory this process held since warm_worker, in MiB."""
    with open("/proc/self/status") as f:
        return next(int(line.split()[1]) for line in f if line.startswith("VmHWM:")) / 1024


def warm_worker():
    """Imports what the tasks use, starts counting the peak anew (a worker
    holds more while it starts), and returns the worker's resident memory in
    MiB before any task ran."""
    import wavgrid.dask  # noqa: F401
    import zarr  # noqa: F401

    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * resource.getpagesize() / 2**20


# dask.distributed starts workers with MALLOC_TRIM_THRESHOLD_=65536, which
# hands freed memory back to the system at once, so every new chunk-sized
# array is faulted in again page by page. Where page faults are slow (these
# virtual machines), keeping freed memory for reuse is about twice as fast;
# with one malloc arena, memory freed by one thread is reused by the others
# instead of each keeping its own.
REUSE_ENVIRON = {"MALLOC_TRIM_THRESHOLD_": 1 << 31, "MALLOC_MMAP_THRESHOLD_": 1 << 25, "MALLOC_ARENA_MAX": 1}
REUSE_MEMORY = {f"distributed.nanny.pre-spawn-environ.{name}": value for name, value in REUSE_ENVIRON.items()}


def on_cluster(workers, job, settings):
    """Runs job(client) on a fresh cluster; returns its wall time and each
    worker's peak above its memory before the job, in MiB."""
    with dask.config.set(settings), LocalCluster(n_workers=workers, threads_per_worker=1, processes=True,
                                                 host="127.0.0.1", dashboard_address=None,
                                                 memory_limit=0) as cluster, Client(cluster) as client:
        idle = client.run(warm_worker)  # every worker up before the clock starts
        start = time.perf_counter()
        job(client)
        elapsed = time.perf_counter() - start
        peaks = client.run(peak_rss_mib)
    return elapsed, sorted(peaks[w] - idle[w] for w in peaks)


def baseline(source, target, window, nodata, compressor):
    """One process: each row of chunks read once, filtered with its halo on
    2 kernel threads, and written with the same codec. Blosc runs on the
    calling thread, as in the workers: its own threads made this slower."""
    numcodecs.blosc.use_threads = False
    src = zarr.open_array(str(source), mode="r")
    dst = zarr.open_array(str(target), mode="w", shape=src.shape, chunks=src.chunks, dtype=np.float32,
                          compressor=compressor, fill_value=np.nan)
    (rows, columns), step, half = src.shape, src.chunks[0], window // 2
    # Three rows of chunks in turn (above, here, below), the row with its
    # halo and its mean, kept from row to row: no row's memory is faulted
    # in afresh.
    ring = [np.empty((step, columns), np.float32) for _ in range(3)]
    band = np.empty((step + 2 * half, columns), np.float32)
    mean = np.empty((step, columns), np.float32)

    def read(number):
        top = number * step
        if top >= rows:
            return None
        cells = ring[number % 3][:min(step, rows - top)]
        src.get_basic_selection(slice(top, top + cells.shape[0]), out=cells)
        return cells

    above, here = None, read(0)
    for number in range(-(-rows // step)):
        below = read(number + 1)
        lent_above = half if above is not None else 0
        lent_below = min(half, below.shape[0]) if below is not None else 0
        own = here.shape[0]
        block = band[:lent_above + own + lent_below]
        if lent_above:
            block[:lent_above] = above[step - half:]
        block[lent_above:lent_above + own] = here
        if lent_below:
            block[lent_above + own:] = below[:lent_below]
        _filter.focal_mean_part(block, window, None, nodata, 2, slice(lent_above, lent_above + own),
                                out=mean[:own])
        dst[number * step:number * step + own] = mean[:own]
        above, here = here, below


def same_bits(a, b, rows, step):
    x, y = zarr.open_array(str(a), mode="r"), zarr.open_array(str(b), mode="r")
    return all(x[r:r + step].tobytes() == y[r:r + step].tobytes() for r in range(0, rows, step))


def main():
    root = Path(__file__).resolve().parent.parent
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--size", type=int, default=20000)
    parser.add_argument("--chunk", type=int, default=2048)
    parser.add_argument("--windows", type=int, nargs="+", default=[3, 31, 101])
    parser.add_argument("--workers", type=int, nargs="+", default=[1, 2])
    parser.add_argument("--codecs", nargs="+", choices=["blosc", "none"], default=["blosc", "none"])
    parser.add_argument("--paths", nargs="+", choices=["xarray", "store", "copy"], default=["xarray", "store", "copy"])
    parser.add_argument("--dir", default="/tmp/wavgrid-dask-bench")
    parser.add_argument("--trim-memory", action="store_true",
                        help="keep dask.distributed's default of handing freed memory back at once")
    args = parser.parse_args()
    if not args.trim_memory and any(os.environ.get(name) != str(value) for name, value in REUSE_ENVIRON.items()):
        # The baseline runs in this process: with the workers' malloc
        # settings, so that it too reuses its memory instead of faulting in
        # every fresh row of chunks (glibc reads them when a program starts).
        os.execve(sys.executable, [sys.executable, *sys.argv],
                  {**os.environ, **{name: str(value) for name, value in REUSE_ENVIRON.items()}})

    work = Path(args.dir)
    work.mkdir(parents=True, exist_ok=True)
    grid_file = work / f"grid-{args.size}.grd"
    if not grid_file.exists():
        subprocess.run([str(root / "build" / "gridtool"), "make", "--quiet", "--rows", str(args.size), "--cols",
                        str(args.size), "--holes", "0.05", str(grid_file)], check=True)
    nodata = wavgrid.read_grid(grid_file).nodata
    chunk_mib = args.chunk**2 * 4 / 2**20
    settings = {} if args.trim_memory else REUSE_MEMORY
    print(f"{args.size} x {args.size} float32 ({args.size**2 * 4 / 2**20:.0f} MiB), Zarr chunks {args.chunk} "
          f"({chunk_mib:.1f} MiB), {'default' if args.trim_memory else 'reused'} worker memory")
    print("| codec | window | path | workers | time | ratio to baseline | worker peak (chunks) | same bits |")
    print("|---|---|---|---|---|---|---|---|")
    for codec in args.codecs:
        compressor = zarr.storage.default_compressor if codec == "blosc" else None
        source = work / f"grid-{args.size}-{args.chunk}-{codec}.zarr"
        if not (source / "dem" / ".zarray").exists():
            shutil.rmtree(source, ignore_errors=True)
            values = np.memmap(grid_file, dtype="<f4", mode="r", offset=48, shape=(args.size, args.size))
            dataset = xr.Dataset({"dem": (("y", "x"), da.from_array(values, chunks=args.chunk))})
            dataset.to_zarr(source, encoding={"dem": {"compressor": compressor}})
        for number, window in enumerate(args.windows):
            reference = work / "baseline.zarr"
            shutil.rmtree(reference, ignore_errors=True)
            start = time.perf_counter()
            baseline(source / "dem", reference, window, nodata, compressor)
            base_time = time.perf_counter() - start
            print(f"| {codec} | {window} | baseline | 1 process, 2 threads | {base_time:.2f} s | 1 | | |",
                  flush=True)
            for path in args.paths:
                if path == "copy" and number > 0:
                    continue
                for workers in args.workers:
                    out = work / "out.zarr"
                    shutil.rmtree(out, ignore_errors=True)

                    def job(client):
                        if path == "store":
                            client.compute(wavgrid.dask.filter_store(source / "dem", out, window, valid_above=nodata,
                                                                     compute=False)).result()
                        else:
                            dem = xr.open_zarr(source).dem
                            mean = dem + 0 if path == "copy" else wavgrid.xarray.focal_mean(dem, window,
                                                                                             valid_above=nodata)
                            client.compute(mean.to_dataset().to_zarr(out, compute=False,
                                                                     encoding={"dem": {"compressor": compressor}}
                                                                     )).result()

                    elapsed, peaks = on_cluster(workers, job, settings)
                    written = out if path == "store" else out / "dem"
                    same = same_bits(reference, written, args.size, args.chunk) if path != "copy" else None
                    shown_window = "-" if path == "copy" else window
                    shown_same = "-" if same is None else "yes" if same else "NO"
                    print(f"| {codec} | {shown_window} | {path} | {workers} | {elapsed:.2f} s | "
                          f"{elapsed / base_time:.2f} | {' / '.join(f'{p / chunk_mib:.1f}' for p in peaks)} | "
                          f"{shown_same} |", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
