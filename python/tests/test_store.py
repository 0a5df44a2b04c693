"""wavgrid.dask.filter_store: Zarr and GDAL rasters to Zarr, chunk by
chunk, with the bits of wavgrid.focal_mean (and of gridtool filter for a
raster) in either rounding, and the stores it refuses."""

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


FRACTIONS_NODATA = np.where(np.isnan(FRACTIONS), np.float32(-9999), FRACTIONS)

# (name, cells, store chunks, window, filter_store's keywords, focal_mean's
# keywords) for rounding="once".
ONCE_ZARR_CASES = [
    ("chunks smaller than the window", FRACTIONS, (4, 6), 9, {}, {}),
    ("tasks of 2 x 3 store chunks, uneven at the edges", FRACTIONS, (8, 6), 7, {"chunks": (13, 16)}, {}),
    ("nodata given", FRACTIONS_NODATA, (16, 16), 5, {"nodata": -9999}, {"nodata": -9999}),
    ("valid_above", FRACTIONS, (16, 16), 5, {"valid_above": 300.0}, {"valid_above": 300.0}),
]


@pytest.mark.parametrize("name,cells,chunks,window,keywords,expected_keywords", ONCE_ZARR_CASES,
                         ids=[c[0] for c in ONCE_ZARR_CASES])
def test_zarr_to_zarr_rounding_once(tmp_path, name, cells, chunks, window, keywords, expected_keywords):
    zarr_array(tmp_path / "in.zarr", cells, chunks)
    expected = wavgrid.focal_mean(cells, window, rounding="once", **expected_keywords)
    assert expected.tobytes() != wavgrid.focal_mean(cells, window, **expected_keywords).tobytes()
    wavgrid.dask.filter_store(tmp_path / "in.zarr", tmp_path / "out.zarr", window, rounding="once", **keywords)
    assert zarr.open_array(str(tmp_path / "out.zarr"), mode="r")[...].tobytes() == expected.tobytes()


def test_raster_to_zarr_rounding_once_as_gridtool_filters_it(tmp_path, gridtool_bin):
    # Two bands, -9999 holes: the cells gridtool filter --rounding once
    # writes, and focal_mean's of each band with its missing cells NaN.
    bands = np.stack([FRACTIONS_NODATA, FRACTIONS_NODATA[::-1] * 3])
    source, theirs = tmp_path / "in.tif", tmp_path / "gridtool.tif"
    geotiff(source, bands, [-9999.0, -9999.0])
    wavgrid.dask.filter_store(source, tmp_path / "out.zarr", 7, chunks=16, rounding="once")
    subprocess.run([gridtool_bin, "filter", "-q", str(source), str(theirs), "--window", "7", "--rounding", "once"],
                   check=True)
    written = zarr.open_group(str(tmp_path / "out.zarr"), mode="r")["band_data"]
    for band in range(bands.shape[0]):
        cells = np.where(bands[band] == -9999, np.float32(np.nan), bands[band])
        expected = wavgrid.focal_mean(cells, 7, rounding="once")
        assert expected.tobytes() != wavgrid.focal_mean(cells, 7).tobytes()
        empty = np.isnan(cells)
        expected[empty] = -9999
        assert written[band].tobytes() == expected.tobytes()
        assert written[band].tobytes() == gdal.Open(str(theirs)).GetRasterBand(band + 1).ReadAsArray().tobytes()


def test_raster_tasks_default_to_about_2048_cells_of_whole_blocks(tmp_path):
    # Tiles of 256 x 16: 2048 columns are 8 whole tiles; the 40 rows are
    # fewer than 2048, and all of them go in one task.
    source = gdal.GetDriverByName("GTiff").Create(str(tmp_path / "tiled.tif"), 3000, 40, 1, gdal.GDT_Float32,
                                                  ["TILED=YES", "BLOCKXSIZE=256", "BLOCKYSIZE=16"])
    cells = RNG.random((40, 3000), dtype=np.float32)
    source.GetRasterBand(1).WriteArray(cells)
    source = None
    wavgrid.dask.filter_store(tmp_path / "tiled.tif", tmp_path / "out.zarr", 5)
    written = zarr.open_group(str(tmp_path / "out.zarr"), mode="r")["band_data"]
    assert written.chunks == (1, 40, 2048)
    assert written[0].tobytes() == wavgrid.focal_mean(cells, 5).tobytes()


