"""Stores filter_store reads and writes: Zarr arrays, and rasters GDAL
reads, as Dask arrays whose chunk tasks only read (so that the filter's
tasks read each chunk themselves), and the Zarr array the result goes to.

A raster's cells, its missing cells and which of its bands hold data are
read by the compiled module with the rules gridtool filter reads them with
(src/raster/); a Zarr array's missing cells follow its CF attributes
(_cf.py)."""

from __future__ import annotations

import os
import uuid
from typing import Any, Callable, Dict, List, NamedTuple, Optional, Tuple, Union

import dask.array as da
import numpy as np
from dask.highlevelgraph import HighLevelGraph

from . import _arrays, _cf, _core, _places
from ._arrays import Number

# A raster's task chunks are about this many cells a side (whole blocks).
RASTER_CHUNK = 2048

# The name of the array a raster's result is written as, in the Zarr group
# at dst (the name xarray's rasterio engine gives a raster's bands).
RASTER_ARRAY = "band_data"

# The coordinate that holds the CRS and the transform, as rioxarray names it.
GRID_MAPPING = "spatial_ref"

# Attributes of a source that describe its stored values, not the means.
_SOURCE_VALUE_ATTRS = _cf.MASKING_ATTRS + ("actual_range",)
_STATISTICS_PREFIX = "STATISTICS_"


class Georeference(NamedTuple):
    """Where a raster's cells lie, for the coordinates written beside its result."""

    wkt: str
    transform: Optional[Tuple[float, ...]]  # GDAL's six numbers
    bands: List[int]                        # the source's band numbers of the result's bands


class Source(NamedTuple):
    """A store as a Dask array, with the value its empty cells are written as
    and what the destination takes from it."""

    array: da.Array
    nodata: Optional[Number]     # the cells equal to it are empty (None: only NaN, or the mask)
    fill: np.float32             # empty cells of the result
    compressor: Any              # the destination's compressor unless one is given
    dims: Optional[list]         # xarray's names of the dims, if the source has them
    attrs: Dict[str, Any]        # attributes the result takes (scale, offset, units, ...)
    georeference: Optional[Georeference]  # a raster's; None for a Zarr array


def _zarr() -> Any:
    import zarr

    return zarr


def _zarr_kind(src: Any) -> Optional[str]:
    """"array" or "group" where `src` is a Zarr array or group (or the path
    of one), else None."""
    zarr = _zarr()
    if isinstance(src, zarr.Array):
        return "array"
    if isinstance(src, zarr.hierarchy.Group):
        return "group"
    if not isinstance(src, (str, os.PathLike)):
        return None
    path = os.fspath(src)
    if "://" not in path and not os.path.isdir(path):  # a file, or a GDAL name such as /vsis3/...
        return None
    try:
        store = zarr.storage.normalize_store_arg(path, mode="r")
        if zarr.storage.contains_array(store):
            return "array"
        return "group" if zarr.storage.contains_group(store) else None
    except (OSError, ValueError, ImportError):
        return None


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


def _reading_array(name: str, read: Callable[..., np.ndarray], arguments: Tuple[Any, ...],
                   shape: Tuple[int, ...], steps: Tuple[int, ...]) -> da.Array:
    """A float32 Dask array whose chunk (`steps` a side) at `region` is
    read(*arguments, region), a task that takes nothing computed."""
    bounds = [[(start, min(start + step, size)) for start in range(0, size, step)]
              for size, step in zip(shape, steps)]
    layer = {(name, *index): (read, *arguments, tuple(slice(*bounds[axis][i]) for axis, i in enumerate(index)))
             for index in np.ndindex(*(len(b) for b in bounds))}
    sizes = tuple(tuple(end - start for start, end in b) for b in bounds)
    return da.Array(HighLevelGraph.from_collections(name, layer, dependencies=[]), name, sizes,
                    meta=np.empty((0,) * len(shape), np.float32))


def _read_zarr_cells(array: Any, rule: _cf.StoredRule, region: Tuple[slice, ...]) -> np.ndarray:
    return rule.read(array[region])


def _result_attrs(attrs: Dict[str, Any]) -> Dict[str, Any]:
    return {key: value for key, value in attrs.items()
            if key not in _SOURCE_VALUE_ATTRS and not str(key).startswith(_STATISTICS_PREFIX)}


