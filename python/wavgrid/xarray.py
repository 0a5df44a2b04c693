"""wavgrid's exact focal mean on xarray DataArrays and Datasets, keeping what
describes them: dims, coordinates, attributes, and the CRS and transform
rioxarray keeps. Importing this module also registers the accessors
``da.wavgrid.focal_mean(window)`` and ``ds.wavgrid.focal_mean(window)``.

    import rioxarray
    import wavgrid.xarray

    dem = rioxarray.open_rasterio("dem.tif", chunks=(1, 2048, 2048))
    wavgrid.xarray.focal_mean(dem, 31).rio.to_raster("dem-mean31.tif")

Rows and columns are dims found by name (see ``plane_dims``); every other
dim, such as ``band`` or ``time``, is filtered slice by slice.
"""

from __future__ import annotations

import math
from typing import Any, Dict, Hashable, Optional, Sequence, Tuple, TypeVar

import numpy as np
import xarray as xr

from . import _arrays, _cf, _filter
from ._arrays import Number

XarrayObject = TypeVar("XarrayObject", xr.DataArray, xr.Dataset)

# Encodings that describe the source's stored type, not the float32 means.
_STORED_TYPE_ENCODINGS = ("dtype", "scale_factor", "add_offset", "units_dtype", "rasterio_dtype", "_Unsigned",
                          "missing_value")

# Attributes that describe the source's values, which the means do not
# have: GDAL's band statistics (as rioxarray reads them from a GeoTIFF and
# rio.to_raster writes them back), CF's actual range, and the marks of
# stored empty cells the means no longer hold (their empty cells are NaN or
# the _FillValue). The valid range stays, in the units the means are held
# in: a mean of valid values lies within it.
_STATISTICS_PREFIX = "STATISTICS_"
_SOURCE_VALUE_ATTRS = ("actual_range", "missing_value", "_Unsigned")

# The names that say rows and columns without rioxarray: (rows, columns),
# compared in any letter case.
_NAME_PAIRS = (("y", "x"), ("lat", "lon"), ("latitude", "longitude"))


def source_nodata(da: xr.DataArray) -> Optional[float]:
    """The no-data value a DataArray's cells hold: rioxarray's
    ``rio.nodata`` where rioxarray is loaded, else a ``_FillValue``
    attribute; None when there is none or it is NaN (NaN marks empty cells
    anyway). A ``_FillValue`` in the encoding alone says how the empty
    cells were stored: xarray has made them NaN when it read them."""
    value = None
    if hasattr(da, "rio"):
        value = da.rio.nodata
    if value is None:
        value = da.attrs.get("_FillValue")
    if value is None:
        return None
    value = float(value)
    return None if math.isnan(value) else value


def _decoded(da: xr.DataArray) -> bool:
    """Whether xarray unpacked the cells as it read them (the packing is in
    the encoding, no longer in the attributes)."""
    return any(key in da.encoding for key in _cf.PACKING_ATTRS) and not any(
        key in da.attrs for key in _cf.PACKING_ATTRS)


def _stored_rule(da: xr.DataArray) -> _cf.StoredRule:
    """The CF attributes of a DataArray that mark cells beyond its no-data
    value: ``_Unsigned`` and ``missing_value`` where xarray has not applied
    them (an array opened with ``mask_and_scale=False``), and the valid
    range, which xarray never applies, in the units of the cells held (its
    packed numbers unpacked where xarray unpacked the cells)."""
    rule = _cf.stored_rule(da.attrs, da.dtype, use_fill=False)
    if not _decoded(da) or (rule.low is None and rule.high is None):
        return rule
    dtype = da.dtype if da.dtype.kind == "f" else np.dtype(np.float64)
    return rule._replace(low=None if rule.low is None else float(_cf.unpacked(rule.low, da.encoding, dtype)),
                         high=None if rule.high is None else float(_cf.unpacked(rule.high, da.encoding, dtype)))


