"""wavgrid.dask and wavgrid.xarray: the bits of wavgrid.focal_mean on the
whole array for any chunking and scheduler, on a local cluster too, with
either rounding; GeoTIFF to GeoTIFF through rioxarray as gridtool filter
writes it; and a rounding other than the two refused at every door."""

import re
import subprocess

import dask
import dask.array as da
import numpy as np
import pytest
import rioxarray
import xarray as xr
from distributed import Client, LocalCluster, Lock
from osgeo import gdal

from conftest import geotiff, holes

import wavgrid
import wavgrid.dask
import wavgrid.xarray

gdal.UseExceptions()


def whole(rows, columns, seed=2):
    """Whole numbers with no-data cells: windows from 19 run on integer sums."""
    rng = np.random.default_rng(seed)
    cells = rng.integers(0, 500, (rows, columns)).astype(np.int16)
    cells[rng.random((rows, columns)) < 0.05] = -32768
    return cells


GRID = holes(61, 47)
WHOLE = whole(58, 64)

# (name, cells, chunks, window, keywords)
CHUNKINGS = [
    ("regular", GRID, (16, 16), 5, {}),
    ("irregular", GRID, ((20, 1, 40), (5, 30, 12)), 7, {}),
    ("thinner than the halo", GRID, (3, 2), 11, {}),
    ("window larger than a chunk", GRID, (10, 10), 31, {}),
    ("window larger than the grid", GRID, (25, 20), 201, {}),
    ("one chunk", GRID, (61, 47), 9, {}),
    ("single rows", GRID, (1, 47), 3, {}),
    ("whole numbers, integer sums", WHOLE, (20, 17), 21, {"nodata": -32768}),
    ("valid_above", GRID, (13, 29), 5, {"valid_above": 300.0}),
]
SCHEDULERS = ["synchronous", "threads", "processes"]


@pytest.fixture(scope="module")
def client():
    """Two worker processes of one thread each, on this machine only."""
    with LocalCluster(n_workers=2, threads_per_worker=1, processes=True, host="127.0.0.1",
                      dashboard_address=None) as cluster, Client(cluster) as connected:
        yield connected


@pytest.mark.parametrize("name,cells,chunks,window,keywords", CHUNKINGS, ids=[c[0] for c in CHUNKINGS])
def test_any_chunking_any_scheduler(client, name, cells, chunks, window, keywords):
    expected = wavgrid.focal_mean(cells, window, **keywords).tobytes()
    source = da.from_array(cells, chunks=chunks)
    lazy = wavgrid.dask.focal_mean(source, window, **keywords)
    assert lazy.dtype == np.float32 and lazy.shape == cells.shape and lazy.chunks == source.chunks
    for scheduler in SCHEDULERS:
        assert lazy.compute(scheduler=scheduler).tobytes() == expected, scheduler
    assert client.compute(lazy).result().tobytes() == expected


GRID_NODATA = np.where(np.isnan(GRID), np.float32(-9999), GRID)
MASKED_GRID = np.ma.masked_array(GRID_NODATA, mask=np.isnan(GRID))

# (name, cells, chunks, window, keywords) for rounding="once": every chunk
# must still take the exact sums of windows that reach into its neighbours.
ONCE_CHUNKINGS = [
    ("regular", GRID, (16, 16), 5, {}),
    ("uneven", GRID, ((20, 1, 40), (5, 30, 12)), 7, {}),
    ("chunks smaller than the window", GRID, (4, 4), 9, {}),
    ("thinner than the halo", GRID, (3, 2), 9, {}),
    ("single rows", GRID, (1, 47), 3, {}),
    ("one chunk", GRID, (61, 47), 9, {}),
    ("nodata", GRID_NODATA, (13, 29), 5, {"nodata": -9999}),
    ("valid_above", GRID, (13, 29), 5, {"valid_above": 300.0}),
    ("masked chunks", MASKED_GRID, ((30, 31), (7, 40)), 7, {}),
]


