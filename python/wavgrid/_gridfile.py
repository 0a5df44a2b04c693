"""wavgrid's grid files: a 48-byte header of twelve little-endian float32
values, then the float32 cells row by row."""

from __future__ import annotations

import contextlib
import os
from typing import Any, Optional, Union

import numpy as np
from numpy.typing import ArrayLike

from . import _arrays, _core
from ._arrays import Number

HEADER_BYTES = 48
HEADER_VALUES = 12


class GridFileError(ValueError):
    """A grid file that cannot be read: a short file, or counts that are
    negative, NaN, infinite or too large. ``path`` names the file."""

    def __init__(self, message: str, path: str):
        super().__init__(message)
        self.path = path


class Grid:
    """A grid file as ``read_grid`` returns it.

    values : numpy.ndarray
        rows x columns float32, a read-only view of the file's cells mapped
        into memory (nothing is copied; pages are read as they are used).
        The file must stay as long while the view is used: reading a page
        that another program cut off ends the process (SIGBUS), as with any
        memory map. ``write_grid`` to the same path is safe (it replaces the
        file, and the view keeps the old one); ``np.array(grid.values)``
        makes a copy that does not depend on the file.
    nodata : numpy.float32
        The no-data value (header position 5): cells not greater than it are
        empty. Pass it as ``valid_above`` to ``focal_mean``.
    header : numpy.ndarray
        The twelve header values as float32 (read-only): columns, rows,
        three values kept as they are, no-data, and the statistics block.
    path : str
        The file's name.
    """

    __slots__ = ("values", "nodata", "header", "path")

    def __init__(self, values: np.ndarray, header: np.ndarray, path: str):
        self.values = values
        self.header = header
        self.nodata = header[5]
        self.path = path

    def __repr__(self) -> str:
        rows, columns = self.values.shape
        return f"<wavgrid.Grid {self.path!r}: {rows} rows x {columns} columns, nodata {self.nodata}>"


def read_grid(path: Union[str, bytes, "os.PathLike[str]", "os.PathLike[bytes]"]) -> Grid:
    """Opens a grid file without reading its cells: they are mapped into
    memory, read-only, as ``Grid.values``.

    The header is checked as the wavgrid command checks it, and a damaged
    file raises ``GridFileError`` (a ValueError) naming the file and what is
    wrong, in the words the command prints: a file shorter than its header,
    a row or column count that is negative, NaN, infinite or beyond
    2147483647, or a file too short for the cells its header counts. Bytes
    after the last cell are ignored. A file that cannot be opened raises
    the OSError the system gives.

    >>> import numpy as np, wavgrid
    >>> wavgrid.write_grid("dem.grd", np.array([[1, 2, -99], [4, 5, 6]], dtype=np.float32), -99)
    >>> grid = wavgrid.read_grid("dem.grd")
    >>> grid
    <wavgrid.Grid 'dem.grd': 2 rows x 3 columns, nodata -99.0>
    >>> wavgrid.focal_mean(grid.values, 3, valid_above=grid.nodata)
    array([[  3.       ,   3.6      , -99.       ],
           [  3.       ,   3.6      ,   4.3333335]], dtype=float32)
    """
    file, name = _arrays.file_name(path)
    header_bytes, rows, columns, problem, error = _core.inspect_grid(file, name)
    if error:
        raise OSError(error, os.strerror(error), name)
    if problem:
        raise GridFileError(problem, name)
    header = np.frombuffer(header_bytes, dtype="<f4")
    if rows * columns == 0:
        values = np.empty((rows, columns), dtype="<f4")
        values.flags.writeable = False
    else:
        values = np.memmap(file, dtype="<f4", mode="r", offset=HEADER_BYTES, shape=(rows, columns))
    return Grid(values, header, name)


def write_grid(path: Union[str, bytes, "os.PathLike[str]", "os.PathLike[bytes]"], values: ArrayLike,
               nodata: Number, *, header: Optional[ArrayLike] = None) -> None:
    """Writes a grid file that wavgrid reads.

    values : 2-D array of real numbers, written as float32 (converted as
        ``focal_mean`` converts). In a numpy masked array, the masked cells
        (and NaN and the cells not above ``nodata``) are written as
        ``nodata``.
    nodata : the no-data value (header position 5), rounded to float32.
    header : twelve header values, optional: positions 2 to 4 are kept from
        it (``read_grid(path).header`` carries a file's along); they are 0
        otherwise. Columns, rows, no-data and the statistics block are always
        set from ``values`` and ``nodata``; the statistics are those
        ``statistics(values, nodata)`` gives, as wavgrid writes them.

    The file is written beside ``path`` under a temporary name and renamed
    over it only when complete, so a failure leaves an older file as it was
    (and a grid being read from ``path`` by ``read_grid`` stays readable).
    Raises OSError when the file cannot be written.

    >>> import numpy as np, wavgrid
    >>> dem = np.array([[1, 2, -9999], [4, 5, 6]], dtype=np.float32)
    >>> wavgrid.write_grid("dem.grd", dem, -9999)
    >>> wavgrid.read_grid("dem.grd").header[6:]             # the statistics block
    array([   5.       ,    1.       ,    6.       ,   18.       ,    3.6      ,
              2.0736442], dtype=float32)
    """
    grid = _arrays.real_grid(values)
    rows, columns = grid.shape
    # Counts are stored as float32, which holds every whole number only up
    # to 2**24.
    for count, what in ((rows, "rows"), (columns, "columns")):
        if count > _core.FLOAT_EXACT_INTEGERS:
            raise ValueError(f"a grid file can hold at most {_core.FLOAT_EXACT_INTEGERS} {what} (its header "
                             f"stores counts as float32), not {count}")
    threshold = _arrays.float32_scalar(nodata, "nodata")
    rule = _arrays.empty_rule(grid, valid_above=threshold)
    # A masked array's empty cells (its masked cells among them) are written
    # as the no-data value; any other array's cells as they are.
    cells = np.where(rule.empty(), rule.threshold, rule.cells) if rule.masked else rule.cells
    start = np.zeros(HEADER_VALUES, dtype="<f4")
    if header is not None:
        given = np.asarray(header)
        if given.shape != (HEADER_VALUES,) or given.dtype.kind not in "iuf":
            raise ValueError(f"header must be {HEADER_VALUES} numbers, as Grid.header holds them")
        start[:] = given
    file, name = _arrays.file_name(path)
    directory, base = os.path.split(file)
    partial = os.path.join(directory, b"." + base + b".partial-%d" % os.getpid())
    error = _core.write_grid(partial, cells, float(threshold), start.tobytes())
    try:
        if error:
            raise OSError(error, os.strerror(error), name)
        os.replace(partial, file)
    except BaseException:
        with contextlib.suppress(OSError):  # the original failure is the one to report
            os.remove(partial)
        raise