def _result_range(attrs: Dict[Hashable, Any], rule: _cf.StoredRule, decoded: bool) -> None:
    """The valid range of the means, in the units they are held in: the
    source's where the means are of its cells as held, unpacked where
    xarray unpacked them."""
    if not decoded or (rule.low is None and rule.high is None):
        return
    for key in _cf.RANGE_ATTRS:
        attrs.pop(key, None)
    if rule.low is not None and rule.high is not None:
        attrs["valid_range"] = np.array([rule.low, rule.high], np.float32)
    elif rule.low is not None:
        attrs["valid_min"] = np.float32(rule.low)
    else:
        attrs["valid_max"] = np.float32(rule.high)


def plane_dims(obj: xr.DataArray | xr.Dataset,
               dims: Optional[Sequence[Hashable]] = None) -> Tuple[Hashable, Hashable]:
    """The dims that are rows and columns, in that order.

    ``dims=(rows, columns)`` when given; else rioxarray's ``rio.y_dim`` and
    ``rio.x_dim`` where rioxarray is loaded and knows them; else the dims
    named ``y`` and ``x``, ``lat`` and ``lon``, or ``latitude`` and
    ``longitude``, in any letter case; else a 2-D DataArray's own dims (rows
    first, as numpy takes them). Raises ValueError when that cannot tell:
    names of two such pairs, one half of a pair alone, or three or more
    other dims.
    """
    present = list(obj.dims)
    if dims is not None:
        if isinstance(dims, (str, bytes)) or not isinstance(dims, Sequence) or len(dims) != 2:
            raise ValueError(f"dims must name two dims, rows then columns, such as dims=('y', 'x'), "
                             f"not {dims!r}")
        row, column = dims
        missing = [d for d in (row, column) if d not in present]
        if missing:
            raise ValueError(f"dims={tuple(dims)!r}: {missing[0]!r} is not a dim of this object; its dims are "
                             f"{tuple(present)!r}")
        if row == column:
            raise ValueError(f"dims={tuple(dims)!r} names one dim twice: give the rows' dim and the columns'")
        return row, column
    known = _rioxarray_dims(obj)
    if known is not None:
        return known
    named = _dims_by_name(present)
    if named is not None:
        return named
    if isinstance(obj, xr.DataArray) and obj.ndim == 2:
        return obj.dims[0], obj.dims[1]
    raise ValueError(f"cannot tell which of the dims {tuple(present)!r} are rows and columns: name them, "
                     f"rows first, with dims=(rows, columns)")


def _rioxarray_dims(obj: xr.DataArray | xr.Dataset) -> Optional[Tuple[Hashable, Hashable]]:
    """rioxarray's spatial dims, or None where it is not loaded or does not
    know them."""
    if not hasattr(obj, "rio"):
        return None
    from rioxarray.exceptions import MissingSpatialDimensionError

    try:
        return obj.rio.y_dim, obj.rio.x_dim
    except MissingSpatialDimensionError:
        return None


def _dims_by_name(present: Sequence[Hashable]) -> Optional[Tuple[Hashable, Hashable]]:
    found: Dict[int, Dict[int, Hashable]] = {}
    for dim in present:
        if not isinstance(dim, str):
            continue
        for pair_index, pair in enumerate(_NAME_PAIRS):
            if dim.lower() in pair:
                half = pair.index(dim.lower())
                halves = found.setdefault(pair_index, {})
                if half in halves:
                    raise ValueError(f"the dims {tuple(present)!r} hold both {halves[half]!r} and {dim!r}: say "
                                     f"which are rows and columns with dims=(rows, columns)")
                halves[half] = dim
    if not found:
        return None
    if len(found) > 1:
        names = [name for halves in found.values() for name in halves.values()]
        raise ValueError(f"the dims {tuple(present)!r} name rows and columns in more than one way "
                         f"({', '.join(map(repr, names))}): say which with dims=(rows, columns)")
    ((pair_index, halves),) = found.items()
    if len(halves) == 1:
        ((half, dim),) = halves.items()
        other = _NAME_PAIRS[pair_index][1 - half]
        raise ValueError(f"the dims {tuple(present)!r} hold {dim!r} but no {other!r}: say which dims are rows "
                         f"and columns with dims=(rows, columns)")
    return halves[0], halves[1]