def open_zarr_source(src: Any, nodata: Optional[Number], valid_above: Optional[Number],
                     chunks: Optional[Union[int, Tuple[int, int]]]) -> Source:
    zarr = _zarr()
    array = src if isinstance(src, zarr.Array) else zarr.open_array(os.fspath(src), mode="r")
    if array.ndim < 2 or array.dtype.kind not in "biuf":
        raise ValueError(f"the Zarr array must hold real numbers in rows and columns, not {array.ndim}-D "
                         f"{array.dtype}")
    attrs = dict(array.attrs)
    # In an array xarray wrote (it names the dims), the fill value is the
    # no-data value (xarray reads it as _FillValue). Elsewhere it only says
    # what chunks never written hold (0 unless set), and marks no cell.
    written_by_xarray = "_ARRAY_DIMENSIONS" in attrs
    stored_fill = array.fill_value if written_by_xarray else None
    use_fill = nodata is None and valid_above is None
    rule = _cf.stored_rule(attrs, array.dtype, stored_fill, use_fill)
    rows, columns = _task_chunks(chunks, array.chunks[-2:], array.chunks[-2:])
    steps = (*array.chunks[:-2], rows, columns)
    plain = rule.view is None and rule.low is None and rule.high is None and "missing_value" not in attrs
    if plain:
        # Only a fill value, or nothing: the kernel compares the stored
        # cells with it, in their own dtype.
        if use_fill and rule.equal:
            nodata = rule.equal[0]
        lazy = da.from_zarr(array, chunks=steps)
    else:
        lazy = _reading_array(f"read-zarr-{uuid.uuid4().hex}", _read_zarr_cells, (array, rule), array.shape, steps)
    given = nodata if nodata is not None else valid_above
    if given is None and use_fill and rule.equal:
        given = rule.equal[0]
    fill = np.float32(np.nan) if given is None else _arrays.float32_scalar(given, "nodata")
    return Source(lazy, nodata, fill, array.compressor, attrs.get("_ARRAY_DIMENSIONS"), _result_attrs(attrs), None)


def _read_raster_cells(path: str, band: int, region: Tuple[slice, ...]) -> np.ndarray:
    """A window of one band (1 x rows x columns), every missing cell NaN, as
    gridtool filter reads it."""
    rows, columns = region[1], region[2]
    cells, error = _core.read_raster_cells(path, band, rows.start, rows.stop - rows.start, columns.start,
                                           columns.stop - columns.start)
    if cells is None:
        raise OSError(f"cannot read band {band} of {path}: {error}")
    return cells[None]


def _several(path: str, subdatasets: List[Tuple[str, str]]) -> str:
    names = "\n".join(f"  {name}" + (f"  ({description})" if description else "")
                      for name, description in subdatasets)
    what = "variables" if path.lower().endswith((".nc", ".nc4", ".cdf", ".netcdf")) else "subdatasets"
    return (f"{path} holds several {what} and no bands of its own: give one of them as src, by the name "
            f"GDAL gives it:\n{names}")


def open_raster_source(src: Any, chunks: Optional[Union[int, Tuple[int, int]]], as_numbers: bool) -> Source:
    path = os.fspath(src)
    (error, columns, rows, bands, alpha, types, nodata_values, scales, offsets, units, block, wkt, transform,
     subdatasets, categorical) = _core.describe_raster(path)
    if error:
        raise ValueError(f"{path} is neither a Zarr array nor a raster GDAL reads: {error}")
    if not bands:
        if subdatasets:
            raise ValueError(_several(path, subdatasets))
        if alpha:
            raise ValueError(f"band {alpha} of {path} is its alpha band, which marks the other bands' missing "
                             f"cells rather than holding data")
        raise ValueError(f"{path} has no raster bands")
    for band, kind, classes in zip(bands, types, categorical):
        if kind.startswith("C"):
            raise ValueError(f"band {band} of {path} holds {kind} cells, not real numbers")
        if classes and not as_numbers:
            raise ValueError(f"band {band} of {path} is categorical: {classes}, and a mean of class codes is no "
                             f"class (the mean of classes 2 and 4 is 3, a class neither cell holds); pass "
                             f"as_numbers=True to filter its values as plain numbers anyway")
    packing = {(1.0 if s is None else s, 0.0 if o is None else o) for s, o in zip(scales, offsets)}
    if len(packing) > 1:
        listed = ", ".join(f"band {b}: scale {s}, offset {o}" for b, s, o in zip(bands, scales, offsets))
        raise ValueError(f"the bands of {path} have different scales or offsets ({listed}), and one Zarr array "
                         f"holds one of each: take a band at a time out first (gdal_translate -b N)")
    ((scale, offset),) = packing
    attrs: Dict[str, Any] = {}
    if scale != 1.0:
        attrs["scale_factor"] = scale
    if offset != 0.0:
        attrs["add_offset"] = offset
    if len(set(units)) == 1 and units[0]:
        attrs["units"] = units[0]
    shape = (len(bands), rows, columns)
    steps = (1, *_task_chunks(chunks, (block[1], block[0]), (RASTER_CHUNK, RASTER_CHUNK)))
    bounds = [[(start, min(start + step, size)) for start in range(0, size, step)]
              for size, step in zip(shape[1:], steps[1:])]
    name = f"read-raster-{uuid.uuid4().hex}"
    layer = {(name, i, r, c): (_read_raster_cells, path, band, (slice(i, i + 1), slice(*row), slice(*column)))
             for i, band in enumerate(bands) for r, row in enumerate(bounds[0]) for c, column in enumerate(bounds[1])}
    sizes = ((1,) * len(bands), *(tuple(end - start for start, end in b) for b in bounds))
    lazy = da.Array(HighLevelGraph.from_collections(name, layer, dependencies=[]), name, sizes,
                    meta=np.empty((0, 0, 0), np.float32))
    # The empty cells are NaN; they are written as the bands' no-data
    # value where they all have the same one that float32 holds, else NaN.
    (value,) = set(nodata_values) if len(set(nodata_values)) == 1 else (None,)
    fill = np.float32(np.nan)
    if value is not None:
        with np.errstate(over="ignore"):
            fill = np.float32(value) if np.isfinite(np.float32(value)) or not np.isfinite(value) else fill
    zarr = _zarr()
    return Source(lazy, None, fill, zarr.storage.default_compressor, ["band", "y", "x"], attrs,
                  Georeference(wkt, None if transform is None else tuple(transform), list(bands)))


