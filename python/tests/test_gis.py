"""Rasters read the common ways, filtered by the package, against what
gridtool filter writes for the same file: rasterio's masked arrays,
rioxarray with bands of different no-data values, and the attributes
written back by rio.to_raster."""

import subprocess

import numpy as np
import pytest
import rasterio
import rioxarray
from conftest import geotiff
from osgeo import gdal

import wavgrid
import wavgrid.xarray

gdal.UseExceptions()

WINDOW = 5


def heights(rows, columns, seed, dtype=np.float32):
    rng = np.random.default_rng(seed)
    return (rng.normal(300, 80, (rows, columns)) + rng.random((rows, columns))).astype(dtype)


def with_cells(cells, where, value, seed):
    cells = cells.copy()
    cells[np.random.default_rng(seed).random(cells.shape) < where] = value
    return cells


def holes(rows, columns, seed):
    """A shared mask band's missing cells."""
    return np.random.default_rng(seed).random((rows, columns)) < 0.1


# (name, bands, no-data per band, mask band)
RASTERS = [
    ("Int16 with no-data", with_cells(heights(41, 37, 1, np.int16), 0.08, -32768, 2)[None], [-32768], None),
    ("Float32 with no-data, NaN and -inf",
     with_cells(with_cells(with_cells(heights(33, 45, 3), 0.05, -9999, 4), 0.04, np.nan, 5), 0.01, -np.inf, 6)[None],
     [-9999.0], None),
    ("Float32 with a mask band and NaN", with_cells(heights(30, 28, 7), 0.05, np.nan, 8)[None], [None],
     holes(30, 28, 9)),
    ("three Int16 bands, each its own no-data",
     np.stack([with_cells(heights(35, 40, 10 + b, np.int16), 0.07, v, 20 + b) for b, v in enumerate([-1, 7, 0])]),
     [-1, 7, 0], None),
]


def gridtool_filter(gridtool_bin, source, directory):
    """gridtool filter's bands: (valid, values) per band, valid from GDAL's
    mask, whatever no-data value marks the missing cells. One band at a
    time: a GeoTIFF holds one no-data value for all its bands."""
    bands = []
    for b in range(gdal.Open(str(source)).RasterCount):
        target = directory / f"gridtool-{b + 1}.tif"
        subprocess.run([gridtool_bin, "filter", "-q", str(source), str(target), "--window", str(WINDOW),
                        "--band", str(b + 1)], check=True, capture_output=True)
        written = gdal.Open(str(target))  # held while its band is read: GDAL's bands die with it
        band = written.GetRasterBand(1)
        bands.append((band.GetMaskBand().ReadAsArray() != 0, band.ReadAsArray()))
    return bands


def assert_as_gridtool(ours_empty, ours_values, theirs):
    valid, values = theirs
    assert values.dtype == np.float32
    assert (~ours_empty == valid).all(), "the missing cells differ"
    assert ours_values[valid].tobytes() == values[valid].tobytes()


@pytest.mark.parametrize("name,bands,nodata,missing", RASTERS, ids=[c[0] for c in RASTERS])
def test_rasterio_masked_read_as_gridtool_filters_it(gridtool_bin, tmp_path, name, bands, nodata, missing):
    source = tmp_path / "in.tif"
    geotiff(source, bands, nodata, missing)
    with rasterio.open(source) as raster:
        read = raster.read(masked=True)
    expected = gridtool_filter(gridtool_bin, source, tmp_path)
    for band, theirs in zip(read, expected):
        mean = wavgrid.focal_mean(band, WINDOW)
        assert isinstance(mean, np.ma.MaskedArray)
        assert_as_gridtool(mean.mask, mean.data, theirs)
        assert mean.fill_value == np.float32(band.fill_value)


PER_BAND = RASTERS[-1]


