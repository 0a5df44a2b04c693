"""wavgrid's exact focal mean on xarray DataArrays, keeping what describes
them: dims, coordinates, attributes, and the CRS and transform rioxarray
keeps. Importing this module also registers the accessor
``da.wavgrid.focal_mean(window)``.

    import rioxarray
    import wavgrid.xarray

    dem = rioxarray.open_rasterio("dem.tif", chunks=(1, 2048, 2048))
    wavgrid.xarray.focal_mean(dem, 31).rio.to_raster("dem-mean31.tif")
"""

from __future__ import annotations

import math
from typing import Optional

import dask
import numpy as np
import xarray as xr

from . import _filter
from . import dask as wavgrid_dask

# Encodings that describe the source's stored type, not the float32 means.
_STORED_TYPE_ENCODINGS = ("dtype", "scale_factor", "add_offset", "units_dtype")


def source_nodata(da: xr.DataArray) -> Optional[float]:
    """The no-data value a DataArray carries: rioxarray's ``rio.nodata``
    where rioxarray is loaded, else a ``_FillValue`` attribute or encoding;
    None when there is none or it is NaN (NaN marks empty cells anyway)."""
    value = None
    if hasattr(da, "rio"):
        value = da.rio.nodata
    if value is None:
        value = da.attrs.get("_FillValue", da.encoding.get("_FillValue"))
    if value is None:
        return None
    value = float(value)
    return None if math.isnan(value) else value


def focal_mean(da: xr.DataArray, window: int, *, nodata: Optional[float] = None,
               valid_above: Optional[float] = None) -> xr.DataArray:
    """The exact moving-window mean of a DataArray over its last two dims
    (rows and columns: ``y`` and ``x`` as rioxarray reads a raster; every
    other dim, such as ``band``, is filtered slice by slice).

    Empty cells are those equal to ``nodata``, else to the array's own
    no-data value (``rio.nodata`` or ``_FillValue``), and NaN cells; or, with
    ``valid_above``, those not above it. They come back as the no-data value
    (NaN when there is none). The result is float32 with the input's dims,
    coordinates (the ``spatial_ref`` coordinate with the CRS and transform
    among them), name and attributes; a Dask-backed input stays lazy and is
    computed chunk by chunk with halos (see ``wavgrid.dask``), a numpy-backed
    one is computed now. Bit for bit ``wavgrid.focal_mean`` of each slice.
    """
    if not isinstance(da, xr.DataArray):
        raise TypeError(f"da must be an xarray.DataArray, not {type(da).__name__}")
    if da.ndim < 2:
        raise ValueError(f"da must have rows and columns (at least 2 dims), not dims {da.dims}")
    if nodata is None and valid_above is None:
        nodata = source_nodata(da)
    if dask.is_dask_collection(da.data):
        data = wavgrid_dask.focal_mean(da.data, window, nodata=nodata, valid_above=valid_above)
    else:
        data = _filter.focal_mean_slices(np.asarray(da.values), window, nodata, valid_above)
    result = da.copy(data=data)
    for key in _STORED_TYPE_ENCODINGS:
        result.encoding.pop(key, None)
    return result


@xr.register_dataarray_accessor("wavgrid")
class WavgridAccessor:
    """``da.wavgrid.focal_mean(window, ...)``: ``wavgrid.xarray.focal_mean(da, window, ...)``."""

    def __init__(self, da: xr.DataArray):
        self._da = da

    def focal_mean(self, window: int, *, nodata: Optional[float] = None,
                   valid_above: Optional[float] = None) -> xr.DataArray:
        return focal_mean(self._da, window, nodata=nodata, valid_above=valid_above)
