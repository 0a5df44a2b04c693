"""wavgrid.focal_mean against the NaN-skipping window means Python users
build from other libraries, in one process, on one grid.

    build/venv/bin/python bench/python_bench.py [--size 8000] [--runs 3]

The grid: synthetic terrain (as `gridtool make` draws it), float32 with
fractional heights (whole numbers with --integer), with about 5 % of its
cells NaN. The peers, each cutting windows at the edges as
wavgrid does:
- scipy: uniform_filter of the values (NaN as 0) over uniform_filter of the
  valid-cell mask, both with constant zero borders;
- opencv: the same with cv2.boxFilter (unnormalised sums, constant border);
- xarray: DataArray.rolling(y=w, x=w, center=True, min_periods=1).mean().
  It is far slower, so it runs once on a corner of --xarray-size cells a
  side and its time is scaled up by the ratio of cell counts.
Printed per window: each time (median of --runs), ours over the fastest
peer, and the share of valid cells each peer gets bit-identical to
wavgrid.
"""

import argparse
import os
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import cv2
import numpy as np
import xarray as xr
from scipy import ndimage

import wavgrid


def scipy_mean(values, window):
    valid = ~np.isnan(values)
    sums = ndimage.uniform_filter(np.where(valid, values, np.float32(0)), window, mode="constant", cval=0)
    counts = ndimage.uniform_filter(valid.astype(np.float32), window, mode="constant", cval=0)
    with np.errstate(invalid="ignore", divide="ignore"):
        mean = sums / counts
    mean[~valid] = np.nan
    return mean


def opencv_mean(values, window):
    valid = ~np.isnan(values)
    box = dict(ddepth=-1, ksize=(window, window), normalize=False, borderType=cv2.BORDER_CONSTANT)
    sums = cv2.boxFilter(np.where(valid, values, np.float32(0)), **box)
    counts = cv2.boxFilter(valid.astype(np.float32), **box)
    with np.errstate(invalid="ignore", divide="ignore"):
        mean = sums / counts
    mean[~valid] = np.nan
    return mean


def xarray_mean(values, window):
    rolling = xr.DataArray(values, dims=("y", "x")).rolling(y=window, x=window, center=True, min_periods=1)
    mean = rolling.mean().values
    mean[np.isnan(values)] = np.nan
    return mean


def timed(function, runs):
    times, result = [], None
    for _ in range(runs):
        start = time.perf_counter()
        result = function()
        times.append(time.perf_counter() - start)
    return statistics.median(times), result


def identical_share(peer, ours, valid):
    return float(np.mean(peer[valid].view(np.uint32) == ours[valid].view(np.uint32)))


def terrain(size, gridtool, whole):
    """Synthetic terrain from gridtool make (whole-number heights with
    `whole`), with 5 % of its cells NaN."""
    with tempfile.TemporaryDirectory() as directory:
        path = Path(directory) / "terrain.grd"
        subprocess.run([gridtool, "make", "--quiet", "--rows", str(size), "--cols", str(size), str(path)] +
                       (["--integer"] if whole else []), check=True)
        grid = wavgrid.read_grid(path)
        values = np.array(grid.values)
        values[~(values > grid.nodata)] = np.nan
    values[np.random.default_rng(7).random(values.shape) < 0.05] = np.nan
    return values


def main():
    root = Path(__file__).resolve().parent.parent
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--size", type=int, default=8000)
    parser.add_argument("--windows", type=int, nargs="+", default=[3, 15, 31, 101])
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--xarray-size", type=int, default=2000)
    parser.add_argument("--integer", action="store_true", help="whole-number heights, as many DEMs store them")
    parser.add_argument("--gridtool", default=str(root / "build" / "gridtool"))
    args = parser.parse_args()

    values = terrain(args.size, args.gridtool, args.integer)
    valid = ~np.isnan(values)
    corner = values[:args.xarray_size, :args.xarray_size]
    scale = values.size / corner.size
    print(f"{args.size} x {args.size} float32 {'whole-number' if args.integer else 'fractional'} terrain, {100 * (1 - valid.mean()):.1f} % NaN, "
          f"{os.cpu_count()} processors, median of {args.runs}; xarray on a {corner.shape[0]}-cell corner, "
          f"time x {scale:g}")
    print(f"{'window':>6} {'wavgrid':>8} {'scipy':>8} {'opencv':>8} {'xarray':>8} {'ours/fastest':>12}   "
          "bit-identical to wavgrid: scipy opencv xarray")
    out = np.empty_like(values)
    for window in args.windows:
        ours_time, ours = timed(lambda: wavgrid.focal_mean(values, window, out=out), args.runs)
        ours = ours.copy()
        scipy_time, scipy_result = timed(lambda: scipy_mean(values, window), args.runs)
        opencv_time, opencv_result = timed(lambda: opencv_mean(values, window), args.runs)
        xarray_time, xarray_result = timed(lambda: xarray_mean(corner, window), 1)
        corner_ours = wavgrid.focal_mean(corner, window)
        fastest = min(scipy_time, opencv_time, xarray_time * scale)
        print(f"{window:>6} {ours_time:>8.3f} {scipy_time:>8.3f} {opencv_time:>8.3f} {xarray_time * scale:>8.1f} "
              f"{ours_time / fastest:>12.2f}   "
              f"{identical_share(scipy_result, ours, valid):>30.3f} "
              f"{identical_share(opencv_result, ours, valid):.3f} "
              f"{identical_share(xarray_result, corner_ours, ~np.isnan(corner)):.3f}", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
