"""The two roundings of wavgrid.focal_mean against OpenCV's and scipy's
NaN-skipping window means: time, peak memory and accuracy.

    build/venv/bin/python bench/rounding_bench.py [--size 8000] [--accuracy-size 2000]

The grid: synthetic terrain (as `gridtool make` draws it, heights 0 to
3000 with fractions), float32, about 5 % of its cells NaN.

Speed: each method runs in a process of its own on the same grid, so that
its peak memory can be read (the peak resident size less that of a process
that only loaded the grid), and its time is taken around the call alone.
- sequential: wavgrid.focal_mean(values, w), the default;
- once: wavgrid.focal_mean(values, w, rounding="once");
- opencv: two cv2.boxFilter sums (values with NaN as 0, and the valid-cell
  mask; float32, constant border) and their quotient;
- scipy: the same with ndimage.uniform_filter.

Accuracy: on a corner of --accuracy-size cells a side, the largest and mean
distance in units in the last place (float32) of each method's means from
the correctly rounded mean, and the share of valid cells not equal to it.
The correctly rounded mean is rounding="once"; it is first checked against
exact fractions (Python integers) on --check-cells cells drawn at random
(fewer at large windows).
Then the same on a grid with cancellation: +-1e30 beside +-1 and fractions.
"""

import argparse
import json
import os
import random
import resource
import subprocess
import sys
import tempfile
import time
from fractions import Fraction
from pathlib import Path

import numpy as np

METHODS = ("sequential", "once", "opencv", "scipy")


def box_mean(values, window, box):
    valid = ~np.isnan(values)
    sums = box(np.where(valid, values, np.float32(0)), window)
    counts = box(valid.astype(np.float32), window)
    with np.errstate(invalid="ignore", divide="ignore"):
        mean = (sums / counts).astype(np.float32)
    mean[~valid] = np.nan
    return mean


def opencv_box(a, window):
    import cv2
    return cv2.boxFilter(a, -1, (window, window), normalize=False, borderType=cv2.BORDER_CONSTANT)


def scipy_box(a, window):
    from scipy import ndimage
    # uniform_filter gives the mean over the window, zeros outside: the sum
    # is that times the window's cells.
    return ndimage.uniform_filter(a, window, mode="constant", cval=0) * np.float32(window * window)


def run(method, values, window):
    if method == "sequential":
        import wavgrid
        return wavgrid.focal_mean(values, window)
    if method == "once":
        import wavgrid
        return wavgrid.focal_mean(values, window, rounding="once")
    if method == "opencv":
        return box_mean(values, window, opencv_box)
    if method == "scipy":
        return box_mean(values, window, scipy_box)
    raise ValueError(method)


def memory_kib(key):
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    raise RuntimeError(key)


def child(path, method, window):
    """Runs one method once in this process; prints its time and the most
    memory it held beyond what the process held before (its output array
    included)."""
    values = np.load(path)
    # Imported and run once on a corner first: a library's own pages are
    # not the method's working memory.
    run(method, values[:8, :8], 3)
    with open("/proc/self/clear_refs", "w") as refs:
        refs.write("5")  # the peak resident size starts again from here
    before = memory_kib("VmRSS")
    start = time.perf_counter()
    run(method, values, window)
    seconds = time.perf_counter() - start
    print(json.dumps({"seconds": seconds, "extra_kib": memory_kib("VmHWM") - before}))


def measure(path, method, window):
    out = subprocess.run([sys.executable, __file__, "--child", path, method, str(window)], check=True,
                         capture_output=True, text=True)
    return json.loads(out.stdout.strip().splitlines()[-1])


def terrain(size, gridtool):
    import wavgrid
    with tempfile.TemporaryDirectory() as directory:
        path = Path(directory) / "terrain.grd"
        subprocess.run([gridtool, "make", "--quiet", "--rows", str(size), "--cols", str(size), "--scale", "3000",
                        str(path)], check=True)
        grid = wavgrid.read_grid(path)
        values = np.array(grid.values)
        values[~(values > grid.nodata)] = np.nan
    values[np.random.default_rng(7).random(values.shape) < 0.05] = np.nan
    return values


def ordered(a):
    """float32 values as integers in the order of the values (-0 = +0)."""
    bits = a.view(np.int32).astype(np.int64)
    return np.where(bits < 0, -(bits & 0x7FFFFFFF), bits)


def exact_mean(values, row, column, half):
    """The window's exact mean, rounded once to float32: every cell is a
    whole number of units 2^s (s the smallest exponent of the window's
    significands' last bits), summed as Python integers."""
    window = values[max(0, row - half):row + half + 1, max(0, column - half):column + half + 1]
    cells = window[~np.isnan(window)].astype(np.float64)
    significand, exponent = np.frexp(cells)  # cells = significand * 2^exponent, |significand| in [0.5, 1)
    whole = (significand * 2.0**24).astype(np.int64)  # exact: a float32 has 24 significant bits
    exponent = exponent.astype(np.int64) - 24
    least = int(exponent.min())
    total = int(np.sum(np.left_shift(whole.astype(object), (exponent - least).astype(object))))
    return round_to_float32(Fraction(total, len(cells)) * Fraction(2) ** least)


