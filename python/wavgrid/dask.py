"""wavgrid's exact focal mean and statistics on Dask arrays.

Each output chunk is computed by the C++ kernel from its input chunk and a
halo of ``window // 2`` cells from its eight neighbours (nothing padded
beyond the grid's edges), so every window is cut exactly as wavgrid cuts
it: the result is bit for bit ``wavgrid.focal_mean`` of the whole array,
whatever the chunking and wherever the tasks run.

The graph is built for that and nothing more. One task per chunk copies
out the thin frame of cells its neighbours' windows reach; another filters
the chunk with its neighbours' frames. Where a chunk comes straight from
storage (a task that only reads, such as ``da.from_zarr``'s or
``xr.open_zarr``'s), both tasks read it themselves, so no whole chunk waits
in a worker's memory for its neighbours: a worker holds the chunks its
running task holds and thin frames, not rows of chunks. Other chunks
(computed ones) are held until both tasks have run.

    import dask.array as da
    import wavgrid.dask

    grid = da.from_zarr("dem.zarr")
    mean = wavgrid.dask.focal_mean(grid, 31, nodata=-9999)   # lazy
    mean.to_zarr("dem-mean31.zarr")
"""

from __future__ import annotations

import multiprocessing
from operator import getitem
import threading
from typing import Any, Dict, Hashable, List, Mapping, NamedTuple, Optional, Tuple

import dask
import dask.array as da
from dask.base import tokenize
from dask.core import flatten, get_dependencies, istask, quote
from dask.delayed import Delayed
from dask.highlevelgraph import HighLevelGraph
import numpy as np

from . import _arrays, _core, _filter, _store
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


def _rows_columns_halo(shape: Tuple[int, ...], half: int) -> Tuple[int, int]:
    """The halo each chunk needs along rows and columns: window // 2, or
    the whole axis less one cell where it is shorter (nothing lies beyond
    the grid)."""
    return min(half, shape[-2] - 1), min(half, shape[-1] - 1)


def _frame(chunk: np.ndarray, rows: int, columns: int) -> Tuple[np.ndarray, ...]:
    """The cells of a chunk its neighbours' windows reach: its first and
    last `rows` rows and its first and last `columns` columns, as copies, so
    that a neighbour holds these and not the whole chunk."""
    return (chunk[..., :rows, :].copy(), chunk[..., chunk.shape[-2] - rows:, :].copy(),
            chunk[..., :, :columns].copy(), chunk[..., :, chunk.shape[-1] - columns:].copy())


# What each of the eight neighbours lends, by its offset (rows, columns):
# which part of its frame, and which of its columns. 0: first rows, 1: last
# rows, 2: first columns, 3: last columns.
_NEIGHBOUR_PARTS = {
    (-1, -1): (1, "last"), (-1, 0): (1, "all"), (-1, 1): (1, "first"),
    (0, -1): (3, "all"), (0, 1): (2, "all"),
    (1, -1): (0, "last"), (1, 0): (0, "all"), (1, 1): (0, "first"),
}


def _run(task: Any, values: Mapping[Hashable, Any]) -> Any:
    """A task of a Dask graph run here, its keys taken from `values`."""
    if istask(task):
        return task[0](*(_run(argument, values) for argument in task[1:]))
    if isinstance(task, list):
        return [_run(argument, values) for argument in task]
    try:
        return values[task] if task in values else task
    except TypeError:  # not hashable: a value
        return task


class _Read(NamedTuple):
    """A chunk's task, to be run inside the task that needs the chunk, so
    that the chunk can be let go of as soon as it has been copied."""

    task: Any
    keys: List[Hashable]


class _Write(NamedTuple):
    """Where a tile writes its cells, instead of returning them: a Zarr
    array, the part of it the tile covers, and the value empty cells of a
    masked result are written as."""

    target: Any
    region: Tuple[slice, ...]
    fill: np.float32