def test_refused(tmp_path):
    zarr_array(tmp_path / "in.zarr", FRACTIONS, (16, 16))
    geotiff(tmp_path / "in.tif", WHOLE[None], [-32768])
    zarr.open_array(str(tmp_path / "taken.zarr"), mode="w", shape=FRACTIONS.shape, dtype=np.float32, chunks=(5, 5))
    (tmp_path / "notes").mkdir()
    (tmp_path / "notes" / "field.txt").write_text("kept")
    cases = [
        (tmp_path / "in.tif", tmp_path / "b.zarr", {"nodata": 0}, ValueError, "GDAL's mask"),
        (tmp_path / "nothing", tmp_path / "c.zarr", {}, ValueError, "neither a Zarr array nor a raster"),
        (FRACTIONS, tmp_path / "d.zarr", {}, TypeError, "wavgrid.dask.focal_mean"),
        (tmp_path / "in.zarr", tmp_path / "in.zarr", {}, ValueError, "are the same store"),
        (tmp_path / "in.zarr", tmp_path / "taken.zarr", {}, FileExistsError,
         "taken.zarr' already holds a Zarr array: pass overwrite=True"),
        (tmp_path / "in.zarr", tmp_path / "notes", {"overwrite": True}, FileExistsError,
         "is a folder of other files, not a Zarr store"),
        (tmp_path / "in.zarr", zarr.open_array(str(tmp_path / "taken.zarr")), {}, ValueError, "whole multiples"),
        (tmp_path / "in.zarr", tmp_path / "e.zarr", {"chunks": 0}, ValueError, "at least 1"),
    ]
    for src, dst, keywords, error, message in cases:
        with pytest.raises(error, match=message):
            wavgrid.dask.filter_store(src, dst, 5, **keywords)
    assert zarr.open_array(str(tmp_path / "in.zarr"))[...].tobytes() == FRACTIONS.tobytes()  # not overwritten
    assert (tmp_path / "notes" / "field.txt").read_text() == "kept"
    wavgrid.dask.filter_store(tmp_path / "in.zarr", tmp_path / "in-mean.zarr", 5)
    wavgrid.dask.filter_store(tmp_path / "in.zarr", tmp_path / "in-mean.zarr", 3, overwrite=True)
    assert zarr.open_array(str(tmp_path / "in-mean.zarr"))[...].tobytes() == wavgrid.focal_mean(FRACTIONS, 3).tobytes()


def _linked(tmp_path, target):
    link = tmp_path / "link.zarr"
    link.symlink_to(target, target_is_directory=True)
    return link


# (name, (tmp_path, source's path) -> (src, dst)): one store, or one inside
# the other, however each is spelt. Each is tried with overwrite=True,
# which would wipe the source first were it not refused.
SAME_STORE = [
    ("the same path", lambda t, s: (s, s)),
    ("through a symbolic link", lambda t, s: (s, _linked(t, s))),
    ("with ..", lambda t, s: (s, t / "elsewhere" / ".." / "in.zarr")),
    ("relative and absolute", lambda t, s: ("in.zarr", s)),
    ("with a trailing slash", lambda t, s: (s, f"{s}/")),
    ("a zarr.Array and its path", lambda t, s: (zarr.open_array(str(s)), s)),
    ("one zarr.Array as both", lambda t, s: (lambda a: (a, a))(zarr.open_array(str(s)))),
    ("two zarr.Array objects over one folder",
     lambda t, s: (zarr.open_array(str(s), mode="r"), zarr.open_array(str(s), mode="r+"))),
    ("dst inside src", lambda t, s: (s, s / "mean")),
    ("src inside dst", lambda t, s: (s, t)),
]


