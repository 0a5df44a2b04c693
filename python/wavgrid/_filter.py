"""The moving-window mean and the statistics block on numpy arrays."""

from __future__ import annotations

from typing import Any, NamedTuple, Optional

import numpy as np

from . import _arrays, _core


def focal_mean(values: Any, window: int, *, nodata: Optional[float] = None,
               valid_above: Optional[float] = None, threads: Optional[int] = None,
               out: Optional[np.ndarray] = None) -> np.ndarray:
    """The exact moving-window mean of a 2-D grid, as wavgrid computes it.

    Every valid cell becomes the mean of the valid cells in the
    window x window square centred on it; the window is cut at the grid's
    edges (nothing is padded, mirrored or wrapped). The sum runs over the
    window's rows top to bottom and left to right within a row, in float32,
    rounded after every addition, and is divided by the count: the result is
    bit for bit what the wavgrid command writes for the same grid, on every
    CPU and with any number of threads.

    Parameters
    ----------
    values : 2-D array of real numbers (rows x columns)
        A C-contiguous float32 array is read where it lies, without a copy.
        Anything else is converted to float32 first as numpy's
        ``astype(np.float32)`` does: integers and float64 are rounded to the
        nearest float32 (ties to even; integers beyond 2**24 lose their last
        digits), values beyond float32's range become +-inf, and bool becomes
        0 and 1. 1-D, 3-D, complex, string and object arrays are refused.
    window : int
        The side of the square window: an odd whole number of at least 3,
        up to 2**31 - 1. A window larger than the grid averages every valid
        cell within reach.
    nodata : real number, optional
        Cells equal to this value are empty, compared in the input's own
        dtype before any conversion (so a uint8 band with no-data 255 works
        as in rasterio and GDAL). Empty cells come back as
        ``np.float32(nodata)``.
    valid_above : real number, optional
        The grid file's rule: cells not greater than this value (rounded to
        float32) are empty, and come back as that value. ``read_grid(path)
        .nodata`` is this threshold for a grid file. Not together with
        ``nodata``.
    threads : int, optional
        Threads to compute on (1 to 1024). By default WAVGRID_THREADS, else
        the processors this process may run on. The result does not depend
        on it.
    out : float32 array, optional
        A C-contiguous, writable float32 array of the same shape to fill and
        return. It may not overlap ``values``.

    NaN cells are always empty. A -inf cell is empty too (no threshold lies
    below it); with neither ``nodata`` nor ``valid_above``, empty cells
    come back as NaN. A valid cell whose window holds no other valid cell
    keeps its own value. The GIL is released while the kernel runs.

    Returns
    -------
    numpy.ndarray
        float32, the shape of ``values`` (``out`` when given).

    Raises
    ------
    TypeError
        ``values`` is not real numbers, or ``out`` is not a float32 array.
    ValueError
        ``values`` is not 2-D, ``window`` is not an odd whole number from 3
        to 2**31 - 1, both ``nodata`` and ``valid_above`` are given,
        ``threads`` is out of range, or ``out`` does not fit.
    """
    half = _arrays.half_width(window)
    _arrays.check_empty_rule(nodata, valid_above)
    grid = _arrays.real_grid(values)
    threads = _arrays.threads_setting(threads)
    result = _arrays.output_array(out, grid.shape, grid)

    if valid_above is not None:
        threshold = _arrays.float32_scalar(valid_above, "valid_above")
        _run(_arrays.as_float32(grid), result, half, threshold, threshold, False, threads)
        return result

    fill = np.float32(np.nan) if nodata is None else _arrays.float32_scalar(nodata, "nodata")
    equal = None if np.isnan(fill) else _arrays.equal_in_dtype(nodata, grid.dtype)
    if equal is None:
        # Only NaN (and -inf) cells are empty: the kernel writes them as
        # -inf, and they are written as NaN (or nodata) once each row is done.
        _run(_arrays.as_float32(grid), result, half, np.float32(-np.inf), fill, True, threads)
        return result
    cells = _arrays.as_float32(grid)
    if grid.dtype == np.float32 and _core.nothing_below(cells, equal):
        # No cell lies below nodata (the usual case), so "equal to nodata"
        # is "not above nodata": the kernel reads the cells where they are.
        _run(cells, result, half, equal, equal, False, threads)
        return result
    work = cells.copy() if cells is grid else cells
    work[grid == equal] = np.nan
    _run(work, result, half, np.float32(-np.inf), fill, True, threads)
    return result


def focal_mean_slices(values: np.ndarray, window: int, nodata: Optional[float], valid_above: Optional[float],
                      threads: Optional[int] = None) -> np.ndarray:
    """focal_mean of each 2-D slice (the last two axes) of an array with
    two or more axes, as a new float32 array of its shape."""
    out = np.empty(values.shape, dtype=np.float32)
    for index in np.ndindex(values.shape[:-2]):
        focal_mean(values[index], window, nodata=nodata, valid_above=valid_above, threads=threads, out=out[index])
    return out


def _run(cells: np.ndarray, out: np.ndarray, half: int, threshold: np.float32, fill: np.float32,
         refill: bool, threads: int) -> None:
    if not _core.filter(cells, out, half, float(threshold), float(fill), refill, threads):
        raise RuntimeError("the SIMD target WAVGRID_KERNEL names cannot run on this CPU")


class GridStatistics(NamedTuple):
    """The statistics block of a grid file, six float32 values.

    count: cells greater than nodata + 1; minimum, maximum, sum and mean of
    those; std: their standard deviation (sample form, n - 1). Mean and std
    are -9999 when they cannot be formed (no cell counted, fewer than three
    cells); minimum and maximum are 0 when no cell counts.
    """

    count: np.float32
    minimum: np.float32
    maximum: np.float32
    sum: np.float32
    mean: np.float32
    std: np.float32


def statistics(values: Any, nodata: float) -> GridStatistics:
    """The statistics block wavgrid stores in a grid file it writes.

    The cells of ``values`` (any shape, converted to float32 as
    ``focal_mean`` does) are taken in C order, as a grid file holds them;
    a cell counts when it is greater than ``nodata + 1``. The sums are
    formed in double precision in that order and every result is rounded
    to float32: bit for bit the block wavgrid writes for those cells.
    """
    if isinstance(values, (str, bytes)):
        raise TypeError(f"values must be an array of real numbers, not {type(values).__name__}")
    array = np.asarray(values)
    if array.dtype.kind not in "biuf":
        raise TypeError(f"values must hold real numbers, not dtype {array.dtype}")
    threshold = _arrays.float32_scalar(nodata, "nodata")
    cells = _arrays.as_float32(array).reshape(-1)
    return GridStatistics(*(np.float32(v) for v in _core.statistics(cells, float(threshold))))
