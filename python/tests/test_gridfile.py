"""read_grid and write_grid: files the wavgrid command reads and writes, and
damaged files reported as the command reports them."""

import errno
import os

import numpy as np
import pytest
from conftest import grid_bytes

import wavgrid

CELLS = np.arange(12, dtype=np.float32).reshape(3, 4) - 2.5

# (name, file bytes, what the message says)
DAMAGED = [
    ("shorter than a header", grid_bytes(CELLS, -9999)[:30], "error reading from"),
    ("negative columns", grid_bytes(CELLS, -9999, columns=-4), "the number of columns is -4,"),
    ("NaN rows", grid_bytes(CELLS, -9999, rows=np.nan), "the number of rows is nan,"),
    ("infinite columns", grid_bytes(CELLS, -9999, columns=np.inf), "the number of columns is inf,"),
    ("2^31 rows", grid_bytes(CELLS, -9999, rows=2.0**31), "the number of rows is 2147483648,"),
    ("too short for its cells", grid_bytes(CELLS, -9999)[:-4], "Fehler beim Lesen der Werte aus"),
    ("huge grid, short file", grid_bytes(CELLS, -9999, rows=2147483520, columns=2147483520),
     "Fehler beim Lesen der Werte aus"),
]


@pytest.mark.parametrize("name,data,words", DAMAGED, ids=[c[0] for c in DAMAGED])
def test_damaged_file_is_reported_as_the_command_reports_it(tmp_path, run_wavgrid, name, data, words):
    path = tmp_path / "damaged.grd"
    path.write_bytes(data)
    with pytest.raises(wavgrid.GridFileError) as caught:
        wavgrid.read_grid(path)
    message = str(caught.value)
    assert words in message and caught.value.path == str(path)
    # The command prints the same line (the part before any explanation).
    printed = run_wavgrid(path, tmp_path / "out.grd", 3).stdout
    assert message.split(" (")[0] in printed


@pytest.mark.parametrize("name,make,exception", [
    ("missing", lambda p: None, FileNotFoundError),
    ("a directory", lambda p: p.mkdir(), IsADirectoryError),
    ("a pipe", lambda p: os.mkfifo(p), wavgrid.GridFileError),
])
def test_what_is_not_a_grid_file(tmp_path, name, make, exception):
    path = tmp_path / "x.grd"
    make(path)
    with pytest.raises(exception) as caught:
        wavgrid.read_grid(path)
    assert str(path) in str(caught.value)


def test_cells_are_mapped_not_copied(tmp_path):
    path = tmp_path / "big.grd"
    cells = np.random.default_rng(3).random((500, 700), dtype=np.float32)
    path.write_bytes(grid_bytes(cells, -1) + b"trailing bytes are ignored")
    grid = wavgrid.read_grid(path)
    assert isinstance(grid.values, np.memmap) and not grid.values.flags.writeable
    assert grid.values.tobytes() == cells.tobytes()
    assert grid.nodata == np.float32(-1) and grid.header[0] == 700 and grid.header[1] == 500
    # The cells are the file: a change to the file shows through.
    with open(path, "r+b") as f:
        f.seek(48)
        f.write(np.float32(42.0).tobytes())
    assert grid.values[0, 0] == 42.0
    with pytest.raises(ValueError):
        grid.values[0, 0] = 1.0


@pytest.mark.parametrize("shape", [(0, 0), (0, 5), (5, 0)])
def test_empty_grids(tmp_path, shape):
    path = tmp_path / "empty.grd"
    wavgrid.write_grid(path, np.zeros(shape, np.float32), -9999)
    grid = wavgrid.read_grid(path)
    assert grid.values.shape == shape and grid.values.dtype == np.float32
    assert os.path.getsize(path) == 48


def test_write_keeps_the_middle_header_values_and_sets_the_rest(tmp_path):
    source = tmp_path / "in.grd"
    source.write_bytes(grid_bytes(CELLS, -1.5, middle=(1.0, np.nan, -3.25)))
    grid = wavgrid.read_grid(source)
    target = tmp_path / "out.grd"
    wavgrid.write_grid(target, grid.values[:2], 0.5, header=grid.header)
    written = wavgrid.read_grid(target)
    assert written.header[:2].tolist() == [4, 2] and written.nodata == np.float32(0.5)
    assert written.header[2:5].tobytes() == grid.header[2:5].tobytes()
    assert written.header[6:].tobytes() == np.array(wavgrid.statistics(CELLS[:2], 0.5), "<f4").tobytes()
    assert written.values.tobytes() == CELLS[:2].tobytes()
    # Without a header to keep from, the middle values are 0.
    wavgrid.write_grid(target, CELLS, -9999)
    assert wavgrid.read_grid(target).header[2:5].tolist() == [0, 0, 0]


def test_writing_over_a_mapped_grid_keeps_the_old_view(tmp_path):
    path = tmp_path / "g.grd"
    wavgrid.write_grid(path, CELLS, -9999)
    grid = wavgrid.read_grid(path)
    wavgrid.write_grid(path, wavgrid.focal_mean(grid.values, 3, valid_above=grid.nodata), grid.nodata)
    assert grid.values.tobytes() == CELLS.tobytes()  # still the old file's cells
    assert wavgrid.read_grid(path).values.tobytes() != CELLS.tobytes()
    assert os.listdir(tmp_path) == ["g.grd"]


def test_failed_write_leaves_the_old_file_and_nothing_beside_it(tmp_path):
    path = tmp_path / "g.grd"
    wavgrid.write_grid(path, CELLS, -9999)
    before = path.read_bytes()
    # A directory where the partial file would go makes the write fail, for
    # any user.
    blocker = tmp_path / f".g.grd.partial-{os.getpid()}"
    blocker.mkdir()
    with pytest.raises(IsADirectoryError) as caught:
        wavgrid.write_grid(path, CELLS * 2, -9999)
    assert str(path) in str(caught.value)
    blocker.rmdir()
    assert path.read_bytes() == before and os.listdir(tmp_path) == ["g.grd"]
    with pytest.raises(FileNotFoundError):
        wavgrid.write_grid(tmp_path / "no such directory" / "g.grd", CELLS, -9999)


def test_full_disk_is_an_error(tmp_path):
    if not os.path.exists("/dev/full"):
        pytest.skip("no /dev/full")
    # The writer itself, on a device that is always full: the failure shows
    # when the buffered cells are flushed.
    assert wavgrid._core.write_grid(b"/dev/full", CELLS, -9999.0, bytes(48)) == errno.ENOSPC


@pytest.mark.parametrize("call,exception,words", [
    (lambda p: wavgrid.write_grid(p, np.broadcast_to(np.float32(0), (1, 2**24 + 1)), 0), ValueError,
     "at most 16777216 columns"),
    (lambda p: wavgrid.write_grid(p, np.zeros(4), 0), ValueError, "2-D"),
    (lambda p: wavgrid.write_grid(p, CELLS, 0, header=[1, 2, 3]), ValueError, "12 numbers"),
    (lambda p: wavgrid.write_grid(p, CELLS, "none"), TypeError, "real number"),
])
def test_write_errors(tmp_path, call, exception, words):
    with pytest.raises(exception) as caught:
        call(tmp_path / "g.grd")
    assert words in str(caught.value)
    assert os.listdir(tmp_path) == []