@pytest.mark.parametrize("name,spell", SAME_STORE, ids=[c[0] for c in SAME_STORE])
def test_source_as_destination_is_refused(tmp_path, monkeypatch, name, spell):
    monkeypatch.chdir(tmp_path)
    (tmp_path / "elsewhere").mkdir()
    zarr_array(tmp_path / "in.zarr", FRACTIONS, (16, 16))
    src, dst = spell(tmp_path, tmp_path / "in.zarr")
    with pytest.raises(ValueError, match="same store|overlap") as refused:
        wavgrid.dask.filter_store(src, dst, 5, overwrite=True)
    assert "src" in str(refused.value) and "dst" in str(refused.value) and "another path" in str(refused.value)
    assert zarr.open_array(str(tmp_path / "in.zarr"), mode="r")[...].tobytes() == FRACTIONS.tobytes()


def test_stores_apart_are_not_taken_for_one(tmp_path):
    store = zarr.MemoryStore()
    source = zarr.array(FRACTIONS, chunks=(16, 16), store=store, path="in", fill_value=None)
    with pytest.raises(ValueError, match="same store"):  # one store in memory
        wavgrid.dask.filter_store(source, zarr.open_array(store, path="in"), 5)
    target = zarr.zeros(FRACTIONS.shape, chunks=(16, 16), dtype=np.float32, store=store, path="mean")
    wavgrid.dask.filter_store(source, target, 5)
    assert target[...].tobytes() == wavgrid.focal_mean(FRACTIONS, 5).tobytes()
    zarr_array(tmp_path / "in.zarr", FRACTIONS, (16, 16))
    # A name that begins with the source's is not inside it.
    wavgrid.dask.filter_store(tmp_path / "in.zarr", tmp_path / "in.zarr-mean", 5)


def test_raster_inside_the_destination_is_refused(tmp_path):
    geotiff(tmp_path / "in.tif", WHOLE[None], [-32768])
    wavgrid.dask.filter_store(tmp_path / "in.tif", tmp_path / "out.zarr", 5)
    (tmp_path / "in.tif").rename(tmp_path / "out.zarr" / "in.tif")
    with pytest.raises(ValueError, match="src lies inside dst"):
        wavgrid.dask.filter_store(tmp_path / "out.zarr" / "in.tif", tmp_path / "out.zarr", 5, overwrite=True)
    assert gdal.Open(str(tmp_path / "out.zarr" / "in.tif")).ReadAsArray().tobytes() == WHOLE.tobytes()


def _raster(path, cells, kind, nodata=None, options=(), scale=None, offset=None, unit=None, alpha=None,
            mask=None):
    """A georeferenced GeoTIFF of `cells` (band, row, column) stored as the GDAL type `kind`."""
    dataset = gdal.GetDriverByName("GTiff").Create(str(path), cells.shape[2], cells.shape[1],
                                                   cells.shape[0] + (alpha is not None), kind, list(options))
    dataset.SetGeoTransform((300000.0, 10.0, 0.0, 5000000.0, 0.0, -10.0))
    dataset.SetProjection("EPSG:32632")
    for b, band_cells in enumerate(cells):
        band = dataset.GetRasterBand(b + 1)
        band.WriteArray(band_cells.view(np.uint8) if band_cells.dtype == np.int8 else band_cells)
        if nodata is not None:
            band.SetNoDataValue(nodata)
        if scale is not None:
            band.SetScale(scale)
            band.SetOffset(offset)
        if unit is not None:
            band.SetUnitType(unit)
    if alpha is not None:
        band = dataset.GetRasterBand(cells.shape[0] + 1)
        band.SetColorInterpretation(gdal.GCI_AlphaBand)
        band.WriteArray(np.where(alpha, 0, 255).astype(np.uint8))
    if mask is not None:
        dataset.CreateMaskBand(gdal.GMF_PER_DATASET)
        dataset.GetRasterBand(1).GetMaskBand().WriteArray(np.where(mask, 0, 255).astype(np.uint8))
    dataset = None


RASTER_RNG = np.random.default_rng(11)
HOLES = RASTER_RNG.random((2, 45, 38)) < 0.08
SIGNED = RASTER_RNG.integers(-127, 128, (1, 45, 38)).astype(np.int8)
SIGNED[HOLES[:1]] = -128