@pytest.mark.parametrize("chunks", [None, (1, 16, 16)], ids=["in memory", "Dask"])
def test_bands_with_their_own_nodata_through_rioxarray(gridtool_bin, tmp_path, chunks):
    _, bands, nodata, _ = PER_BAND
    source = tmp_path / "in.tif"
    geotiff(source, bands, nodata)
    expected = gridtool_filter(gridtool_bin, source, tmp_path)

    # masked=True: each band's own empty cells are NaN.
    mean = wavgrid.xarray.focal_mean(rioxarray.open_rasterio(source, masked=True, chunks=chunks), WINDOW)
    for values, theirs in zip(mean.values, expected):
        assert_as_gridtool(np.isnan(values), values, theirs)

    # A band each as a Dataset's variable, each with its own no-data value.
    dataset = rioxarray.open_rasterio(source, band_as_variable=True, chunks=chunks and chunks[1:])
    means = dataset.wavgrid.focal_mean(WINDOW)
    for b, theirs in enumerate(expected):
        values = means[f"band_{b + 1}"].values
        assert_as_gridtool(values == nodata[b], values, theirs)

    # Opened as rioxarray opens it by default, only band 1's no-data value
    # is kept: the other bands are refused, band 1 alone is filtered.
    plain = rioxarray.open_rasterio(source, chunks=chunks)
    for bands_read in (plain, plain.sel(band=[2]), plain.sel(band=3)):
        with pytest.raises(ValueError, match="masked=True"):
            wavgrid.xarray.focal_mean(bands_read, WINDOW)
    first = plain.sel(band=1).wavgrid.focal_mean(WINDOW).values
    assert_as_gridtool(first == nodata[0], first, expected[0])
    # Given nodata= says what is empty: nothing to check.
    assert wavgrid.xarray.focal_mean(plain, WINDOW, nodata=0).shape == plain.shape


def test_bands_whose_nodata_cannot_be_checked_are_refused(tmp_path):
    _, bands, nodata, _ = PER_BAND
    source = tmp_path / "in.tif"
    geotiff(source, bands[:2], [5, 5])
    dem = rioxarray.open_rasterio(source).load()
    source.unlink()
    with pytest.raises(ValueError, match="masked=True"):
        wavgrid.xarray.focal_mean(dem, WINDOW)
    assert wavgrid.xarray.focal_mean(dem, WINDOW, nodata=5).shape == dem.shape


@pytest.mark.parametrize("chunks", [None, (1, 16, 16)], ids=["in memory", "Dask"])
def test_written_raster_claims_no_stale_statistics(tmp_path, chunks):
    source, target = tmp_path / "in.tif", tmp_path / "out.tif"
    cells = with_cells(heights(30, 40, 30), 0.05, -9999, 31)[None]
    geotiff(source, cells, [-9999.0], statistics=True)
    dem = rioxarray.open_rasterio(source, chunks=chunks)
    assert "STATISTICS_MAXIMUM" in dem.attrs  # what GDAL stored, as rioxarray reads it
    dem.attrs.update(valid_range=[-1000.0, 9000.0], actual_range=[0.0, 600.0], units="m")
    mean = wavgrid.xarray.focal_mean(dem, WINDOW)
    assert not [key for key in mean.attrs if key.startswith("STATISTICS_") or key == "actual_range"]
    kept = {k: v for k, v in dem.attrs.items() if not k.startswith("STATISTICS_") and k != "actual_range"}
    assert mean.attrs == kept and "valid_range" in kept

    mean.rio.to_raster(target)
    written = gdal.Open(str(target))
    metadata = {**written.GetMetadata(), **written.GetRasterBand(1).GetMetadata()}
    assert not [key for key in metadata if key.startswith("STATISTICS_")], metadata
    assert metadata["units"] == "m"
    band = written.GetRasterBand(1)
    assert band.GetNoDataValue() == -9999.0
    assert band.ReadAsArray().tobytes() == wavgrid.focal_mean(cells[0], WINDOW, nodata=-9999.0).tobytes()


def test_nodata_given_becomes_the_results_nodata(tmp_path):
    cells = with_cells(heights(20, 25, 40, np.int16), 0.1, 0, 41)
    cells[0, :3] = -32768
    geotiff(tmp_path / "in.tif", cells[None], [-32768])
    dem = rioxarray.open_rasterio(tmp_path / "in.tif")
    mean = wavgrid.xarray.focal_mean(dem, WINDOW, nodata=0)
    assert mean.rio.nodata == 0  # the value its empty cells hold, not the source's -32768
    assert mean.values[0].tobytes() == wavgrid.focal_mean(cells, WINDOW, nodata=0).tobytes()
    # With valid_above, the empty cells hold the threshold.
    assert wavgrid.xarray.focal_mean(dem, WINDOW, valid_above=100).rio.nodata == 100
