"""The plugin in QGIS as a user's script runs it: installed from its zip,
enabled, and run by qgis_process (the executable itself: Debian's wrapper
passes an option 3.22 refuses). Each run's output has the bits gridtool
filter writes for the same choices."""

import subprocess

import pytest
from osgeo import gdal

ALGORITHM = "wavgrid:focalmean"

# (name, the algorithm's parameters, the same as gridtool filter's options)
CASES = [
    ("every band, window 5", ["WINDOW=5"], ["--window", "5"]),
    ("band 2 as Int16 with an output no-data value",
     ["WINDOW=3", "BANDS=2", "DATA_TYPE=3", "DST_NODATA=-1"],
     ["--window", "3", "--band", "2", "--ot", "Int16", "--dst-nodata", "-1"]),
    ("bands 2 then 1 as Float64, zeros missing, NaN no-data",
     ["WINDOW=7", "BANDS=2", "BANDS=1", "DATA_TYPE=1", "NODATA=0", "DST_NODATA=nan"],
     ["--window", "7", "--band", "2", "--band", "1", "--ot", "Float64", "--nodata", "0", "--dst-nodata", "nan"]),
]


def qgis_process(env, *arguments):
    return subprocess.run(["qgis_process.bin", *arguments], env=env, stdin=subprocess.DEVNULL,
                          capture_output=True, text=True, timeout=120)


@pytest.fixture(scope="module")
def enabled(qgis_env):
    result = qgis_process(qgis_env, "plugins", "enable", "wavgrid_processing")
    assert result.returncode == 0, result.stdout + result.stderr
    return qgis_env


def raster_bits(path):
    """Everything a raster's cells are: per band its type, no-data value and
    the bytes of its cells, and the georeferencing."""
    ds = gdal.Open(str(path))
    bands = []
    for i in range(1, ds.RasterCount + 1):
        band = ds.GetRasterBand(i)
        bands.append((gdal.GetDataTypeName(band.DataType), repr(band.GetNoDataValue()), band.ReadRaster()))
    return ds.GetGeoTransform(), ds.GetProjection(), bands


@pytest.mark.parametrize("name, parameters, options", CASES, ids=[c[0] for c in CASES])
def test_the_output_has_the_bits_gridtool_filter_writes(enabled, two_bands, gridtool_bin, tmp_path, name,
                                                        parameters, options):
    through_qgis = tmp_path / "qgis.tif"
    result = qgis_process(enabled, "run", ALGORITHM, "--", f"INPUT={two_bands}", *parameters,
                          f"OUTPUT={through_qgis}")
    assert result.returncode == 0, result.stdout + result.stderr
    # gridtool's summary line reaches the log, and the result names the file.
    assert f"{through_qgis}: 20 rows x 30 columns" in result.stdout
    assert f"OUTPUT:\t{through_qgis}" in result.stdout
    direct = tmp_path / "direct.tif"
    subprocess.run([str(gridtool_bin), "-q", "filter", str(two_bands), str(direct), *options], check=True)
    assert raster_bits(through_qgis) == raster_bits(direct)


@pytest.mark.parametrize("parameters, message", [
    (["WINDOW=4"], "The window size must be odd: 4"),
    (["WINDOW=3", "DST_NODATA=none"], "The output no-data value must be a number or nan: none"),
    (["WINDOW=3", "BANDS=3"], "no band 3"),
], ids=["even window", "no-data that is no number", "a band the source lacks"])
def test_wrong_choices_are_refused_with_a_reason_and_no_output(enabled, two_bands, tmp_path, parameters, message):
    output = tmp_path / "out.tif"
    result = qgis_process(enabled, "run", ALGORITHM, "--", f"INPUT={two_bands}", *parameters, f"OUTPUT={output}")
    assert result.returncode != 0
    assert message in result.stdout + result.stderr
    # (QGIS may leave the source's .aux.xml beside it.)
    assert [p.name for p in tmp_path.iterdir() if "out.tif" in p.name] == []