# (name, cells, GDAL type, keywords for _raster, the source's empty cells
# beside NaN, band by band)
RASTER_TABLE = [
    ("Float32 with no-data", np.where(HOLES[:1], -9999, FRACTIONS[:45, :38]).astype(np.float32), gdal.GDT_Float32,
     {"nodata": -9999.0}, HOLES[:1]),
    ("UInt16 with no-data 0", np.where(HOLES, 0, RASTER_RNG.integers(1, 60000, (2, 45, 38))).astype(np.uint16),
     gdal.GDT_UInt16, {"nodata": 0}, HOLES),
    ("Int16 scaled to kelvin", np.where(HOLES[:1], -32768, RASTER_RNG.integers(-2000, 3000, (1, 45, 38))).astype(
        np.int16), gdal.GDT_Int16, {"nodata": -32768, "scale": 0.01, "offset": 273.15, "unit": "K"}, HOLES[:1]),
    ("RGBA", RASTER_RNG.integers(0, 256, (3, 45, 38)).astype(np.uint8), gdal.GDT_Byte, {"alpha": HOLES[0]},
     np.stack([HOLES[0]] * 3)),
    ("signed bytes", SIGNED, gdal.GDT_Byte, {"nodata": -128, "options": ["PIXELTYPE=SIGNEDBYTE"]}, HOLES[:1]),
    ("Float32 with a mask band", FRACTIONS[None, :45, :38], gdal.GDT_Float32, {"mask": HOLES[1]}, HOLES[1:]),
]


@pytest.mark.parametrize("name,cells,kind,keywords,source_empty", RASTER_TABLE, ids=[c[0] for c in RASTER_TABLE])
def test_raster_gives_gridtools_cells_and_georeference(tmp_path, gridtool_bin, name, cells, kind, keywords,
                                                       source_empty):
    source, theirs, out = tmp_path / "in.tif", tmp_path / "gridtool.tif", tmp_path / "out.zarr"
    _raster(source, cells, kind, **keywords)
    wavgrid.dask.filter_store(source, out, 5, chunks=16)
    subprocess.run([gridtool_bin, "filter", "-q", str(source), str(theirs), "--window", "5"], check=True)
    written = zarr.open_group(str(out), mode="r")["band_data"]
    expected = gdal.Open(str(theirs))
    assert written.shape == cells.shape  # an alpha band is left out, as gridtool leaves it
    fill = np.float32(written.fill_value)
    for b in range(cells.shape[0]):
        theirs_band = expected.GetRasterBand(b + 1)
        valid = theirs_band.GetMaskBand().ReadAsArray() != 0
        ours = written[b]
        ours_empty = np.isnan(ours) if np.isnan(fill) else ours == fill
        assert (ours_empty == ~valid).all(), "the empty cells differ"
        assert ours[valid].tobytes() == theirs_band.ReadAsArray()[valid].tobytes()
        # The means of the numbers stored (signed bytes as signed numbers).
        own = wavgrid.focal_mean(np.where(source_empty[b], np.nan, cells[b].astype(np.float32)), 5)
        assert ours[valid].tobytes() == own[valid].tobytes()

    # The georeference and what the numbers mean, as xarray with rioxarray reads them ...
    import rioxarray  # noqa: F401  (the rio accessor)

    source_raster = gdal.Open(str(source))
    band_data = xr.open_zarr(out).band_data
    assert band_data.dims == ("band", "y", "x")
    assert band_data.rio.crs.to_epsg() == 32632
    assert tuple(band_data.rio.transform().to_gdal()) == source_raster.GetGeoTransform()
    scale = keywords.get("scale")
    assert band_data.encoding.get("scale_factor") == scale and band_data.encoding.get("add_offset") == keywords.get(
        "offset")
    assert band_data.attrs.get("units") == keywords.get("unit")
    decoded = band_data.values
    for b in range(cells.shape[0]):
        empty = ~(expected.GetRasterBand(b + 1).GetMaskBand().ReadAsArray() != 0)
        assert (np.isnan(decoded[b]) == empty).all()
    # ... and as GDAL's Zarr driver reads them.
    for b in range(cells.shape[0]):
        band_raster = gdal.Open(f'ZARR:"{out}":/band_data:{b}')
        assert band_raster.GetGeoTransform() == source_raster.GetGeoTransform()
        # (GDAL 3.6 reports its Zarr arrays' axis order as [2, 1], for the files it writes too.)
        assert band_raster.GetSpatialRef().IsSame(source_raster.GetSpatialRef(), ["IGNORE_DATA_AXIS_TO_SRS_AXIS_MAPPING=YES"])
        band = band_raster.GetRasterBand(1)
        assert band.GetScale() in ((scale,) if scale else (None, 1.0))
        assert band.GetOffset() in ((keywords["offset"],) if scale else (None, 0.0))
        assert band.GetUnitType() == (keywords.get("unit") or "")
        assert band.ReadAsArray().tobytes() == written[b].tobytes()
        if not np.isnan(fill):
            assert band.GetNoDataValue() == fill