def focal_mean(obj: XarrayObject, window: Number, *, dims: Optional[Sequence[Hashable]] = None,
               nodata: Optional[Number] = None, valid_above: Optional[Number] = None,
               threads: Optional[Number] = None, rounding: str = "sequential") -> XarrayObject:
    """The exact moving-window mean of a DataArray, or of each data variable
    of a Dataset, over its rows and columns.

    Rows and columns are the dims ``dims=(rows, columns)`` names, in any
    position; without it, those ``plane_dims`` finds (rioxarray's ``y`` and
    ``x``, or dims named ``y``/``x``, ``lat``/``lon``,
    ``latitude``/``longitude``). Every other dim (``band``, ``time``) is
    filtered slice by slice. Whatever the order of the dims, each plane is
    filtered with rows as rows and columns as columns, and the result keeps
    the caller's order: bit for bit ``wavgrid.focal_mean`` of each plane.

    Empty cells are those equal to ``nodata``, else to the array's own
    no-data value (``rio.nodata`` or a ``_FillValue`` attribute), and NaN
    cells; or, with ``valid_above``, those not above it. The CF attributes
    xarray has not applied count too: ``_Unsigned`` and ``missing_value``
    (an array opened with ``mask_and_scale=False``), and ``valid_min``,
    ``valid_max`` or ``valid_range``, which xarray never applies (in packed
    units, unpacked where xarray unpacked the cells). Empty cells come back
    as the no-data value, and the result's ``_FillValue`` attribute says so
    to every writer and reader (``to_netcdf``, ``to_zarr``,
    ``rio.nodata``); without one they are NaN, and a ``_FillValue`` in the
    encoding says how ``to_netcdf`` and ``to_zarr`` store them. In-memory
    reductions such as ``.mean()`` never look at ``_FillValue``: mask those
    cells first (``mean.where(mean != mean.attrs["_FillValue"])``).

    The result is float32 with the input's dims, coordinates (the
    ``spatial_ref`` coordinate with the CRS and transform among them), name
    and attributes, but for those that describe the source's stored values
    (GDAL's ``STATISTICS_*``, ``actual_range``, ``missing_value``,
    ``_Unsigned``), and the encodings of its stored type (``dtype``,
    ``scale_factor``, ``add_offset``): the valid range is given in the units
    the means are held in. A Dask-backed input stays lazy and is computed
    chunk by chunk with halos (see ``wavgrid.dask``); a numpy-backed one is
    computed now. Dask and Zarr are imported only for Dask-backed input.

    A Dataset: every data variable that has both the row and column dims is
    filtered, each with its own no-data value unless ``nodata`` is given;
    the others are kept as they are.

    A multi-band raster whose bands have different no-data values must be
    opened with ``rioxarray.open_rasterio(path, masked=True)`` (empty cells
    become NaN, each band's own): opened without it, rioxarray keeps band
    1's no-data value only, and such an array is refused.

    ``threads``: the kernel's threads (for a Dask-backed input, in each
    task; see ``wavgrid.dask.focal_mean``). ``rounding``: "sequential"
    (default) or "once", as in ``wavgrid.focal_mean``.

    >>> import numpy as np, xarray as xr, wavgrid.xarray
    >>> heights = xr.DataArray(np.arange(6.0).reshape(3, 2), dims=("x", "y"), attrs={"units": "m"})
    >>> wavgrid.xarray.focal_mean(heights, 3)          # rows are y, wherever it stands
    <xarray.DataArray (x: 3, y: 2)>
    array([[1.5, 1.5],
           [2.5, 2.5],
           [3.5, 3.5]], dtype=float32)
    Dimensions without coordinates: x, y
    Attributes:
        units:    m
    """
    if not isinstance(obj, (xr.DataArray, xr.Dataset)):
        raise TypeError(f"focal_mean takes an xarray.DataArray or Dataset, not {type(obj).__name__}")
    _arrays.half_width(window)
    rounding = _arrays.rounding_setting(rounding)
    _arrays.check_empty_rule(nodata, valid_above)
    _arrays.threads_setting(threads)
    if isinstance(obj, xr.DataArray):
        if obj.ndim < 2:
            raise ValueError(f"a DataArray must have rows and columns (at least 2 dims), not dims {obj.dims}")
        return _filtered(obj, plane_dims(obj, dims), window, nodata, valid_above, threads, rounding)
    plane = plane_dims(obj, dims)
    names = [name for name, variable in obj.data_vars.items() if set(plane) <= set(variable.dims)]
    if not names:
        raise ValueError(f"no data variable of the Dataset has both dims {plane!r}: nothing to filter")
    result = obj.copy(deep=False)
    for name in names:
        if obj[name].dtype.kind not in "biuf":
            raise TypeError(f"data variable {name!r} has dims {plane!r} but holds {obj[name].dtype}, not real "
                            f"numbers: drop it, or select the variables to filter")
        result[name] = _filtered(obj[name], plane, window, nodata, valid_above, threads, rounding)
    return result


