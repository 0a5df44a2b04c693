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


def _task_threads() -> Optional[int]:
    """Threads for the kernel in the task running now. A task in a pool of
    workers (Dask's threaded or process scheduler, a dask.distributed
    worker) holds one of its worker's threads, so it computes on that one;
    the synchronous scheduler runs one task at a time in the main thread,
    which may use every processor."""
    if threading.current_thread() is threading.main_thread() and multiprocessing.parent_process() is None:
        return None
    return 1


def _mean_blocks(block: np.ndarray, window: int, nodata, valid_above) -> np.ndarray:
    """The mean of each 2-D slice (the last two axes) of a block with its halo."""
    return _filter.focal_mean_slices(block, window, nodata, valid_above, _task_threads())


def _real_array(array: Any) -> da.Array:
    array = da.asarray(array)
    if array.dtype.kind not in "biuf":
        raise TypeError(f"array must hold real numbers, not dtype {array.dtype}")
    if array.ndim < 2:
        raise ValueError(f"array must have rows and columns (2-D), not {array.ndim}-D of shape {array.shape}")
    return array


def focal_mean(array: Any, window: int, *, nodata: Optional[float] = None,
               valid_above: Optional[float] = None) -> da.Array:
    """The exact moving-window mean of a Dask array, lazily.

    ``window``, ``nodata`` and ``valid_above`` mean what they mean in
    ``wavgrid.focal_mean``. The last two axes are rows and columns; an array
    with more axes (bands, times) has each 2-D slice filtered on its own.
    Returns a float32 Dask array of the same shape, chunked as ``array``
    where its chunks hold the halo (chunks thinner than ``window // 2`` are
    merged first, as Dask's ``map_overlap`` does).

    Each task computes one chunk with its halo on one thread under Dask's
    threaded and process schedulers and on dask.distributed workers (a task
    holds one worker thread), and on every processor under the synchronous
    scheduler. The bits never depend on the chunking or on where tasks run.
    """
    half = _arrays.half_width(window)
    _arrays.check_empty_rule(nodata, valid_above)
    array = _real_array(array)
    if 0 in array.shape:
        return array.astype(np.float32)
    # A halo wider than the grid is the whole grid: nothing lies beyond it.
    depth = {axis: 0 for axis in range(array.ndim - 2)}
    depth[array.ndim - 2] = min(half, array.shape[-2] - 1)
    depth[array.ndim - 1] = min(half, array.shape[-1] - 1)
    return array.map_overlap(_mean_blocks, depth=depth, boundary="none", trim=True, dtype=np.float32,
                             meta=np.empty((0,) * array.ndim, dtype=np.float32), window=window, nodata=nodata,
                             valid_above=valid_above)


# Cells in one band of full-width rows that statistics folds at a time.
STATISTICS_BAND_CELLS = 1 << 24


def _fold(state: tuple, band: np.ndarray) -> tuple:
    return _core.stats_fold(state, _arrays.as_float32(band).reshape(-1))


def statistics(array: Any, nodata: float) -> _filter.GridStatistics:
    """The statistics block wavgrid stores for the cells of a Dask array
    (``wavgrid.statistics`` of the whole array), computed now.

    Its double-precision sums run over the cells in row order, so the array
    is cut into bands of full-width rows (about 2**24 cells each) that are
    folded one after another: the bands are read in parallel, but the
    folding is one chain, at the speed of one core, and each band is moved
    to where the chain runs.
    """
    array = _real_array(array)
    threshold = float(_arrays.float32_scalar(nodata, "nodata"))
    state = _core.stats_begin(threshold)
    if array.size == 0:
        return _filter.GridStatistics(*(np.float32(v) for v in _core.stats_end(state)))
    flat = array.reshape(-1, array.shape[-1]) if array.ndim > 2 else array
    band_rows = max(1, min(flat.shape[0], STATISTICS_BAND_CELLS // flat.shape[1]))
    bands = flat.rechunk({0: band_rows, 1: -1}).to_delayed().ravel()
    for band in bands:
        state = dask.delayed(_fold, pure=True)(state, band)
    return _filter.GridStatistics(*(np.float32(v) for v in _core.stats_end(state.compute())))