CF_RNG = np.random.default_rng(23)
CF_HOLES = CF_RNG.random((40, 44)) < 0.1
CF_OUT = CF_RNG.random((40, 44)) < 0.05
COUNTS = CF_RNG.integers(0, 501, (40, 44)).astype(np.int16)
BYTES = CF_RNG.integers(0, 255, (40, 44)).astype(np.uint8).view(np.int8)  # stored signed, meant unsigned

# (name, stored cells, Zarr fill value, CF attributes, the cells meant as
# numbers, which of them are empty): a Zarr array xarray wrote.
CF_CASES = [
    ("missing_value", np.where(CF_HOLES, -9999, COUNTS).astype(np.int16), None, {"missing_value": -9999},
     COUNTS, CF_HOLES),
    ("_FillValue and two missing values",
     np.where(CF_HOLES, -32768, np.where(CF_OUT, -9998, COUNTS)).astype(np.int16), -32768,
     {"missing_value": [-9999, -9998]}, COUNTS, CF_HOLES | CF_OUT),
    ("valid_range", np.where(CF_OUT, 900, np.where(CF_HOLES, -3, COUNTS)).astype(np.int16), None,
     {"valid_range": [0, 500]}, COUNTS, CF_HOLES | CF_OUT),
    ("valid_min and valid_max", np.where(CF_OUT, 900, np.where(CF_HOLES, -3, COUNTS)).astype(np.int16), None,
     {"valid_min": 0, "valid_max": 500}, COUNTS, CF_HOLES | CF_OUT),
    ("_Unsigned", np.where(CF_HOLES, np.int8(-1), BYTES), -1, {"_Unsigned": "true"}, BYTES.view(np.uint8),
     CF_HOLES),
    ("packed, with a packed valid_range", np.where(CF_OUT, 1500, np.where(CF_HOLES, -32768, COUNTS)).astype(
        np.int16), -32768, {"scale_factor": 10.0, "valid_range": [0, 1000]}, COUNTS, CF_HOLES | CF_OUT),
]


@pytest.mark.parametrize("name,stored,fill,attrs,meant,empty", CF_CASES, ids=[c[0] for c in CF_CASES])
def test_zarr_cf_attributes_mark_empty_cells(tmp_path, name, stored, fill, attrs, meant, empty):
    group = zarr.open_group(str(tmp_path / "in.zarr"), mode="w")
    array = group.array("v", stored, chunks=(16, 16), fill_value=fill)
    array.attrs.update({"_ARRAY_DIMENSIONS": ["y", "x"], **attrs})
    zarr.open_group(str(tmp_path / "out.zarr"), mode="w")
    wavgrid.dask.filter_store(tmp_path / "in.zarr" / "v", tmp_path / "out.zarr" / "v", 5)

    meant = np.where(empty, np.nan, meant.astype(np.float32))
    expected = wavgrid.focal_mean(meant, 5)
    written = zarr.open_array(str(tmp_path / "out.zarr" / "v"), mode="r")
    cells = written[...]
    assert cells[~empty].tobytes() == expected[~empty].tobytes()
    written_empty = np.isnan(cells) if written.fill_value is None or np.isnan(written.fill_value) else (
        cells == written.fill_value)
    assert (written_empty == empty).all()
    assert "missing_value" not in written.attrs and "_Unsigned" not in written.attrs
    # Read back by xarray, the empty cells are those of the source, and the
    # means are unpacked as the source's cells are.
    back = xr.open_zarr(tmp_path / "out.zarr", consolidated=False).v.values
    assert (np.isnan(back) == empty).all()
    scale = attrs.get("scale_factor", 1.0)
    np.testing.assert_allclose(back[~empty], expected[~empty] * scale, rtol=1e-6)
    # The xarray path on the source as xarray decodes it: the same empty cells.
    decoded = xr.open_zarr(tmp_path / "in.zarr", consolidated=False).v
    mean = wavgrid.xarray.focal_mean(decoded, 5).values
    assert (np.isnan(mean) == empty).all()
    np.testing.assert_allclose(mean[~empty], expected[~empty] * scale, rtol=1e-5)


