"""The moving-window mean and the statistics block on numpy arrays."""

from __future__ import annotations

from typing import Any, NamedTuple, Optional

import numpy as np
from numpy.typing import ArrayLike

from . import _arrays, _core
from ._arrays import Number


def focal_mean(values: ArrayLike, window: Number, *, nodata: Optional[Number] = None,
               valid_above: Optional[Number] = None, threads: Optional[Number] = None,
               out: Optional[np.ndarray] = None, rounding: str = "sequential") -> np.ndarray:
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
    values : 2-D array of real numbers (rows x columns), or a masked array
        A C-contiguous float32 array is read where it lies, without a copy.
        Anything else is converted to float32 first as numpy's
        ``astype(np.float32)`` does: integers and float64 are rounded to the
        nearest float32 (ties to even; integers beyond 2**24 lose their last
        digits), values beyond float32's range become +-inf, and bool becomes
        0 and 1. 1-D, 3-D, complex, string and object arrays are refused.
        In a numpy masked array (``rasterio``'s ``read(masked=True)``), the
        masked cells are empty, whatever value lies under the mask.
    window : int
        The side of the square window: an odd whole number of at least 3,
        up to 2**31 - 1 (an int, a numpy integer, a float with no fractional
        part such as 5.0, or a 0-d array of one). A window larger than the
        grid averages every valid cell within reach.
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
        return. It may not overlap ``values``. Not with a masked array.
    rounding : "sequential" (default) or "once"
        "sequential": the sums described above, rounded after every
        addition, wavgrid's own bits. "once": the exact (real) sum of the
        window's valid cells divided by their count, rounded once to
        float32 (to nearest, ties to even): the most accurate float32 mean
        there is, the same whatever the order of the cells. A window
        holding +inf gives +inf; an exact sum of zero gives +0.0; a mean
        below float32's normal range is rounded to its subnormals. Choose
        "once" for the most accurate mean; "sequential" (the default) for
        the bits the wavgrid command writes. Neither depends on the
        threads or the CPU.

    NaN cells are always empty. A -inf cell is empty too (no threshold lies
    below it); with neither ``nodata`` nor ``valid_above``, empty cells
    come back as NaN. A cell is empty when any of these rules says so. A
    valid cell whose window holds no other valid cell keeps its value (the
    sum starts from +0.0, so a lone -0.0 comes back as +0.0). The GIL is
    released while the kernel runs.

    Returns
    -------
    numpy.ndarray
        float32, the shape of ``values`` (``out`` when given). For a masked
        array, a float32 masked array whose mask is the result's empty
        cells, with NaN under it and the input's ``fill_value`` where
        float32 holds it; its valid cells have the bits the same array gives
        with NaN in the masked cells.

    Raises
    ------
    TypeError
        ``values`` is not real numbers, ``nodata`` or ``valid_above`` is not
        a real number, or ``out`` is not a plain float32 array.
    ValueError
        ``values`` is not 2-D, ``window`` is not an odd whole number from 3
        to 2**31 - 1, both ``nodata`` and ``valid_above`` are given,
        ``threads`` is out of range, ``out`` does not fit, ``out`` is
        given with a masked array, or ``rounding`` is neither "sequential"
        nor "once".

    Examples
    --------
    >>> import numpy as np, wavgrid
    >>> dem = np.array([[1, 2, 3], [4, 5, 6], [7, 8, -99]], dtype=np.float32)
    >>> wavgrid.focal_mean(dem, 3, nodata=-99)
    array([[  3. ,   3.5,   4. ],
           [  4.5,   4.5,   4.8],
           [  6. ,   6. , -99. ]], dtype=float32)
    >>> band = np.ma.masked_array([[10, 20], [30, 50]], mask=[[False, True], [False, False]])
    >>> wavgrid.focal_mean(band, 3)                     # masked cells are empty
    masked_array(
      data=[[30.0, --],
            [30.0, 30.0]],
      mask=[[False,  True],
            [False, False]],
      fill_value=999999.0,
      dtype=float32)
    """
    half = _arrays.half_width(window)
    mode = _arrays.rounding_setting(rounding)
    _arrays.check_empty_rule(nodata, valid_above)
    grid = _arrays.real_grid(values)
    threads = _arrays.threads_setting(threads)
    if out is not None and isinstance(grid, np.ma.MaskedArray):
        raise ValueError("out cannot be given with a masked array: its result is a new masked array whose "
                         "mask marks the empty cells (to fill a plain array, pass values.filled(np.nan))")
    result = _arrays.output_array(out, grid.shape, grid)
    rule = _arrays.empty_rule(grid, nodata, valid_above)
    _filter_part(rule, result, half, threads, 0, 0, mode)
    if rule.masked:
        return np.ma.masked_array(result, mask=rule.empty(), fill_value=_float32_fill_value(grid))
    return result


def _float32_fill_value(grid: np.ndarray) -> Optional[np.float32]:
    """A masked array's fill_value as float32, or None (numpy's default)
    where float32 cannot hold it."""
    value = grid.fill_value if isinstance(grid, np.ma.MaskedArray) else None
    if value is None or np.asarray(value).dtype.kind not in "iuf":
        return None
    with np.errstate(over="ignore"):
        rounded = np.float32(value)
    return rounded if np.isfinite(rounded) == np.isfinite(value) else None


def _filter_part(rule: _arrays.EmptyRule, out: np.ndarray, half: int, threads: int, first_row: int,
                 first_column: int, rounding: _arrays.Rounding = "sequential") -> None:
    """The kernel's result for the cells of `rule` whose top left cell is
    (first_row, first_column), into the 2-D `out` of the part's shape, each
    mean rounded as `rounding` says."""
    if not _core.filter(rule.cells, out, half, float(rule.threshold), float(rule.fill), rule.refill, threads,
                        first_row, first_column, rounding=rounding):
        raise RuntimeError("the SIMD target WAVGRID_KERNEL names cannot run on this CPU")


def focal_mean_part(values: np.ndarray, window: Number, nodata: Optional[Number], valid_above: Optional[Number],
                    threads: Optional[Number] = None, rows: slice = slice(None), columns: slice = slice(None),
                    out: Optional[np.ndarray] = None, rounding: str = "sequential") -> np.ndarray:
    """focal_mean of each 2-D slice (the last two axes) of an array with
    two or more axes, kept only for the cells [..., rows, columns] (slices
    without steps): a new C-contiguous float32 array of the part's shape (a
    masked array for a masked one). The windows still take the cells around
    the part; the cells outside it are never computed. `out`: a plain
    C-contiguous float32 array of the part's shape to fill and return
    instead. `rounding`: as in focal_mean."""
    half = _arrays.half_width(window)
    mode = _arrays.rounding_setting(rounding)
    count = _arrays.threads_setting(threads)
    first_row, end_row, _ = rows.indices(values.shape[-2])
    first_column, end_column, _ = columns.indices(values.shape[-1])
    part = (max(end_row - first_row, 0), max(end_column - first_column, 0))
    planes = values.shape[:-2]
    masked = isinstance(values, np.ma.MaskedArray)
    if out is None:
        out = np.empty(planes + part, dtype=np.float32)
    elif masked or out.shape != planes + part or out.dtype != np.float32 or not out.flags.c_contiguous:
        raise ValueError(f"out must be a C-contiguous float32 array of shape {planes + part}, for a plain array")
    mask = np.zeros(out.shape, dtype=bool) if masked else None
    for index in np.ndindex(planes):
        rule = _arrays.empty_rule(values[index], nodata, valid_above)
        _filter_part(rule, out[index], half, count, first_row, first_column, mode)
        if mask is not None:
            mask[index] = rule.empty((slice(first_row, end_row), slice(first_column, end_column)))
    if masked:
        return np.ma.masked_array(out, mask=mask, fill_value=_float32_fill_value(values))
    return out


class GridStatistics(NamedTuple):
    """The statistics block of a grid file, six float32 values.

    count: cells greater than nodata + 1; minimum, maximum, sum and mean of
    those; std: their standard deviation (sample form, n - 1). Mean and std
    are -9999 when they cannot be formed (no cell counted, fewer than three
    cells); minimum and maximum are 0 when no cell counts.
    """

    count: np.float32  # type: ignore[assignment]  # a field, where tuple has a method of that name
    minimum: np.float32
    maximum: np.float32
    sum: np.float32
    mean: np.float32
    std: np.float32


def statistics(values: ArrayLike, nodata: Number) -> GridStatistics:
    """The statistics block wavgrid stores in a grid file it writes.

    The cells of ``values`` (any shape, converted to float32 as
    ``focal_mean`` does) are taken in C order, as a grid file holds them;
    a cell counts when it is greater than ``nodata + 1`` (NaN cells and the
    masked cells of a masked array never count). The sums are formed in
    double precision in that order and every result is rounded to float32:
    bit for bit the block wavgrid writes for those cells.

    >>> import numpy as np, wavgrid
    >>> wavgrid.statistics(np.array([[1.0, 2.0], [3.0, -9999.0]]), -9999)
    GridStatistics(count=3.0, minimum=1.0, maximum=3.0, sum=6.0, mean=2.0, std=1.0)
    """
    array = _arrays.real_array(values)
    threshold = _arrays.float32_scalar(nodata, "nodata")
    cells = _arrays.empty_rule(array).cells.reshape(-1)
    return GridStatistics(*(np.float32(v) for v in _core.statistics(cells, float(threshold))))
