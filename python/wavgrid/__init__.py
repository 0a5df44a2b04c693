"""wavgrid: the exact moving-window mean of raster grids, on numpy arrays,
Dask arrays and xarray objects.

    import wavgrid
    mean = wavgrid.focal_mean(dem, 5, nodata=-9999)

``focal_mean(values, window, *, nodata, valid_above, threads, out)``
    The mean of the valid cells in each window of a 2-D array (a numpy
    masked array too): bit for bit what the wavgrid command writes for the
    same grid, on every CPU and thread count.
``statistics(values, nodata)``
    The statistics block wavgrid stores in a grid file (``GridStatistics``).
``read_grid(path)``, ``write_grid(path, values, nodata, *, header)``
    wavgrid's grid files (``Grid``; a damaged file raises ``GridFileError``).

Two modules, imported on their own, take the same mean further:

``wavgrid.dask``
    ``focal_mean`` and ``statistics`` on chunked Dask arrays, lazily and
    with the same bits, on one machine or a cluster; ``filter_store`` from
    a Zarr array, or a raster GDAL reads (read as ``gridtool filter`` reads
    it), into a Zarr store, chunk by chunk.
``wavgrid.xarray``
    ``focal_mean`` on xarray DataArrays and Datasets (rows and columns found
    by name, attributes and the CRS kept), and the accessors
    ``da.wavgrid.focal_mean(window)`` and ``ds.wavgrid.focal_mean(window)``.

A cell is empty when it is NaN, masked, equal to ``nodata`` or not above
``valid_above``; empty cells stay empty, and the valid cells of each window
are averaged.
"""

from importlib.metadata import PackageNotFoundError, version
from importlib.util import find_spec

# Run from the directory above the source tree, Python imports the sources,
# where the compiled module is not: say so, rather than fail inside.
if find_spec(f"{__name__}._core") is None:
    raise ImportError(
        f"wavgrid's compiled module is missing from {__path__[0]}: this is the package's source tree, "
        "which Python imports when run from the directory that holds it. Install the package "
        "(pip install ./python, see docs/python.md) and run Python from another directory.")

from ._filter import GridStatistics, focal_mean, statistics
from ._gridfile import Grid, GridFileError, read_grid, write_grid

try:
    __version__ = version("wavgrid")
except PackageNotFoundError:  # imported from a source tree
    __version__ = "unknown"

__all__ = ["focal_mean", "statistics", "GridStatistics", "read_grid", "write_grid", "Grid", "GridFileError"]
