"""wavgrid.dask.filter_store: Zarr and GDAL rasters to Zarr, chunk by
chunk, with the bits of wavgrid.focal_mean (and of gridtool filter for a
raster), and the stores it refuses."""

import subprocess

import dask.array as da
import numpy as np
import pytest
import xarray as xr
import zarr
from osgeo import gdal

from conftest import geotiff

import wavgrid
import wavgrid.dask
import wavgrid.xarray

gdal.UseExceptions()

RNG = np.random.default_rng(7)
FRACTIONS = (RNG.random((70, 53)) * 1000).astype(np.float32)
FRACTIONS[RNG.random(FRACTIONS.shape) < 0.05] = np.nan
WHOLE = RNG.integers(0, 500, (64, 66)).astype(np.int16)
WHOLE[RNG.random(WHOLE.shape) < 0.05] = -32768


def zarr_array(path, cells, chunks, fill_value=None, dims=None):
    array = zarr.array(cells, chunks=chunks, fill_value=fill_value, store=str(path))
    if dims:
        array.attrs["_ARRAY_DIMENSIONS"] = dims  # as xarray writes it
    return array


# (name, cells, store chunks, fill value, window, filter_store's keywords, focal_mean's keywords)
ZARR_CASES = [
    ("fractions with NaN", FRACTIONS, (16, 16), None, 5, {}, {}),
    ("window wider than a chunk", FRACTIONS, (16, 16), None, 41, {}, {}),
    ("fill value of an xarray array as no-data", WHOLE, (20, 17), (-32768, ["y", "x"]), 21, {}, {"nodata": -32768}),
    ("fill value of another array marks no cell", WHOLE, (20, 17), -32768, 21, {}, {}),
    ("nodata given", WHOLE, (20, 17), None, 7, {"nodata": -32768}, {"nodata": -32768}),
    ("valid_above", FRACTIONS, (16, 16), 0.0, 5, {"valid_above": 300.0}, {"valid_above": 300.0}),
    ("last chunks thinner than the halo", FRACTIONS, (16, 16), None, 21, {}, {}),
    ("every chunk thinner than the halo", FRACTIONS, (4, 6), None, 21, {}, {}),
    ("tasks of 2 x 3 store chunks", FRACTIONS, (8, 6), None, 9, {"chunks": (13, 16)}, {}),
    ("bands", np.stack([FRACTIONS, FRACTIONS[::-1]]), (1, 16, 16), None, 7, {}, {}),
]


@pytest.mark.parametrize("name,cells,chunks,fill,window,keywords,expected_keywords", ZARR_CASES,
                         ids=[c[0] for c in ZARR_CASES])
def test_zarr_to_zarr(tmp_path, name, cells, chunks, fill, window, keywords, expected_keywords):
    fill, dims = fill if isinstance(fill, tuple) else (fill, None)
    source = zarr_array(tmp_path / "in.zarr", cells, chunks, fill, dims)
    wavgrid.dask.filter_store(tmp_path / "in.zarr", tmp_path / "out.zarr", window, **keywords)
    written = zarr.open_array(str(tmp_path / "out.zarr"), mode="r")
    planes = cells.reshape(-1, *cells.shape[-2:])
    expected = np.stack([wavgrid.focal_mean(p, window, **expected_keywords) for p in planes]).reshape(cells.shape)
    assert written.dtype == np.float32 and written[...].tobytes() == expected.tobytes()
    assert written.compressor == source.compressor
    # Task chunks are whole store chunks, and the new array is chunked as the tasks.
    assert all(w % c == 0 for w, c in zip(written.chunks, chunks))


def test_the_same_bits_as_xarray_on_a_store_xarray_wrote(tmp_path):
    dem = xr.DataArray(WHOLE, dims=("y", "x"), name="dem", attrs={"_FillValue": -32768})
    dem.to_dataset().chunk(16).to_zarr(tmp_path / "dem.zarr")
    through_xarray = wavgrid.xarray.focal_mean(xr.open_zarr(tmp_path / "dem.zarr").dem, 11)
    wavgrid.dask.filter_store(tmp_path / "dem.zarr" / "dem", tmp_path / "out.zarr", 11, compressor=None)
    written = zarr.open_array(str(tmp_path / "out.zarr"), mode="r")
    assert written.compressor is None and written.attrs["_ARRAY_DIMENSIONS"] == ["y", "x"]
    assert written.fill_value == -32768
    # Read as xarray reads it, the fill value is NaN.
    decoded = np.where(written[...] == written.fill_value, np.float32(np.nan), written[...])
    assert decoded.tobytes() == through_xarray.values.tobytes()