@pytest.mark.parametrize("name,cells,chunks,window,keywords", ONCE_CHUNKINGS, ids=[c[0] for c in ONCE_CHUNKINGS])
def test_rounding_once_for_any_chunking_and_scheduler(client, name, cells, chunks, window, keywords):
    expected = wavgrid.focal_mean(cells, window, rounding="once", **keywords)
    sequential = wavgrid.focal_mean(cells, window, **keywords)
    assert np.asarray(expected).tobytes() != np.asarray(sequential).tobytes(), "no cell tells the two apart"
    lazy = wavgrid.dask.focal_mean(da.from_array(cells, chunks=chunks), window, rounding="once", **keywords)
    for got in [lazy.compute(scheduler=s) for s in SCHEDULERS] + [client.compute(lazy).result()]:
        assert np.asarray(got).tobytes() == np.asarray(expected).tobytes()
        assert isinstance(got, np.ma.MaskedArray) == isinstance(expected, np.ma.MaskedArray)
        if isinstance(expected, np.ma.MaskedArray):
            assert (got.mask == expected.mask).all()
    # The two roundings are two graphs, not one taken for the other.
    plain = wavgrid.dask.focal_mean(da.from_array(cells, chunks=chunks), window, **keywords)
    assert plain.name != lazy.name
    assert np.asarray(plain.compute()).tobytes() == np.asarray(sequential).tobytes()


def stored(tmp_path, cells, chunks):
    """The cells as a Zarr array, read back lazily: each chunk a task that
    reads the store."""
    path = str(tmp_path / "cells.zarr")
    da.from_array(cells, chunks=chunks).to_zarr(path)
    return da.from_zarr(path)


# (name, the source from a Zarr store, and the cells it holds)
SOURCES = [
    ("read from a store", lambda z: z, lambda c: c),
    ("read and computed on the way", lambda z: (z.T + 1).T, lambda c: c + 1),
    ("rechunked (chunks made of other chunks)", lambda z: z.rechunk((9, 14)), lambda c: c),
    ("held in memory", lambda z: z.persist(scheduler="threads"), lambda c: c),
]


@pytest.mark.parametrize("name,source,cells", SOURCES, ids=[s[0] for s in SOURCES])
@pytest.mark.parametrize("window", [5, 31])
def test_any_source_of_chunks(client, tmp_path, name, source, cells, window):
    lazy = wavgrid.dask.focal_mean(source(stored(tmp_path, GRID, (16, 12))), window)
    expected = wavgrid.focal_mean(cells(GRID), window).tobytes()
    assert lazy.compute(scheduler="threads").tobytes() == expected
    assert client.compute(lazy).result().tobytes() == expected


@pytest.mark.parametrize("sizes,least,joined", [
    ((16, 16, 16, 16, 6), 10, (16, 16, 16, 22)),
    ((3, 3, 3, 3, 3), 7, (15,)),
    ((3, 3, 3, 3, 3, 3), 7, (9, 9)),
    ((2, 2), 7, (4,)),
    ((20, 1, 40), 5, (20, 41)),
])
def test_thin_chunks_are_joined_in_runs_of_whole_chunks(sizes, least, joined):
    """Joined chunks start and end where the caller's do (a tile that writes
    then covers whole chunks of its destination, and no two tiles share
    one), and each is at least the halo thick or the whole axis."""
    assert wavgrid.dask._merged(sizes, least) == joined


def test_chunks_read_from_a_store_are_read_again_not_held(tmp_path):
    """A chunk that a task reads from storage is read again by the task that
    filters it, so no task waits on another to hold a whole chunk: only the
    thin frames its neighbours need are passed between tasks."""
    source = stored(tmp_path, GRID, (16, 12))
    lazy = wavgrid.dask.focal_mean(source, 5)
    graph = dict(lazy.__dask_optimize__(lazy.__dask_graph__(), lazy.__dask_keys__()))
    assert not any(isinstance(key, tuple) and key[0] == source.name for key in graph)
    computed = wavgrid.dask.focal_mean(source + 0, 5)  # read and computed on the way: both run again
    assert computed.compute().tobytes() == wavgrid.focal_mean(GRID, 5).tobytes()