def open_source(src: Any, nodata: Optional[Number], valid_above: Optional[Number],
                chunks: Optional[Union[int, Tuple[int, int]]], as_numbers: bool = False) -> Source:
    kind = _zarr_kind(src)
    if kind == "array":
        return open_zarr_source(src, nodata, valid_above, chunks)
    if kind == "group":
        raise ValueError(_group_message(src))
    if not isinstance(src, (str, os.PathLike)):
        raise TypeError(f"src must be a zarr.Array, or the path of one or of a raster GDAL reads, not "
                        f"{type(src).__name__} (for a Dask array, use wavgrid.dask.focal_mean)")
    if nodata is not None or valid_above is not None:
        raise ValueError("a raster's empty cells are those GDAL's mask marks (its no-data value, mask or alpha "
                         "band): nodata and valid_above are for Zarr arrays")
    return open_raster_source(src, chunks, as_numbers)


def _group_message(src: Any) -> str:
    zarr = _zarr()
    group = src if isinstance(src, zarr.hierarchy.Group) else zarr.open_group(os.fspath(src), mode="r")
    named = src if not isinstance(src, zarr.hierarchy.Group) else f"the Zarr group {group.name!r}"
    arrays: List[str] = []
    group.visititems(lambda name, item: arrays.append(name) if isinstance(item, zarr.Array) and item.ndim >= 2
                     else None)
    if not arrays:
        return f"{named} is a Zarr group that holds no array of rows and columns"
    listed = ", ".join(arrays)
    example = (os.path.join(os.fspath(src), arrays[0]) if isinstance(src, (str, os.PathLike))
               else f"group[{arrays[0]!r}]")
    return (f"{named} is a Zarr group, not an array: give one of its arrays ({listed}) as src, "
            f"such as {example}")


def refuse_overlap(src: Any, dst: Any) -> None:
    """Refuses a dst that is src, or lies inside it, or holds it: writing
    the result would change the cells still to be read, or replace them
    before they are read."""
    relation = _places.overlap(src, dst)
    if relation is None:
        return
    how = {"the same store": "are the same store",
           "inside": "overlap: dst lies inside src",
           "holds": "overlap: src lies inside dst, which writing the result would replace"}[relation]
    raise ValueError(f"src {_named(src)} and dst {_named(dst)} {how}; the result must go to a new store "
                     f"apart from its source: give dst another path")


def _named(obj: Any) -> str:
    zarr = _zarr()
    if isinstance(obj, zarr.Array):
        folder = getattr(obj.store, "path", None)
        where = f" in {folder}" if isinstance(folder, str) else ""
        return f"(the zarr.Array {obj.path or '/'!r}{where})"
    return repr(os.fspath(obj)) if isinstance(obj, (str, os.PathLike)) else repr(obj)


def _existing(path: str) -> Optional[str]:
    """What lies at path already, in words; None when nothing does (or an empty folder)."""
    zarr = _zarr()
    if "://" in path:
        store = zarr.storage.normalize_store_arg(path, mode="r")
        if zarr.storage.contains_array(store):
            return "a Zarr array"
        return "a Zarr group" if zarr.storage.contains_group(store) else None
    if not os.path.lexists(path):
        return None
    if not os.path.isdir(path):
        return "a file"
    if os.path.exists(os.path.join(path, ".zarray")):
        return "a Zarr array"
    if os.path.exists(os.path.join(path, ".zgroup")):
        return "a Zarr group"
    return "a folder of other files" if os.listdir(path) else None


