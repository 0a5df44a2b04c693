"""wavgrid's exact focal mean and statistics on Dask arrays.

Each output chunk is computed by the C++ kernel from its input chunk and a
halo of ``window // 2`` cells from its neighbours (``map_overlap``, with
nothing padded beyond the grid's edges), so every window is cut exactly as
wavgrid cuts it: the result is bit for bit ``wavgrid.focal_mean`` of the
whole array, whatever the chunking and wherever the tasks run.

    import dask.array as da
    import wavgrid.dask

    grid = da.from_zarr("dem.zarr")
    mean = wavgrid.dask.focal_mean(grid, 31, nodata=-9999)   # lazy
    mean.to_zarr("dem-mean31.zarr")
"""

from __future__ import annotations

import multiprocessing
import threading
from typing import Any, Optional

import dask
import dask.array as da
import numpy as np

from . import _arrays, _core, _filter
from ._arrays import Number


def _task_threads() -> Optional[int]:
    """Threads for the kernel in the task running now. A task in a pool of
    workers (Dask's threaded or process scheduler, a dask.distributed
    worker) holds one of its worker's threads, so it computes on that one;
    the synchronous scheduler runs one task at a time in the main thread,
    which may use every processor."""
    if threading.current_thread() is threading.main_thread() and multiprocessing.parent_process() is None:
        return None
    return 1


def _mean_blocks(block: np.ndarray, window: int, nodata: Optional[Number], valid_above: Optional[Number],
                 threads: Optional[int]) -> np.ndarray:
    """The mean of each 2-D slice (the last two axes) of a block with its halo."""
    return _filter.focal_mean_slices(block, window, nodata, valid_above,
                                     threads if threads is not None else _task_threads())


def _real_array(array: Any) -> da.Array:
    array = da.asarray(array)
    if array.dtype.kind not in "biuf":
        raise TypeError(f"array must hold real numbers, not dtype {array.dtype}")
    if array.ndim < 2:
        raise ValueError(f"array must have rows and columns (2-D), not {array.ndim}-D of shape {array.shape}")
    return array


def focal_mean(array: Any, window: Number, *, nodata: Optional[Number] = None,
               valid_above: Optional[Number] = None, threads: Optional[Number] = None) -> da.Array:
    """The exact moving-window mean of a Dask array, lazily.

    ``window``, ``nodata`` and ``valid_above`` mean what they mean in
    ``wavgrid.focal_mean``. The last two axes are rows and columns; an array
    with more axes (bands, times) has each 2-D slice filtered on its own.
    Returns a float32 Dask array of the same shape, chunked as ``array``
    where its chunks hold the halo (chunks thinner than ``window // 2`` are
    merged first, as Dask's ``map_overlap`` does). An array whose chunks are
    numpy masked arrays gives masked chunks, as ``wavgrid.focal_mean`` does
    for a masked array.

    ``threads``: the kernel's threads in each task. By default a task
    computes on one thread under Dask's threaded and process schedulers and
    on dask.distributed workers (a task holds one worker thread), and on
    every processor under the synchronous scheduler. The bits never depend
    on the chunking, the threads or where tasks run.

    >>> import dask.array as da, numpy as np, wavgrid.dask
    >>> grid = da.from_array(np.arange(16, dtype=np.float32).reshape(4, 4), chunks=2)
    >>> mean = wavgrid.dask.focal_mean(grid, 3)                 # lazy
    >>> mean.compute()
    array([[ 2.5,  3. ,  4. ,  4.5],
           [ 4.5,  5. ,  6. ,  6.5],
           [ 8.5,  9. , 10. , 10.5],
           [10.5, 11. , 12. , 12.5]], dtype=float32)
    """
    half = _arrays.half_width(window)
    _arrays.check_empty_rule(nodata, valid_above)
    task_threads = _arrays.threads_setting(threads) or None
    array = _real_array(array)
    if 0 in array.shape:
        return array.astype(np.float32)
    # A halo wider than the grid is the whole grid: nothing lies beyond it.
    depth = {axis: 0 for axis in range(array.ndim - 2)}
    depth[array.ndim - 2] = min(half, array.shape[-2] - 1)
    depth[array.ndim - 1] = min(half, array.shape[-1] - 1)
    meta = np.empty((0,) * array.ndim, dtype=np.float32)
    if isinstance(array._meta, np.ma.MaskedArray):
        meta = np.ma.masked_array(meta)
    return array.map_overlap(_mean_blocks, depth=depth, boundary="none", trim=True, dtype=np.float32,
                             meta=meta, window=window, nodata=nodata, valid_above=valid_above,
                             threads=task_threads)


# Cells in one band of full-width rows that statistics folds at a time.
STATISTICS_BAND_CELLS = 1 << 24


def _fold(state: _core.StatsState, band: np.ndarray) -> _core.StatsState:
    return _core.stats_fold(state, _arrays.empty_rule(band).cells.reshape(-1))


def statistics(array: Any, nodata: Number) -> _filter.GridStatistics:
    """The statistics block wavgrid stores for the cells of a Dask array
    (``wavgrid.statistics`` of the whole array), computed now.

    Its double-precision sums run over the cells in row order, so the array
    is cut into bands of full-width rows (about 2**24 cells each) that are
    folded one after another: the bands are read in parallel, but the
    folding is one chain, at the speed of one core, and each band is moved
    to where the chain runs. The masked cells of masked chunks never count.

    >>> import dask.array as da, numpy as np, wavgrid.dask
    >>> grid = da.from_array(np.array([[1.0, 2.0], [3.0, -9999.0]]), chunks=1)
    >>> wavgrid.dask.statistics(grid, -9999)
    GridStatistics(count=3.0, minimum=1.0, maximum=3.0, sum=6.0, mean=2.0, std=1.0)
    """
    array = _real_array(array)
    threshold = float(_arrays.float32_scalar(nodata, "nodata"))
    state = _core.stats_begin(threshold)
    if array.size == 0:
        return _filter.GridStatistics(*(np.float32(v) for v in _core.stats_end(state)))
    flat = array.reshape(-1, array.shape[-1]) if array.ndim > 2 else array
    band_rows = max(1, min(flat.shape[0], STATISTICS_BAND_CELLS // flat.shape[1]))
    bands = flat.rechunk({0: band_rows, 1: -1}).to_delayed().ravel()
    folded: Any = state
    for band in bands:
        folded = dask.delayed(_fold, pure=True)(folded, band)
    return _filter.GridStatistics(*(np.float32(v) for v in _core.stats_end(folded.compute())))