def _filtered(da: xr.DataArray, plane: Tuple[Hashable, Hashable], window: Number, nodata: Optional[Number],
              valid_above: Optional[Number], threads: Optional[Number], rounding: str) -> xr.DataArray:
    """focal_mean of one DataArray over the dims ``plane`` (rows, columns)."""
    given = nodata if nodata is not None else valid_above
    rule = _stored_rule(da)
    if given is None:
        nodata = source_nodata(da)
        _check_band_nodata(da, nodata)
        if nodata is not None and rule.view is not None:
            nodata = _cf.stored_rule({"_FillValue": nodata, "_Unsigned": da.attrs["_Unsigned"]}, da.dtype).equal[0]
    # The kernel takes rows and columns as the last two axes: the others go
    # first, and the result goes back to the caller's order.
    moved = da.transpose(*[d for d in da.dims if d not in plane], *plane)
    cells = moved.data
    dask_backed = hasattr(cells, "__dask_graph__")
    if rule.marks_cells or rule.view is not None:
        # The cells the CF attributes mark are made NaN (integers read as
        # _Unsigned says) before the kernel reads them.
        cells = (cells.map_blocks(rule.read, dtype=np.float32) if dask_backed
                 else rule.read(_arrays.real_array(np.asarray(cells), f"the values of {da.name!r}")))
    data: Any
    if dask_backed:
        from . import dask as wavgrid_dask

        data = wavgrid_dask.focal_mean(cells, window, nodata=nodata, valid_above=valid_above, threads=threads,
                                       rounding=rounding)
    else:
        values = _arrays.real_array(np.asarray(cells), f"the values of {da.name!r}")
        data = _filter.focal_mean_part(values, window, nodata, valid_above, threads, rounding=rounding)
    result = moved.copy(data=data).transpose(*da.dims)
    result.attrs = {key: value for key, value in result.attrs.items()
                    if not (str(key).startswith(_STATISTICS_PREFIX) or key in _SOURCE_VALUE_ATTRS)}
    _result_range(result.attrs, rule, _decoded(da))
    for key in _STORED_TYPE_ENCODINGS:
        result.encoding.pop(key, None)
    fill = _arrays.float32_scalar(given, "nodata") if given is not None else (
        None if nodata is None else np.float32(nodata))
    if fill is not None and not np.isnan(fill):
        # The empty cells hold this value, and say so where every writer
        # and reader looks (to_netcdf, to_zarr, rio.nodata): a value
        # carried from the source would mark other cells.
        result.encoding.pop("_FillValue", None)
        result.attrs["_FillValue"] = fill
    elif "_FillValue" in result.attrs:
        # The empty cells are NaN; a stored fill value says how to write them.
        result.encoding["_FillValue"] = result.attrs.pop("_FillValue")
    return result