def _georeferenced_group(path: str, source: Source, chunks: Tuple[int, ...], compressor: Any) -> Any:
    """A new Zarr group at path holding the raster's result, as xarray and
    rioxarray (spatial_ref, y, x, band) and GDAL's Zarr driver (_CRS, and
    the y and x arrays as regular coordinates) read a raster's georeference."""
    zarr = _zarr()
    georeference = source.georeference
    assert georeference is not None
    group = zarr.open_group(path, mode="w")
    bands, rows, columns = source.array.shape
    target = group.create_dataset(RASTER_ARRAY, shape=source.array.shape, dtype=np.float32, chunks=chunks,
                                  fill_value=source.fill, compressor=compressor)
    attrs: Dict[str, Any] = {"_ARRAY_DIMENSIONS": ["band", "y", "x"], **source.attrs}
    # Coordinates have no fill value: xarray would read one as _FillValue,
    # and make the band numbers floats.
    band = group.create_dataset("band", data=np.asarray(georeference.bands, np.int64), compressor=None,
                                fill_value=None)
    band.attrs["_ARRAY_DIMENSIONS"] = ["band"]
    t = georeference.transform
    if georeference.wkt or t is not None:
        mapping = group.create_dataset(GRID_MAPPING, shape=(), dtype=np.int64, fill_value=None, compressor=None)
        mapping[...] = 0
        mapping_attrs: Dict[str, Any] = {"_ARRAY_DIMENSIONS": []}
        if georeference.wkt:
            mapping_attrs.update(crs_wkt=georeference.wkt, spatial_ref=georeference.wkt)
            attrs["_CRS"] = {"wkt": georeference.wkt}  # GDAL's Zarr driver reads the CRS here
        if t is not None:
            mapping_attrs["GeoTransform"] = " ".join(repr(float(v)) for v in t)
        mapping.attrs.update(mapping_attrs)
        attrs.update(grid_mapping=GRID_MAPPING, coordinates=GRID_MAPPING)
    if t is not None and t[2] == 0.0 and t[4] == 0.0:
        # The cells' centres; a rotated grid has none along one axis, and
        # keeps its transform in spatial_ref alone.
        for name, count, start, step in (("y", rows, t[3], t[5]), ("x", columns, t[0], t[1])):
            axis = group.create_dataset(name, data=start + (np.arange(count) + 0.5) * step, compressor=None,
                                        fill_value=None)
            axis.attrs["_ARRAY_DIMENSIONS"] = [name]
    target.attrs.update(attrs)
    zarr.consolidate_metadata(group.store)
    return target


def destination(dst: Any, source: Source, compressor: Any, overwrite: bool) -> Any:
    """The Zarr array the result goes to: `dst` itself, or a new float32
    array at the path `dst` (in a Zarr group with the raster's coordinates,
    for a raster), chunked as the tasks are."""
    zarr = _zarr()
    shape = source.array.shape
    task_chunks = tuple(c[0] for c in source.array.chunks)
    if isinstance(dst, zarr.Array):
        target = dst
        if target.shape != shape or target.dtype != np.float32:
            raise ValueError(f"dst must be a float32 array of shape {shape}, not {target.dtype} {target.shape}")
        if target.read_only:
            raise ValueError("dst is read-only")
        # What the means are (packing, units) goes with them.
        target.attrs.update(source.attrs)
    elif isinstance(dst, (str, os.PathLike)):
        path = os.fspath(dst)
        found = _existing(path)
        if found == "a file" or found == "a folder of other files":
            raise FileExistsError(f"dst {path!r} is {found}, not a Zarr store: filter_store replaces only a Zarr "
                                  f"array or group (with overwrite=True); give another path")
        if found is not None and not overwrite:
            raise FileExistsError(f"dst {path!r} already holds {found}: pass overwrite=True to replace it, or "
                                  f"give another path")
        chosen = source.compressor if compressor == "source" else compressor
        if source.georeference is not None:
            target = _georeferenced_group(path, source, task_chunks, chosen)
        else:
            target = zarr.open_array(path, mode="w", shape=shape, dtype=np.float32, chunks=task_chunks,
                                     fill_value=source.fill, compressor=chosen)
            attrs = dict(source.attrs)
            if source.dims is not None and len(source.dims) == len(shape):
                attrs["_ARRAY_DIMENSIONS"] = source.dims
            target.attrs.update(attrs)
    else:
        raise TypeError(f"dst must be a zarr.Array or a path, not {type(dst).__name__}")
    # Each task writes whole chunks of dst, so no two tasks write one chunk.
    for axis, (sizes, step) in enumerate(zip(source.array.chunks, target.chunks)):
        if any(size % step for size in sizes[:-1]):
            raise ValueError(f"the tasks' chunks ({sizes[0]} along axis {axis}) must be whole multiples of "
                             f"dst's chunks ({step}): give chunks= as a multiple of {step}")
    return target
