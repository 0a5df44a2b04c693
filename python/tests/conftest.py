"""Shared helpers: grid files built byte by byte, the wavgrid command, and a
plain implementation of the mean to check small cases against."""

import os
import shutil
import subprocess
from pathlib import Path

import numpy as np
import pytest

ROOT = Path(__file__).resolve().parents[2]


def grid_bytes(cells, nodata, columns=None, rows=None, middle=(25.0, 100.5, -7.25)):
    """A grid file's bytes: header (columns, rows, three kept values, nodata,
    a stale statistics block), then the cells. columns and rows default to
    the cells' shape; give them to describe a damaged file."""
    cells = np.asarray(cells, dtype="<f4")
    rows = cells.shape[0] if rows is None else rows
    columns = cells.shape[1] if columns is None else columns
    header = np.array([columns, rows, *middle, nodata, 123, 124, 125, 126, 127, 128], dtype="<f4")
    return header.tobytes() + cells.tobytes()


def built_command(name):
    """A command of this project: $NAME_BIN (WAVGRID_BIN, GRIDTOOL_BIN), else
    build/NAME, else on PATH. CI sets the variables, so that a command that
    is missing fails the tests instead of skipping them."""
    named = os.environ.get(f"{name.upper()}_BIN")
    if named:
        assert os.access(named, os.X_OK), f"{name.upper()}_BIN={named} is not an executable"
        return named
    for candidate in (ROOT / "build" / name, shutil.which(name)):
        if candidate and os.access(candidate, os.X_OK):
            return str(candidate)
    pytest.skip(f"the {name} command is not built (set {name.upper()}_BIN)")


@pytest.fixture(scope="session")
def wavgrid_bin():
    return built_command("wavgrid")


@pytest.fixture(scope="session")
def gridtool_bin():
    return built_command("gridtool")


@pytest.fixture
def run_wavgrid(wavgrid_bin):
    def run(source, target, window, env=None):
        return subprocess.run([wavgrid_bin, str(source), str(target), str(window)], stdin=subprocess.DEVNULL,
                              capture_output=True, text=True, env={**os.environ, **(env or {})})

    return run


def reference_mean(cells, empty, half):
    """The definition, cell by cell: float32 sums over the window's rows top
    to bottom, left to right, rounded after each addition. For small grids."""
    cells = np.asarray(cells, dtype=np.float32)
    rows, columns = cells.shape
    out = np.empty_like(cells)
    for r in range(rows):
        for c in range(columns):
            total, count = np.float32(0), np.float32(0)
            for i in range(max(0, r - half), min(rows, r + half + 1)):
                for j in range(max(0, c - half), min(columns, c + half + 1)):
                    if not empty[i, j]:
                        total = np.float32(total + cells[i, j])
                        count = np.float32(count + 1)
            out[r, c] = np.float32(total / count) if not empty[r, c] else np.nan
    return out


GDAL_TYPES = {"uint8": "Byte", "int16": "Int16", "float32": "Float32"}


def holes(rows, columns, seed=1):
    """Fractional cells with NaN holes."""
    rng = np.random.default_rng(seed)
    cells = (rng.random((rows, columns)) * 1000).astype(np.float32)
    cells[rng.random((rows, columns)) < 0.05] = np.nan
    return cells


def geotiff(path, bands, nodata=(), missing=None, statistics=False):
    """A georeferenced GeoTIFF of the bands (a 3-D array: band, row, column).
    nodata: one value per band (None: none), different ones too: a GeoTIFF
    holds one no-data value, so the others are kept beside it in GDAL's
    .aux.xml, which GDAL and rasterio read as the band's. missing: a 2-D
    bool array for a mask band shared by the bands (True: missing).
    statistics: GDAL's STATISTICS_* stored with each band."""
    from osgeo import gdal

    gdal.UseExceptions()
    bands = np.asarray(bands)
    kind = gdal.GetDataTypeByName(GDAL_TYPES[bands.dtype.name])
    dataset = gdal.GetDriverByName("GTiff").Create(str(path), bands.shape[2], bands.shape[1], bands.shape[0], kind)
    dataset.SetGeoTransform((500000.0, 30.0, 0.0, 4600000.0, 0.0, -30.0))
    dataset.SetProjection("EPSG:32633")
    stored = [v for v in nodata if v is not None]
    if stored:
        dataset.GetRasterBand(1).SetNoDataValue(stored[-1])  # the file's one value, for every band
    for i, cells in enumerate(bands):
        dataset.GetRasterBand(i + 1).WriteArray(cells)
    if missing is not None:
        dataset.CreateMaskBand(gdal.GMF_PER_DATASET)
        dataset.GetRasterBand(1).GetMaskBand().WriteArray(np.where(missing, 0, 255).astype(np.uint8))
    if statistics:
        for i in range(bands.shape[0]):
            dataset.GetRasterBand(i + 1).ComputeStatistics(False)
    dataset = None
    if any(v != stored[-1] for v in stored):
        dataset = gdal.Open(str(path))  # read-only: a band's own value goes to the .aux.xml
        for i, value in enumerate(nodata):
            if value is not None and value != stored[-1]:
                dataset.GetRasterBand(i + 1).SetNoDataValue(value)
        dataset = None
