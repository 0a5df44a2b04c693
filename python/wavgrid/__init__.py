"""wavgrid: the exact moving-window mean of raster grids, on numpy arrays.

    import wavgrid
    mean = wavgrid.focal_mean(dem, 5, nodata=-9999)

``focal_mean`` gives bit for bit what the wavgrid command writes for the
same grid, on every CPU and thread count. ``statistics`` gives the
statistics block wavgrid stores; ``read_grid`` and ``write_grid`` read and
write wavgrid's grid files.
"""

from importlib.metadata import PackageNotFoundError, version

from ._filter import GridStatistics, focal_mean, statistics
from ._gridfile import Grid, GridFileError, read_grid, write_grid

try:
    __version__ = version("wavgrid")
except PackageNotFoundError:  # imported from a source tree
    __version__ = "unknown"

__all__ = ["focal_mean", "statistics", "GridStatistics", "read_grid", "write_grid", "Grid", "GridFileError"]