def _tile(chunk_or_read: Any, values: List[Any], frames: List[Optional[np.ndarray]], rows: int,
          columns: int, window: Number, nodata: Optional[Number], valid_above: Optional[Number],
          threads: Optional[int], rounding: str, write: Optional[_Write] = None) -> np.ndarray:
    """The mean of one chunk's cells: the chunk with the cells its
    neighbours lend (`frames`: the side of each neighbour's frame it takes,
    by offset in _NEIGHBOUR_PARTS' order, None past the grid's edges),
    filtered. The chunk is given, or read here (a _Read, with the values of
    its keys). Returns the chunk's cells, or writes them as `write` says
    and returns an empty array."""
    mean = _filter_lent(chunk_or_read, values, frames, rows, columns, window, nodata, valid_above, threads,
                        rounding)
    if write is None:
        return mean
    if isinstance(mean, np.ma.MaskedArray):
        mean = np.ma.filled(mean, write.fill)
    elif not np.isnan(write.fill):
        # Cells read as NaN (a raster's missing cells, those a Zarr array's
        # CF attributes mark) come back NaN, and are written as the fill.
        np.copyto(mean, write.fill, where=np.isnan(mean))
    write.target[write.region] = mean
    return np.empty((0,) * mean.ndim, np.float32)


def _filter_lent(chunk_or_read: Any, values: List[Any], frames: List[Optional[np.ndarray]], rows: int,
                 columns: int, window: Number, nodata: Optional[Number], valid_above: Optional[Number],
                 threads: Optional[int], rounding: str) -> np.ndarray:
    """_tile's mean of the chunk's own cells. A chunk read here, and the
    chunk with its halo, are held only in here, so that they are gone before
    the result is written."""
    chunk = (_run(chunk_or_read.task, dict(zip(chunk_or_read.keys, values)))
             if isinstance(chunk_or_read, _Read) else chunk_or_read)
    lent = dict(zip(_NEIGHBOUR_PARTS, frames))
    top = rows if lent[(-1, 0)] is not None else 0
    bottom = rows if lent[(1, 0)] is not None else 0
    left = columns if lent[(0, -1)] is not None else 0
    right = columns if lent[(0, 1)] is not None else 0
    r, c = chunk.shape[-2:]
    shape = chunk.shape[:-2] + (top + r + bottom, left + c + right)
    masked = isinstance(chunk, np.ma.MaskedArray) or any(isinstance(side, np.ma.MaskedArray) for side in frames)
    block = (np.ma.masked_array(np.empty(shape, chunk.dtype), mask=np.zeros(shape, bool)) if masked
             else np.empty(shape, chunk.dtype))
    row_span = {-1: slice(0, top), 0: slice(top, top + r), 1: slice(top + r, top + r + bottom)}
    column_span = {-1: slice(0, left), 0: slice(left, left + c), 1: slice(left + c, left + c + right)}
    block[..., row_span[0], column_span[0]] = chunk
    for (dr, dc), cells in lent.items():
        if cells is None:
            continue
        which = _NEIGHBOUR_PARTS[(dr, dc)][1]
        if which == "first":
            cells = cells[..., :columns]
        elif which == "last":
            cells = cells[..., cells.shape[-1] - columns:]
        block[..., row_span[dr], column_span[dc]] = cells
    del chunk, chunk_or_read  # one chunk less while the mean is computed
    # Only the chunk's own cells are computed, into an array of its shape
    # (the halo is computed by the neighbours' tiles).
    return _filter.focal_mean_part(block, window, nodata, valid_above,
                                   threads if threads is not None else _task_threads(), row_span[0],
                                   column_span[0], rounding=rounding)


def _written(tiles: List[np.ndarray]) -> None:
    """The end of a run that writes: every tile has written its cells."""


def _rerunnable(graph: Mapping[Hashable, Any], key: Hashable) -> Optional[Tuple[Any, List[Hashable]]]:
    """The task that makes a chunk and the keys it takes, where running it
    again is only reading: it takes nothing computed, only objects the graph
    holds as they are (an opened store, an array). None otherwise."""
    task = graph.get(key)
    if not istask(task):
        return None
    needs = sorted(get_dependencies(graph, task=task), key=str)
    if any(istask(graph[dependency]) for dependency in needs):
        return None
    return task, needs