def test_each_band_of_a_stack_on_its_own(client):
    stack = np.stack([GRID, GRID[::-1], np.flip(GRID, 1)])
    lazy = wavgrid.dask.focal_mean(da.from_array(stack, chunks=(1, 20, 20)), 5)
    expected = np.stack([wavgrid.focal_mean(band, 5) for band in stack])
    assert client.compute(lazy).result().tobytes() == expected.tobytes()


def test_a_task_on_a_single_thread_worker_computes_on_one_thread(client):
    assert client.submit(wavgrid.dask._task_threads, pure=False).result() == 1
    assert wavgrid.dask._task_threads() is None  # the synchronous scheduler's thread


@pytest.mark.parametrize("cells,chunks,nodata", [
    (GRID, (16, 16), -1.0),
    (GRID, ((1, 60), (46, 1)), 500.0),
    (WHOLE, (7, 64), -32768),
    (np.stack([GRID, GRID * 2]), (1, 30, 47), 0.0),
])
def test_statistics_as_the_command_stores_them(client, cells, chunks, nodata):
    expected = wavgrid.statistics(cells, nodata)
    array = da.from_array(cells, chunks=chunks)
    assert wavgrid.dask.statistics(array, nodata) == expected
    with dask.config.set(scheduler="processes"):
        assert wavgrid.dask.statistics(array, nodata) == expected


def masked(cells, seed):
    """A masked array with values under the mask that would show in a mean."""
    rng = np.random.default_rng(seed)
    mask = rng.random(cells.shape) < 0.1
    return np.ma.masked_array(np.where(mask, np.float32(1e30), cells), mask=mask)


MASKED = masked(GRID, 3)
MASKED_WHOLE = np.ma.masked_array(WHOLE, mask=masked(WHOLE, 4).mask)

# (name, masked cells, chunks, window, keywords)
MASKED_CHUNKINGS = [
    ("regular", MASKED, (16, 16), 5, {}),
    ("thinner than the halo", MASKED, (4, 3), 11, {}),
    ("whole numbers with nodata", MASKED_WHOLE, (20, 17), 21, {"nodata": -32768}),
    ("valid_above", MASKED, (13, 29), 5, {"valid_above": 300.0}),
    ("bands", np.ma.stack([MASKED, MASKED[::-1]]), (1, 20, 20), 7, {}),
]


@pytest.mark.parametrize("name,cells,chunks,window,keywords", MASKED_CHUNKINGS,
                         ids=[c[0] for c in MASKED_CHUNKINGS])
def test_masked_chunks_as_a_masked_array(client, name, cells, chunks, window, keywords):
    if cells.ndim == 2:
        expected = wavgrid.focal_mean(cells, window, **keywords)
    else:
        expected = np.ma.stack([wavgrid.focal_mean(band, window, **keywords) for band in cells])
    lazy = wavgrid.dask.focal_mean(da.from_array(cells, chunks=chunks), window, **keywords)
    assert isinstance(lazy._meta, np.ma.MaskedArray)
    for got in [lazy.compute(scheduler=s) for s in SCHEDULERS] + [client.compute(lazy).result()]:
        assert isinstance(got, np.ma.MaskedArray) and got.dtype == np.float32
        assert (got.mask == expected.mask).all()
        assert got.data.tobytes() == expected.data.tobytes()
    assert (wavgrid.dask.statistics(da.from_array(cells, chunks=chunks), -1.0) ==
            wavgrid.statistics(cells, -1.0))


def raster(path, cells, nodata):
    """A small georeferenced GeoTIFF of the cells' type."""
    geotiff(path, cells[None], [nodata])