def _check_band_nodata(da: xr.DataArray, nodata: Optional[float]) -> None:
    """Refuses bands read by rioxarray without ``masked=True`` from a raster
    whose bands have other no-data values than the one rioxarray kept (band
    1's): filtered with it, their own empty cells would count as values."""
    source = da.encoding.get("source")
    if not source or "rasterio_dtype" not in da.encoding or "dtype" in da.encoding:
        return  # not read by rioxarray, or read masked
    if "band" not in da.coords or da.coords["band"].dtype.kind not in "iu":
        return  # not telling which bands it holds
    bands = [int(b) for b in np.atleast_1d(da.coords["band"].values)]
    if bands == [1]:
        return
    import rasterio
    import rasterio.errors

    try:
        with rasterio.open(source) as raster:
            values = raster.nodatavals
    except (rasterio.errors.RasterioError, OSError):
        raise ValueError(f"cannot check the no-data values of the bands {bands} of {source} (it does not open "
                         f"now): open it with rioxarray.open_rasterio(path, masked=True), or give nodata=") from None
    kept = None if nodata is None else float(nodata)
    others = [f"band {b}: {values[b - 1]}" for b in bands
              if 0 < b <= len(values) and not _same_nodata(values[b - 1], kept)]
    if others:
        raise ValueError(f"the bands of {source} have different no-data values ({', '.join(others)}; rioxarray "
                         f"keeps {kept} only): open it with rioxarray.open_rasterio(path, masked=True), which "
                         f"makes each band's empty cells NaN, or filter each band with its own nodata=")


def _same_nodata(a: Optional[float], b: Optional[float]) -> bool:
    a = None if a is None or math.isnan(a) else a
    b = None if b is None or math.isnan(b) else b
    return a == b


class _Accessor:
    def __init__(self, obj: Any):
        self._obj = obj


@xr.register_dataarray_accessor("wavgrid")
class DataArrayAccessor(_Accessor):
    """wavgrid on a DataArray: ``da.wavgrid.focal_mean(window, *, dims,
    nodata, valid_above, threads, rounding)`` is ``wavgrid.xarray.focal_mean(da,
    window, ...)``.

    >>> import numpy as np, xarray as xr, wavgrid.xarray
    >>> band = xr.DataArray([[1, 2], [3, 255]], dims=("y", "x"), attrs={"_FillValue": 255})
    >>> band.wavgrid.focal_mean(3).values
    array([[  2.,   2.],
           [  2., 255.]], dtype=float32)
    """

    def focal_mean(self, window: Number, *, dims: Optional[Sequence[Hashable]] = None,
                   nodata: Optional[Number] = None, valid_above: Optional[Number] = None,
                   threads: Optional[Number] = None, rounding: str = "sequential") -> xr.DataArray:
        """``wavgrid.xarray.focal_mean`` of this DataArray."""
        return focal_mean(self._obj, window, dims=dims, nodata=nodata, valid_above=valid_above, threads=threads,
                          rounding=rounding)


@xr.register_dataset_accessor("wavgrid")
class DatasetAccessor(_Accessor):
    """wavgrid on a Dataset: ``ds.wavgrid.focal_mean(window, *, dims,
    nodata, valid_above, threads, rounding)`` is ``wavgrid.xarray.focal_mean(ds,
    window, ...)``: every data variable with the row and column dims
    filtered, each with its own no-data value, the others kept.

    >>> import numpy as np, xarray as xr, wavgrid.xarray
    >>> ds = xr.Dataset({"height": (("y", "x"), [[1.0, 2.0], [3.0, np.nan]]), "zone": ("y", [7, 8])})
    >>> ds.wavgrid.focal_mean(3)
    <xarray.Dataset>
    Dimensions:  (y: 2, x: 2)
    Dimensions without coordinates: y, x
    Data variables:
        height   (y, x) float32 2.0 2.0 2.0 nan
        zone     (y) int64 7 8
    """

    def focal_mean(self, window: Number, *, dims: Optional[Sequence[Hashable]] = None,
                   nodata: Optional[Number] = None, valid_above: Optional[Number] = None,
                   threads: Optional[Number] = None, rounding: str = "sequential") -> xr.Dataset:
        """``wavgrid.xarray.focal_mean`` of this Dataset."""
        return focal_mean(self._obj, window, dims=dims, nodata=nodata, valid_above=valid_above, threads=threads,
                          rounding=rounding)