def _merged(sizes: Tuple[int, ...], least: int) -> Tuple[int, ...]:
    """Chunk sizes along an axis with every chunk at least `least` cells
    (or the whole axis): neighbouring chunks joined, so that each joined
    chunk is a run of whole chunks of the caller's (the result is cut back
    by slicing, and a tile that writes covers whole chunks of its
    destination)."""
    joined: List[int] = []
    run = 0
    for size in sizes:
        run += size
        if run >= least:
            joined.append(run)
            run = 0
    if run:
        if joined:
            joined[-1] += run
        else:
            joined.append(run)
    return tuple(joined)


def _halo_graph(array: da.Array, half: int, window: Number, nodata: Optional[Number],
                valid_above: Optional[Number], threads: Optional[int], rounding: str,
                write: Optional[Tuple[Any, np.float32]] = None) -> Any:
    """The mean of `array` as a Dask array; or, with `write` (a Zarr array
    and the value its empty cells take), the Delayed of every tile writing
    its cells into it."""
    rows, columns = _rows_columns_halo(array.shape, half)
    # Every chunk must be at least a halo thick, so that a chunk's window
    # reaches no farther than its eight neighbours.
    chunks = list(array.chunks)
    chunks[-2] = _merged(chunks[-2], max(rows, 1))
    chunks[-1] = _merged(chunks[-1], max(columns, 1))
    asked = array.chunks
    if tuple(chunks) != asked:
        array = array.rechunk(tuple(chunks))
    token = tokenize(array, window, nodata, valid_above, threads, rounding, write)
    name, frame_name, side_name = (f"wavgrid-focal-mean-{token}", f"wavgrid-frame-{token}",
                                   f"wavgrid-frame-side-{token}")
    starts = [np.cumsum((0,) + sizes[:-1]) for sizes in array.chunks]
    keys = list(flatten(array.__dask_keys__()))
    source = dict(array.__dask_optimize__(array.__dask_graph__(), keys))
    layer: Dict[Hashable, Any] = {}
    last_row, last_column = array.numblocks[-2] - 1, array.numblocks[-1] - 1
    for index in np.ndindex(array.numblocks):
        key = (array.name, *index)
        i, j = index[-2:]
        # Each side of a frame is a key of its own, so that a side is let go
        # of as soon as the tiles that take it have run.
        for part in range(4):
            layer[(side_name, part, *index)] = (getitem, (frame_name, *index), part)
        frames = [(side_name, _NEIGHBOUR_PARTS[(dr, dc)][0], *index[:-2], i + dr, j + dc)
                  if 0 <= i + dr <= last_row and 0 <= j + dc <= last_column else None
                  for dr, dc in _NEIGHBOUR_PARTS]
        reading = _rerunnable(source, key)
        if reading is None:
            layer[(frame_name, *index)] = (_frame, key, rows, columns)
            tile: Tuple[Any, ...] = (_tile, key, [], frames, rows, columns, window, nodata, valid_above, threads,
                                     rounding)
        else:
            task, needs = reading
            layer.update((dependency, source[dependency]) for dependency in needs)
            layer[(frame_name, *index)] = (_frame, task, rows, columns)
            tile = (_tile, quote(_Read(task, needs)), needs, frames, rows, columns, window, nodata, valid_above,
                    threads, rounding)
        if write is not None:
            region = tuple(slice(int(first[k]), int(first[k]) + sizes[k])
                           for first, sizes, k in zip(starts, array.chunks, index))
            tile += (quote(_Write(write[0], region, write[1])),)
        layer[(name, *index)] = tile
    if write is not None:
        done = f"wavgrid-written-{token}"
        # Done row after row, each row after the one before, so that Dask
        # runs the tiles a row at a time, in order: the frames a row shares
        # with the next are then held for one row. Under one task that
        # waits for every tile, Dask's order scatters the tiles over the
        # grid, and frames wait far longer for their last tile.
        row_done: List[Any] = []
        for index in np.ndindex(array.numblocks[:-1]):
            tiles = row_done + [(name, *index, j) for j in range(array.numblocks[-1])]
            row_done = [(done, *index)]
            layer[row_done[0]] = (_written, tiles)
        layer[done] = (_written, row_done)
        return Delayed(done, HighLevelGraph.from_collections(done, layer, dependencies=[array]))
    meta = np.empty((0,) * array.ndim, dtype=np.float32)
    if isinstance(array._meta, np.ma.MaskedArray):
        meta = np.ma.masked_array(meta)
    graph = HighLevelGraph.from_collections(name, layer, dependencies=[array])
    mean = da.Array(graph, name, array.chunks, meta=meta)
    # Chunks merged for the halo are cut back (each a slice of one merged
    # chunk), so that the result is chunked as the caller's array: Zarr
    # takes only regular chunks.
    return mean if mean.chunks == asked else mean.rechunk(asked)


