"""Stores filter_store reads and writes: Zarr arrays, and rasters GDAL
reads, as Dask arrays whose chunk tasks only read (so that the filter's
tasks read each chunk themselves), and the Zarr array the result goes to."""

from __future__ import annotations

import os
from typing import Any, NamedTuple, Optional, Tuple, Union

import dask.array as da
import numpy as np
import zarr
from dask.base import tokenize
from dask.highlevelgraph import HighLevelGraph

from . import _arrays
from ._arrays import Number

# A raster's task chunks are about this many cells a side (whole blocks).
RASTER_CHUNK = 2048

# Attributes of a Zarr array that change what its stored numbers mean.
_SCALING_ATTRS = ("scale_factor", "add_offset")


class Source(NamedTuple):
    """A store as a Dask array, with the value its empty cells are written as
    and what the destination takes from it."""

    array: da.Array
    nodata: Optional[Number]     # the cells equal to it are empty (None: only NaN, or the mask)
    fill: np.float32             # empty cells of the result
    compressor: Any              # the destination's compressor unless one is given
    dims: Optional[list]         # xarray's names of the dims, if the source has them


def _is_zarr_array(src: Any) -> bool:
    if isinstance(src, zarr.Array):
        return True
    if not isinstance(src, (str, os.PathLike)):
        return False
    path = os.fspath(src)
    if "://" not in path and not os.path.isdir(path):  # a file, or a GDAL name such as /vsis3/...
        return False
    try:
        return zarr.storage.contains_array(zarr.storage.normalize_store_arg(path, mode="r"))
    except (OSError, ValueError, ImportError):
        return False