def test_stores_of_several_arrays_are_named(tmp_path):
    group = zarr.open_group(str(tmp_path / "group.zarr"), mode="w")
    group.array("dem", FRACTIONS, chunks=(16, 16))
    group.create_group("bands").array("red", FRACTIONS, chunks=(16, 16))
    group.array("line", FRACTIONS[0])  # not a grid: not offered
    with pytest.raises(ValueError, match=r"is a Zarr group, not an array: give one of its arrays \(bands/red, dem\)"):
        wavgrid.dask.filter_store(tmp_path / "group.zarr", tmp_path / "out.zarr", 5)
    with pytest.raises(ValueError, match="is a Zarr group"):
        wavgrid.dask.filter_store(group, tmp_path / "out.zarr", 5)

    path = tmp_path / "two.nc"
    xr.Dataset({"height": (("y", "x"), FRACTIONS), "depth": (("y", "x"), FRACTIONS * 2)}).to_netcdf(path)
    with pytest.raises(ValueError, match="holds several variables") as refused:
        wavgrid.dask.filter_store(path, tmp_path / "out.zarr", 5)
    for name in ("height", "depth"):
        assert f'NETCDF:"{path}":{name}' in str(refused.value)
    wavgrid.dask.filter_store(f'NETCDF:"{path}":depth', tmp_path / "out.zarr", 5)
    written = zarr.open_group(str(tmp_path / "out.zarr"), mode="r")["band_data"][0]
    as_gdal_reads_it = gdal.Open(f'NETCDF:"{path}":depth').ReadAsArray()  # its rows in GDAL's order
    assert written.tobytes() == wavgrid.focal_mean(as_gdal_reads_it.astype(np.float32), 5).tobytes()


def test_categorical_bands_need_as_numbers_as_gridtool_does(tmp_path, gridtool_bin):
    classes = RASTER_RNG.integers(1, 6, (1, 45, 38)).astype(np.uint8)
    source, theirs = tmp_path / "classes.tif", tmp_path / "gridtool.tif"
    _raster(source, classes, gdal.GDT_Byte, nodata=0)
    palette = gdal.ColorTable()
    for code in range(6):
        palette.SetColorEntry(code, (40 * code, 255 - 40 * code, 0, 255))
    dataset = gdal.Open(str(source), gdal.GA_Update)  # held while its band is used
    dataset.GetRasterBand(1).SetRasterColorTable(palette)
    dataset = None
    with pytest.raises(ValueError, match="band 1 of .*classes.tif is categorical: it has a colour table.*"
                                         "as_numbers=True"):
        wavgrid.dask.filter_store(source, tmp_path / "out.zarr", 5)
    assert not (tmp_path / "out.zarr").exists()
    refused = subprocess.run([gridtool_bin, "filter", "-q", str(source), str(theirs), "--window", "5"],
                             capture_output=True, text=True)
    assert refused.returncode != 0 and "--as-numbers" in refused.stderr

    wavgrid.dask.filter_store(source, tmp_path / "out.zarr", 5, as_numbers=True)
    subprocess.run([gridtool_bin, "filter", "-q", str(source), str(theirs), "--window", "5", "--as-numbers"],
                   check=True, capture_output=True)
    expected_raster = gdal.Open(str(theirs))  # held while its band is read
    expected = expected_raster.GetRasterBand(1)
    valid = expected.GetMaskBand().ReadAsArray() != 0
    written = zarr.open_group(str(tmp_path / "out.zarr"), mode="r")["band_data"][0]
    assert ((written == 0) == ~valid).all()
    assert written[valid].tobytes() == expected.ReadAsArray()[valid].tobytes()