def test_xarray_keeps_coordinates_attributes_and_the_crs(tmp_path):
    path = tmp_path / "dem.tif"
    raster(path, WHOLE, -32768)
    source = rioxarray.open_rasterio(path, chunks=(1, 20, 20))
    source.attrs["long_name"] = "height"
    for result in (wavgrid.xarray.focal_mean(source, 21), source.wavgrid.focal_mean(21)):
        assert dask.is_dask_collection(result.data)  # still lazy
        assert result.dims == source.dims and result.name == source.name
        assert result.attrs == source.attrs
        for name, coordinate in source.coords.items():
            assert result.coords[name].equals(coordinate), name
        assert result.rio.crs == source.rio.crs and result.rio.transform() == source.rio.transform()
        assert result.rio.nodata == -32768
        assert result.values.tobytes() == wavgrid.focal_mean(WHOLE, 21, nodata=-32768)[None].tobytes()
    # In memory, with _FillValue as the only no-data mark.
    plain = xr.DataArray(GRID.copy(), dims=("y", "x"), attrs={"_FillValue": 100.0, "units": "m"})
    plain.values[0, :5] = 100.0
    result = wavgrid.xarray.focal_mean(plain, 5)
    assert result.attrs == plain.attrs and not dask.is_dask_collection(result.data)
    assert result.values.tobytes() == wavgrid.focal_mean(plain.values, 5, nodata=100.0).tobytes()


@pytest.mark.parametrize("cells,nodata", [(WHOLE, -32768), (GRID, -9999.0)], ids=["Int16", "Float32 with NaN"])
def test_geotiff_on_the_cluster_as_gridtool_filters_it(client, gridtool_bin, tmp_path, cells, nodata):
    source, ours, theirs = tmp_path / "in.tif", tmp_path / "ours.tif", tmp_path / "gridtool.tif"
    raster(source, cells, nodata)
    dem = rioxarray.open_rasterio(source, chunks=(1, 16, 16))
    # Written chunk by chunk by the workers, one at a time, as rioxarray
    # writes a Dask array with a lock.
    wavgrid.xarray.focal_mean(dem, 7).rio.to_raster(ours, tiled=True, lock=Lock("rio", client=client))
    subprocess.run([gridtool_bin, "filter", "-q", str(source), str(theirs), "--window", "7"],
                   check=True)
    written, expected = gdal.Open(str(ours)), gdal.Open(str(theirs))
    assert written.GetRasterBand(1).DataType == expected.GetRasterBand(1).DataType == gdal.GDT_Float32
    assert written.GetRasterBand(1).GetNoDataValue() == expected.GetRasterBand(1).GetNoDataValue()
    assert written.GetGeoTransform() == expected.GetGeoTransform()
    assert written.ReadAsArray().tobytes() == expected.ReadAsArray().tobytes()


# Every door that takes a rounding, called with the value given.
ROUNDING_DOORS = [
    ("focal_mean", lambda r, _: wavgrid.focal_mean(GRID, 3, rounding=r)),
    ("dask focal_mean", lambda r, _: wavgrid.dask.focal_mean(da.from_array(GRID, chunks=16), 3, rounding=r)),
    ("filter_store", lambda r, path: wavgrid.dask.filter_store(da_zarr(path), path / "out.zarr", 3, rounding=r)),
    ("xarray focal_mean", lambda r, _: wavgrid.xarray.focal_mean(xr.DataArray(GRID, dims=("y", "x")), 3,
                                                                 rounding=r)),
    ("xarray on dask", lambda r, _: wavgrid.xarray.focal_mean(xr.DataArray(GRID, dims=("y", "x")).chunk(16), 3,
                                                              rounding=r)),
    ("DataArray accessor", lambda r, _: xr.DataArray(GRID, dims=("y", "x")).wavgrid.focal_mean(3, rounding=r)),
    ("Dataset accessor", lambda r, _: xr.Dataset({"h": (("y", "x"), GRID)}).wavgrid.focal_mean(3, rounding=r)),
]


def da_zarr(path):
    """A small Zarr array at path / "in.zarr", its path."""
    import zarr

    zarr.array(GRID, chunks=(16, 16), store=str(path / "in.zarr"))
    return path / "in.zarr"


@pytest.mark.parametrize("rounding", ["Once", "nearest", "", True, None, 1], ids=repr)
@pytest.mark.parametrize("name,call", ROUNDING_DOORS, ids=[d[0] for d in ROUNDING_DOORS])
def test_a_rounding_other_than_the_two_is_refused_at_every_door(tmp_path, name, call, rounding):
    with pytest.raises(ValueError, match=re.escape(f'rounding must be "sequential" or "once", not {rounding!r}')):
        call(rounding, tmp_path)
    assert not (tmp_path / "out.zarr").exists(), "refused before anything is written"