def _real_array(array: Any) -> da.Array:
    array = da.asarray(array)
    if array.dtype.kind not in "biuf":
        raise TypeError(f"array must hold real numbers, not dtype {array.dtype}")
    if array.ndim < 2:
        raise ValueError(f"array must have rows and columns (2-D), not {array.ndim}-D of shape {array.shape}")
    return array


def focal_mean(array: Any, window: Number, *, nodata: Optional[Number] = None,
               valid_above: Optional[Number] = None, threads: Optional[Number] = None,
               rounding: str = "sequential") -> da.Array:
    """The exact moving-window mean of a Dask array, lazily.

    ``window``, ``nodata``, ``valid_above`` and ``rounding`` ("sequential"
    or "once") mean what they mean in ``wavgrid.focal_mean``. The last two axes are rows and columns; an array
    with more axes (bands, times) has each 2-D slice filtered on its own.
    Returns a float32 Dask array of the same shape, chunked as ``array``
    (chunks thinner than ``window // 2`` are filtered merged with their
    neighbours, and the result cut back to them). An array whose chunks are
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
    rounding = _arrays.rounding_setting(rounding)
    _arrays.check_empty_rule(nodata, valid_above)
    task_threads = _arrays.threads_setting(threads) or None
    array = _real_array(array)
    if 0 in array.shape:
        return array.astype(np.float32)
    return _halo_graph(array, half, window, nodata, valid_above, task_threads, rounding)


def filter_store(src: Any, dst: Any, window: Number, *, nodata: Optional[Number] = None,
                 valid_above: Optional[Number] = None, chunks: Any = None, compressor: Any = "source",
                 overwrite: bool = False, threads: Optional[Number] = None, compute: bool = True,
                 as_numbers: bool = False, rounding: str = "sequential") -> Any:
    """Filters a stored grid into a Zarr array, chunk by chunk.

    Each task reads its chunk and its neighbours' frames straight from
    ``src`` and writes its chunk of the result into ``dst``, so a worker
    holds the chunks its running task holds and thin frames. The bits
    are those of ``focal_mean`` (and of ``wavgrid.focal_mean`` on the whole
    grid).

    src : a ``zarr.Array`` or the path of one, or the path of any raster
        GDAL reads (a GeoTIFF, a VRT, ``/vsis3/...``,
        ``NETCDF:"file.nc":var``). A Zarr group, or a file of several
        variables, is refused with the names of the arrays or variables
        it holds.
        A Zarr array's empty cells are those equal to ``nodata``, or not
        above ``valid_above``; NaN always. Without either, an array xarray
        wrote (one with ``_ARRAY_DIMENSIONS``) takes its fill value as the
        no-data value, as xarray reads it (``_FillValue``); other arrays'
        fill values mark no cell. Its CF attributes apply as xarray and
        netCDF readers apply them: ``_Unsigned`` (integers read with the
        other signedness), ``missing_value``, and ``valid_min``,
        ``valid_max`` or ``valid_range`` (cells outside are empty,
        compared with the stored numbers). A packed array (``scale_factor``,
        ``add_offset``) is filtered as stored, and the result keeps both,
        so that readers unpack the means. Axes before the last two (bands,
        times) are filtered plane by plane.
        A raster's cells and empty cells are read exactly as
        ``gridtool filter`` reads them (its mask: no-data value, mask band
        or alpha band; NaN), and an alpha band that masks the others is
        left out, as gridtool leaves it out. Its bands are read raw, as
        gridtool filters them: a scale and offset (one for all bands) are
        kept as ``scale_factor`` and ``add_offset``, with the bands' units.
    dst : the path of a new store, or an existing float32 ``zarr.Array``
        of the same shape whose chunks divide the tasks'. From a Zarr
        array, a new float32 array (chunked as the tasks, ``fill_value``
        the no-data value or NaN, with ``src``'s compressor unless
        ``compressor`` is given, and ``src``'s attributes but those that
        say which stored cells are empty). From a raster, a new Zarr group
        holding the array ``band_data`` (band, y, x) and its coordinates,
        which ``xarray.open_zarr`` (with rioxarray: the ``spatial_ref``
        coordinate's ``crs_wkt`` and ``GeoTransform``) and GDAL's Zarr
        driver (``ZARR:"dst":/band_data``) read with the source's CRS and
        transform. Empty cells are written as the no-data value (a
        raster's, when all its bands have the same one), else NaN.
        An existing ``zarr.Array`` takes the attributes (packing, units)
        but has no coordinates written beside it.
        ``dst`` may not be ``src``, lie inside it or hold it, however
        either is spelt; a store that exists is replaced only with
        ``overwrite=True``, and a folder of other files never.
    chunks : the tasks' chunk side, or (rows, columns), rounded up to whole
        chunks of a Zarr source (default: its own chunks) or blocks of a
        raster (default: about 2048). A compressed store decodes a whole
        chunk to read any of it, so each chunk is decoded twice (for its
        own task and for its neighbours' frames).
    compressor : the new Zarr array's compressor (None: uncompressed).
    overwrite : replace a Zarr array or group already at ``dst``.
    threads : as in ``focal_mean``.
    compute : False returns the writes as a Delayed, to compute later
        (``client.compute(...)``, ``distributed.progress``).
    as_numbers : filter a raster's categorical bands (a colour table, or a
        raster attribute table of classes) as plain numbers; without it
        they are refused, as ``gridtool filter`` refuses them without
        ``--as-numbers``. The result has no colour table or classes.
    rounding : "sequential" (default) or "once", as in ``focal_mean``
        (``gridtool filter --rounding``).

    >>> import numpy as np, zarr, wavgrid.dask, tempfile, os
    >>> folder = tempfile.mkdtemp()
    >>> zarr.save_array(os.path.join(folder, "in.zarr"), np.arange(16, dtype=np.float32).reshape(4, 4),
    ...                 chunks=(2, 2), fill_value=None)
    >>> wavgrid.dask.filter_store(os.path.join(folder, "in.zarr"), os.path.join(folder, "out.zarr"), 3)
    >>> zarr.open_array(os.path.join(folder, "out.zarr"))[0]
    array([2.5, 3. , 4. , 4.5], dtype=float32)
    """
    half = _arrays.half_width(window)
    rounding = _arrays.rounding_setting(rounding)
    _arrays.check_empty_rule(nodata, valid_above)
    task_threads = _arrays.threads_setting(threads) or None
    # Before anything is read or written: writing over the source (or its
    # folder) would lose cells still to be read.
    _store.refuse_overlap(src, dst)
    source = _store.open_source(src, nodata, valid_above, chunks, as_numbers)
    target = _store.destination(dst, source, compressor, overwrite)
    # Each tile writes its own cells (whole chunks of dst), so that no
    # result waits in a worker for a task that writes it.
    written = (dask.delayed(None) if 0 in source.array.shape else
               _halo_graph(source.array, half, window, None if valid_above is not None else source.nodata,
                           valid_above, task_threads, rounding, write=(target, source.fill)))
    return written.compute() if compute else written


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
