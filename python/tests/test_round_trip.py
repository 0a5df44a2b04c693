"""wavgrid.xarray's results written the usual ways (to_netcdf, to_zarr,
rio.to_raster) and read back by xarray, rioxarray and GDAL: each reader
finds empty exactly the cells that are empty in memory (NaN, or equal to
the result's _FillValue), which are the source's empty cells; no valid
cell reads as empty."""

import numpy as np
import pytest
import rioxarray
import xarray as xr
import zarr
from conftest import geotiff
from osgeo import gdal

import wavgrid.xarray

gdal.UseExceptions()

RNG = np.random.default_rng(31)
ROWS, COLUMNS = 30, 34
HOLES = RNG.random((ROWS, COLUMNS)) < 0.1
OUTSIDE = RNG.random((ROWS, COLUMNS)) < 0.05
COUNTS = RNG.integers(1, 1000, (ROWS, COLUMNS)).astype(np.int16)
HEIGHTS = (RNG.random((ROWS, COLUMNS)) * 900 + 100).astype(np.float32)
# Projected coordinates, said so as CF says it, so that GDAL's netCDF driver
# takes the rows top down as stored.
COORDS = {name: (name, values, {"axis": name.upper(), "standard_name": f"projection_{name}_coordinate", "units": "m"})
          for name, values in (("y", 4600000.0 - 30.0 * (np.arange(ROWS) + 0.5)),
                               ("x", 500000.0 + 30.0 * (np.arange(COLUMNS) + 0.5)))}


def packed_netcdf(tmp_path, **open_keywords):
    """int16 packed with scale_factor 10, _FillValue -32768 and a valid_range
    [0, 1000] in packed units (cells outside it hold 1500)."""
    stored = np.where(HOLES, -32768, np.where(OUTSIDE, 1500, COUNTS)).astype(np.int16)
    attrs = {"scale_factor": 10.0, "_FillValue": np.int16(-32768), "valid_range": np.array([0, 1000], np.int16),
             "units": "m"}
    xr.DataArray(stored, dims=("y", "x"), coords=COORDS, name="v", attrs=attrs).to_netcdf(tmp_path / "in.nc")
    return xr.open_dataarray(tmp_path / "in.nc", **open_keywords), {}, HOLES | OUTSIDE


def unsigned_netcdf(tmp_path):
    """Bytes stored signed with _Unsigned, -1 (255) their fill value."""
    meant = RNG.integers(0, 255, (ROWS, COLUMNS)).astype(np.uint8)
    stored = np.where(HOLES, np.int8(-1), meant.view(np.int8))
    attrs = {"_Unsigned": "true", "_FillValue": np.int8(-1)}
    xr.DataArray(stored, dims=("y", "x"), coords=COORDS, name="v", attrs=attrs).to_netcdf(tmp_path / "in.nc")
    return xr.open_dataarray(tmp_path / "in.nc"), {}, HOLES


def masked_zarr(tmp_path):
    """A Zarr array with a CF missing_value and a fill value."""
    group = zarr.open_group(str(tmp_path / "in.zarr"), mode="w")
    stored = np.where(HOLES, -9999, np.where(OUTSIDE, -32768, COUNTS)).astype(np.int16)
    array = group.array("v", stored, chunks=(16, 16), fill_value=-32768)
    array.attrs.update(_ARRAY_DIMENSIONS=["y", "x"], missing_value=-9999)
    for name, values in COORDS.items():
        group.array(name, values[1], fill_value=None).attrs.update(_ARRAY_DIMENSIONS=[name], **values[2])
    return xr.open_zarr(tmp_path / "in.zarr", consolidated=False).v, {}, HOLES | OUTSIDE


def raster(tmp_path, **open_keywords):
    """A GeoTIFF read by rioxarray: Int16 with no-data -32768."""
    geotiff(tmp_path / "in.tif", np.where(HOLES, -32768, COUNTS)[None].astype(np.int16), [-32768])
    return rioxarray.open_rasterio(tmp_path / "in.tif", **open_keywords), {}, HOLES[None]


def plain(tmp_path):
    """Float heights with -9999 where empty, the no-data value given."""
    cells = np.where(HOLES, np.float32(-9999), HEIGHTS)
    return xr.DataArray(cells, dims=("y", "x"), coords=COORDS, name="v"), {"nodata": -9999}, HOLES


# (name, tmp_path -> (DataArray, focal_mean's keywords, the source's empty cells))
SOURCES = [
    ("packed netCDF", packed_netcdf),
    ("packed netCDF in Dask chunks", lambda t: packed_netcdf(t, chunks={"y": 16, "x": 16})),
    ("packed netCDF opened raw", lambda t: packed_netcdf(t, mask_and_scale=False)),
    ("_Unsigned bytes", unsigned_netcdf),
    ("CF-masked Zarr", masked_zarr),
    ("rioxarray", raster),
    ("rioxarray masked=True", lambda t: raster(t, masked=True)),
    ("rioxarray masked=True in Dask chunks", lambda t: raster(t, masked=True, chunks=(1, 16, 16))),
    ("float with nodata given", plain),
]


def empty_in_memory(mean):
    values = np.asarray(mean.values)
    fill = mean.attrs.get("_FillValue")
    return np.isnan(values) | ((values == fill) if fill is not None else False)


def gdal_empty(name):
    raster_read = gdal.Open(name)
    return np.stack([raster_read.GetRasterBand(b + 1).GetMaskBand().ReadAsArray() == 0
                     for b in range(raster_read.RasterCount)])


def read_back(tmp_path, mean):
    """The empty cells each writer and reader finds, by their names."""
    found = {}
    named = mean.rename("v")
    named.to_netcdf(tmp_path / "out.nc")
    found["to_netcdf, xarray"] = np.isnan(xr.open_dataset(tmp_path / "out.nc").v.values)
    found["to_netcdf, GDAL"] = gdal_empty(f'NETCDF:"{tmp_path / "out.nc"}":v')
    named.to_dataset().to_zarr(tmp_path / "out.zarr")
    found["to_zarr, xarray"] = np.isnan(xr.open_zarr(tmp_path / "out.zarr").v.values)
    if mean.ndim == 2:
        found["to_zarr, GDAL"] = gdal_empty(f'ZARR:"{tmp_path / "out.zarr"}":/v')
    mean.rio.to_raster(tmp_path / "out.tif")
    found["rio.to_raster, rioxarray"] = np.isnan(rioxarray.open_rasterio(tmp_path / "out.tif", masked=True).values)
    found["rio.to_raster, GDAL"] = gdal_empty(str(tmp_path / "out.tif"))
    return found


@pytest.mark.parametrize("name,make", SOURCES, ids=[c[0] for c in SOURCES])
def test_empty_cells_survive_every_writer_and_reader(tmp_path, name, make):
    source, keywords, source_empty = make(tmp_path)
    mean = wavgrid.xarray.focal_mean(source, 3, **keywords)
    in_memory = empty_in_memory(mean)
    assert (in_memory == source_empty).all(), "the empty cells in memory are not the source's"
    for how, empty in read_back(tmp_path, mean).items():
        empty = empty.reshape(in_memory.shape)
        assert not (empty & ~in_memory).any(), f"{how}: valid cells read as empty"
        assert not (in_memory & ~empty).any(), f"{how}: empty cells read as valid"