def round_to_float32(q):
    """A fraction rounded to the nearest float32, ties to even."""
    if q == 0:
        return np.float32(0)
    sign, q = (-1, -q) if q < 0 else (1, q)
    e = q.numerator.bit_length() - q.denominator.bit_length()
    if Fraction(2) ** e > q:
        e -= 1
    e = max(e, -126)  # subnormals keep the least normal's unit
    unit = Fraction(2) ** (e - 23)
    m, rest = divmod(q, unit)
    if rest > unit / 2 or (rest == unit / 2 and m % 2 == 1):
        m += 1
    return np.float32(sign * float(m * unit))


def accuracy(values, windows, check_cells, label):
    valid = ~np.isnan(values)
    print(f"\n{label}: largest / mean distance from the correctly rounded mean in units in the last place, "
          "and the share of cells that differ from it")
    print(f"{'window':>6} " + " ".join(f"{m:>26}" for m in METHODS))
    rng = random.Random(11)
    for window in windows:
        reference = run("once", values, window)
        rows, columns = np.nonzero(valid)
        # Fewer cells at large windows: each costs a Python integer per window cell.
        checked = min(len(rows), max(5, min(check_cells, 20_000_000 // (window * window))))
        for k in rng.sample(range(len(rows)), checked):
            r, c = int(rows[k]), int(columns[k])
            exact = exact_mean(values, r, c, window // 2)
            if exact.view(np.uint32) != reference[r, c].view(np.uint32):
                raise SystemExit(f"rounding once is not the exact mean at ({r}, {c}), window {window}")
        cells = []
        for method in METHODS:
            result = run(method, values, window)
            distance = np.abs(ordered(result[valid]) - ordered(reference[valid]))
            cells.append(f"{int(distance.max()):>9,} {distance.mean():>7.2f} {100 * np.mean(distance != 0):>7.2f}%")
        print(f"{window:>6} " + " ".join(f"{c:>26}" for c in cells), flush=True)


def cancellation(size):
    rng = np.random.default_rng(3)
    pick = rng.integers(0, 4, (size, size))
    values = np.select([pick == 0, pick == 1, pick == 2],
                       [np.float32(1e30), np.float32(-1e30), rng.choice([-1.0, 1.0], (size, size))],
                       rng.random((size, size))).astype(np.float32)
    return values


def main():
    if len(sys.argv) == 5 and sys.argv[1] == "--child":
        child(sys.argv[2], sys.argv[3], int(sys.argv[4]))
        return 0
    root = Path(__file__).resolve().parent.parent
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--size", type=int, default=8000)
    parser.add_argument("--windows", type=int, nargs="+", default=[3, 31, 101, 301, 1001])
    parser.add_argument("--accuracy-size", type=int, default=2000)
    parser.add_argument("--accuracy-windows", type=int, nargs="+", default=[3, 31, 101, 1001])
    parser.add_argument("--check-cells", type=int, default=200)
    parser.add_argument("--skip", nargs="*", default=[], help="methods left out of the speed table")
    parser.add_argument("--gridtool", default=str(root / "build" / "gridtool"))
    args = parser.parse_args()

    import wavgrid._core
    values = terrain(args.size, args.gridtool)
    grid_mib = values.nbytes / 2**20
    with tempfile.TemporaryDirectory() as directory:
        path = str(Path(directory) / "values.npy")
        np.save(path, values)
        print(f"{args.size} x {args.size} float32 terrain, {100 * np.mean(np.isnan(values)):.1f} % NaN "
              f"({grid_mib:.0f} MiB), {os.cpu_count()} processors, SIMD target {wavgrid._core.kernel_targets()[0]}")
        print("seconds, and the most memory held beyond the input's, the output included (a share of the "
              "grid's size)")
        print(f"{'window':>6} " + " ".join(f"{m:>20}" for m in METHODS) + f" {'once/opencv':>12}")
        once_times = {}
        for window in args.windows:
            cells, times = [], {}
            for method in METHODS:
                if method in args.skip:
                    cells.append(f"{'-':>20}")
                    continue
                m = measure(path, method, window)
                extra = m["extra_kib"] / 1024
                times[method] = m["seconds"]
                cells.append(f"{m['seconds']:>7.2f} s {extra:>6.0f} MiB {extra / grid_mib:>4.2f}")
            once_times[window] = times.get("once")
            ratio = times["once"] / times["opencv"] if "once" in times and "opencv" in times else float("nan")
            print(f"{window:>6} " + " ".join(cells) + f" {ratio:>12.2f}", flush=True)
        if once_times.get(1001) and once_times.get(101):
            print(f"once, window 1001 over window 101: {once_times[1001] / once_times[101]:.2f}")

    corner = values[:args.accuracy_size, :args.accuracy_size]
    accuracy(corner, args.accuracy_windows, args.check_cells,
             f"terrain, {corner.shape[0]} x {corner.shape[1]}")
    accuracy(cancellation(400), [9], args.check_cells, "+-1e30 beside +-1 and fractions, 400 x 400")
    return 0


if __name__ == "__main__":
    sys.exit(main())