@pytest.mark.parametrize("cells,nodata,missing", [
    (WHOLE[None], [-32768], None),
    (np.stack([FRACTIONS, FRACTIONS * 2]), [-9999.0, -9999.0], None),
    (np.stack([WHOLE, WHOLE // 2]), [], RNG.random(WHOLE.shape) < 0.1),
], ids=["Int16 with no-data", "two Float32 bands with NaN", "a mask band"])
def test_raster_to_zarr_as_gridtool_filters_it(tmp_path, gridtool_bin, cells, nodata, missing):
    source, theirs = tmp_path / "in.tif", tmp_path / "gridtool.tif"
    geotiff(source, cells, nodata, missing=missing)
    wavgrid.dask.filter_store(source, tmp_path / "out.zarr", 7, chunks=24)
    subprocess.run([gridtool_bin, "filter", "-q", str(source), str(theirs), "--window", "7"], check=True)
    written = zarr.open_group(str(tmp_path / "out.zarr"), mode="r")["band_data"]
    expected = gdal.Open(str(theirs))
    block_columns, block_rows = gdal.Open(str(source)).GetRasterBand(1).GetBlockSize()
    assert written.shape == cells.shape and written.chunks[0] == 1
    for side, block in zip(written.chunks[1:], (block_rows, block_columns)):  # 24 rounded up to whole blocks
        assert side >= 24 and side % block == 0 and side - block < 24
    for band in range(cells.shape[0]):
        theirs_band = expected.GetRasterBand(band + 1)
        empty = theirs_band.GetMaskBand().ReadAsArray() == 0
        ours = written[band]
        assert ours[~empty].tobytes() == theirs_band.ReadAsArray()[~empty].tobytes()
        fill = np.float32(nodata[0]) if nodata else np.float32(np.nan)
        assert ours[empty].tobytes() == np.full(np.count_nonzero(empty), fill).tobytes()


def test_refused(tmp_path):
    zarr_array(tmp_path / "in.zarr", FRACTIONS, (16, 16))
    geotiff(tmp_path / "in.tif", WHOLE[None], [-32768])
    zarr.open_array(str(tmp_path / "taken.zarr"), mode="w", shape=FRACTIONS.shape, dtype=np.float32, chunks=(5, 5))
    cases = [
        (tmp_path / "in.tif", tmp_path / "b.zarr", {"nodata": 0}, ValueError, "GDAL's mask"),
        (tmp_path / "nothing", tmp_path / "c.zarr", {}, ValueError, "neither a Zarr array nor a raster"),
        (FRACTIONS, tmp_path / "d.zarr", {}, TypeError, "wavgrid.dask.focal_mean"),
        (tmp_path / "in.zarr", tmp_path / "in.zarr", {}, ValueError, "are the same store"),
        (tmp_path / "in.zarr", tmp_path / "taken.zarr", {}, FileExistsError,
         "taken.zarr' already holds a Zarr array: pass overwrite=True"),
        (tmp_path / "in.zarr", zarr.open_array(str(tmp_path / "taken.zarr")), {}, ValueError, "whole multiples"),
        (tmp_path / "in.zarr", tmp_path / "e.zarr", {"chunks": 0}, ValueError, "at least 1"),
    ]
    for src, dst, keywords, error, message in cases:
        with pytest.raises(error, match=message):
            wavgrid.dask.filter_store(src, dst, 5, **keywords)
    assert zarr.open_array(str(tmp_path / "in.zarr"))[...].tobytes() == FRACTIONS.tobytes()  # not overwritten
    wavgrid.dask.filter_store(tmp_path / "in.zarr", tmp_path / "in-mean.zarr", 5)
    wavgrid.dask.filter_store(tmp_path / "in.zarr", tmp_path / "in-mean.zarr", 3, overwrite=True)
    assert zarr.open_array(str(tmp_path / "in-mean.zarr"))[...].tobytes() == wavgrid.focal_mean(FRACTIONS, 3).tobytes()
