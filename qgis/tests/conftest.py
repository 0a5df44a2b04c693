"""What the plugin's tests share: the built plugin and gridtool (from the
environment the build's ctest sets), a throwaway QGIS profile with the
plugin installed from its zip and enabled, and small GeoTIFFs."""

import os
import subprocess
import zipfile
from pathlib import Path

import numpy as np
import pytest
from osgeo import gdal

gdal.UseExceptions()

PLUGIN = "wavgrid_processing"


def required_path(variable):
    value = os.environ.get(variable)
    assert value and Path(value).exists(), f"{variable} must name the built file (ctest sets it)"
    return Path(value)


@pytest.fixture(scope="session")
def gridtool_bin():
    return required_path("GRIDTOOL_BIN")


@pytest.fixture(scope="session")
def qgis_env(tmp_path_factory, gridtool_bin):
    """The environment QGIS runs headless in, with the plugin installed from
    its zip into a profile of its own and gridtool found on PATH, as the
    Debian package puts it."""
    home = tmp_path_factory.mktemp("qgis")
    plugins = home / "profiles" / "default" / "python" / "plugins"
    plugins.mkdir(parents=True)
    with zipfile.ZipFile(required_path("WAVGRID_QGIS_PLUGIN")) as z:
        z.extractall(plugins)
    runtime = home / "runtime"
    runtime.mkdir(mode=0o700)
    return {**os.environ, "QT_QPA_PLATFORM": "offscreen", "QGIS_CUSTOM_CONFIG_PATH": str(home),
            "XDG_RUNTIME_DIR": str(runtime), "PATH": f"{gridtool_bin.parent}{os.pathsep}{os.environ['PATH']}"}


def write_geotiff(path, bands, nodata, data_type=gdal.GDT_Int16):
    """A georeferenced GeoTIFF of the given 2-D arrays, every band with the
    same no-data value."""
    rows, columns = bands[0].shape
    ds = gdal.GetDriverByName("GTiff").Create(str(path), columns, rows, len(bands), data_type)
    ds.SetGeoTransform((440720, 30, 0, 3751320, 0, -30))
    ds.SetProjection("EPSG:32611")
    for i, values in enumerate(bands, start=1):
        ds.GetRasterBand(i).SetNoDataValue(nodata)
        ds.GetRasterBand(i).WriteArray(values)
    ds = None
    return path


@pytest.fixture
def two_bands(tmp_path):
    """Two Int16 bands with no-data holes (-32768) and zeros, 30 x 20 cells."""
    rng = np.random.default_rng(23)
    bands = []
    for _ in range(2):
        values = rng.integers(-300, 300, size=(20, 30)).astype(np.int16)
        values[rng.random((20, 30)) < 0.15] = -32768
        values[rng.random((20, 30)) < 0.1] = 0
        bands.append(values)
    return write_geotiff(tmp_path / "two bands.tif", bands, -32768)


def raster_bits(path):
    """Everything a raster's cells are: per band its type, no-data value and
    the bytes of its cells, and the georeferencing."""
    ds = gdal.Open(str(path))
    bands = []
    for i in range(1, ds.RasterCount + 1):
        band = ds.GetRasterBand(i)
        bands.append((gdal.GetDataTypeName(band.DataType), repr(band.GetNoDataValue()), band.ReadRaster()))
    return ds.GetGeoTransform(), ds.GetProjection(), bands


def gridtool_filter_bits(gridtool_bin, source, output, options):
    """The bits gridtool filter writes for SOURCE with OPTIONS."""
    subprocess.run([str(gridtool_bin), "-q", "filter", str(source), str(output), *options], check=True)
    return raster_bits(output)