def _task_chunks(chunks: Optional[Union[int, Tuple[int, int]]], unit: Tuple[int, int],
                 default: Tuple[int, int]) -> Tuple[int, int]:
    """Task chunks of rows and columns: `chunks` (or `default`) rounded up to
    whole multiples of `unit`, the store's own chunks."""
    wanted: Tuple[Any, ...] = (default if chunks is None else (chunks, chunks) if np.ndim(chunks) == 0
                               else tuple(chunks))  # type: ignore[arg-type]
    if len(wanted) != 2:
        raise ValueError(f"chunks must be one side or (rows, columns), not {chunks!r}")
    sides = [_arrays.whole_number(side, "chunks") for side in wanted]
    if min(sides) < 1:
        raise ValueError(f"chunks must be at least 1 cell a side, not {chunks!r}")
    return tuple(-(-side // step) * step for side, step in zip(sides, unit))  # type: ignore[return-value]


def open_zarr_source(src: Any, nodata: Optional[Number], valid_above: Optional[Number],
                     chunks: Optional[Union[int, Tuple[int, int]]]) -> Source:
    array = src if isinstance(src, zarr.Array) else zarr.open_array(os.fspath(src), mode="r")
    if array.ndim < 2 or array.dtype.kind not in "biuf":
        raise ValueError(f"the Zarr array must hold real numbers in rows and columns, not {array.ndim}-D "
                         f"{array.dtype}")
    scaled = [key for key in _SCALING_ATTRS if key in array.attrs]
    if scaled:
        raise ValueError(f"the Zarr array's numbers are scaled ({', '.join(scaled)}): open it with "
                         f"xarray.open_zarr and filter it with wavgrid.xarray.focal_mean")
    # In an array xarray wrote (it names the dims), the fill value is the
    # no-data value (xarray reads it as _FillValue). Elsewhere it only says
    # what chunks never written hold (0 unless set), and marks no cell.
    stored_fill = array.fill_value
    written_by_xarray = "_ARRAY_DIMENSIONS" in array.attrs
    if (nodata is None and valid_above is None and written_by_xarray and stored_fill is not None
            and not np.isnan(stored_fill)):
        nodata = stored_fill
    given = nodata if nodata is not None else valid_above
    fill = np.float32(np.nan) if given is None else _arrays.float32_scalar(given, "nodata")
    rows, columns = _task_chunks(chunks, array.chunks[-2:], array.chunks[-2:])
    lazy = da.from_zarr(array, chunks=(*array.chunks[:-2], rows, columns))
    return Source(lazy, nodata, fill, array.compressor, array.attrs.get("_ARRAY_DIMENSIONS"))


def _read_raster(path: str, band: int, rows: Tuple[int, int], columns: Tuple[int, int],
                 dtype: np.dtype) -> np.ma.MaskedArray:
    """A window of one band (1 x rows x columns), its empty cells masked as GDAL's mask band
    says (no-data value, mask band or alpha)."""
    raster = _gdal_open(path)
    source = raster.GetRasterBand(band)
    size = (columns[0], rows[0], columns[1] - columns[0], rows[1] - rows[0])
    cells, valid = _gdal_call(source.ReadAsArray, *size), _gdal_call(source.GetMaskBand().ReadAsArray, *size)
    if cells is None or valid is None:
        raise OSError(f"cannot read band {band} of {path}")
    return np.ma.masked_array(cells.astype(dtype, copy=False)[None], mask=(valid == 0)[None])


def _gdal_call(function: Any, *arguments: Any) -> Any:
    """function(*arguments) with GDAL's messages kept from the terminal; a
    failure raises OSError with GDAL's message (whatever the caller chose
    with gdal.UseExceptions)."""
    from osgeo import gdal

    gdal.ErrorReset()
    gdal.PushErrorHandler("CPLQuietErrorHandler")
    try:
        result = function(*arguments)
    except RuntimeError as error:
        raise OSError(str(error)) from None
    finally:
        gdal.PopErrorHandler()
    if result is None and gdal.GetLastErrorMsg():
        raise OSError(gdal.GetLastErrorMsg())
    return result


def _gdal_open(path: str) -> Any:
    from osgeo import gdal

    raster = _gdal_call(gdal.Open, path)
    if raster is None:
        raise OSError(f"GDAL cannot open {path}")
    return raster


def open_raster_source(src: Any, chunks: Optional[Union[int, Tuple[int, int]]]) -> Source:
    try:
        from osgeo import gdal, gdal_array
    except ImportError as error:
        raise ImportError("reading rasters needs GDAL's Python bindings (Debian: python3-gdal)") from error
    path = os.fspath(src)
    try:
        raster = _gdal_open(path)
    except OSError as error:
        raise ValueError(f"{path} is neither a Zarr array nor a raster GDAL reads: {error}") from None
    if raster.RasterCount == 0:
        raise ValueError(f"{path} has no raster bands")
    bands = [raster.GetRasterBand(k + 1) for k in range(raster.RasterCount)]
    codes = [gdal_array.GDALTypeCodeToNumericTypeCode(b.DataType) for b in bands]
    if any(code is None or np.dtype(code).kind not in "biuf" for code in codes):
        raise ValueError(f"{path} holds {gdal.GetDataTypeName(bands[0].DataType)} cells, not real numbers")
    dtype = np.result_type(*codes)
    block = bands[0].GetBlockSize()
    nodata_values = {b.GetNoDataValue() for b in bands}
    shape = (raster.RasterCount, raster.RasterYSize, raster.RasterXSize)
    rows, columns = _task_chunks(chunks, (block[1], block[0]), (RASTER_CHUNK, RASTER_CHUNK))
    name = f"read-raster-{tokenize(path, os.path.getmtime(path) if os.path.exists(path) else 0, rows, columns)}"
    bounds = [[(start, min(start + step, size)) for start in range(0, size, step)]
              for size, step in ((shape[1], rows), (shape[2], columns))]
    layer = {(name, b, i, j): (_read_raster, path, b + 1, row_span, column_span, dtype)
             for b in range(shape[0]) for i, row_span in enumerate(bounds[0])
             for j, column_span in enumerate(bounds[1])}
    sizes = ((1,) * shape[0], tuple(e - s for s, e in bounds[0]), tuple(e - s for s, e in bounds[1]))
    meta: np.ma.MaskedArray = np.ma.masked_array(np.empty((0, 0, 0), dtype))
    lazy = da.Array(HighLevelGraph.from_collections(name, layer, dependencies=[]), name, sizes, meta=meta)
    # The empty cells are masked; they are written as the bands' no-data
    # value where they all have the same one that float32 holds, else NaN.
    (value,) = nodata_values if len(nodata_values) == 1 else (None,)
    fill = np.float32(np.nan)
    if value is not None:
        with np.errstate(over="ignore"):
            fill = np.float32(value) if np.isfinite(np.float32(value)) or not np.isfinite(value) else fill
    return Source(lazy, None, fill, zarr.storage.default_compressor, ["band", "y", "x"])


def open_source(src: Any, nodata: Optional[Number], valid_above: Optional[Number],
                chunks: Optional[Union[int, Tuple[int, int]]]) -> Source:
    if _is_zarr_array(src):
        return open_zarr_source(src, nodata, valid_above, chunks)
    if not isinstance(src, (str, os.PathLike)):
        raise TypeError(f"src must be a zarr.Array, or the path of one or of a raster GDAL reads, not "
                        f"{type(src).__name__} (for a Dask array, use wavgrid.dask.focal_mean)")
    if nodata is not None or valid_above is not None:
        raise ValueError("a raster's empty cells are those GDAL's mask marks (its no-data value, mask or alpha "
                         "band): nodata and valid_above are for Zarr arrays")
    return open_raster_source(src, chunks)


def destination(dst: Any, source: Source, compressor: Any, overwrite: bool) -> zarr.Array:
    """The Zarr array the result goes to: `dst` itself, or a new float32
    array at the path `dst`, chunked as the tasks are."""
    shape = source.array.shape
    task_chunks = tuple(c[0] for c in source.array.chunks)
    if isinstance(dst, zarr.Array):
        target = dst
        if target.shape != shape or target.dtype != np.float32:
            raise ValueError(f"dst must be a float32 array of shape {shape}, not {target.dtype} {target.shape}")
        if target.read_only:
            raise ValueError("dst is read-only")
    elif isinstance(dst, (str, os.PathLike)):
        target = zarr.open_array(os.fspath(dst), mode="w" if overwrite else "w-", shape=shape, dtype=np.float32,
                                 chunks=task_chunks, fill_value=source.fill,
                                 compressor=source.compressor if compressor == "source" else compressor)
        if source.dims is not None and len(source.dims) == len(shape):
            target.attrs["_ARRAY_DIMENSIONS"] = source.dims
    else:
        raise TypeError(f"dst must be a zarr.Array or a path, not {type(dst).__name__}")
    # Each task writes whole chunks of dst, so no two tasks write one chunk.
    for axis, (sizes, step) in enumerate(zip(source.array.chunks, target.chunks)):
        if any(size % step for size in sizes[:-1]):
            raise ValueError(f"the tasks' chunks ({sizes[0]} along axis {axis}) must be whole multiples of "
                             f"dst's chunks ({step}): give chunks= as a multiple of {step}")
    return target
