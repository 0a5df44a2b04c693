"""focal_mean and statistics against the wavgrid command's output files, and
against the plain definition for each way of marking empty cells."""

import threading
import time
import tracemalloc

import numpy as np
import pytest
from conftest import grid_bytes, reference_mean

import wavgrid
from wavgrid import _core

NODATA = -9999.0


def fractional(rows, columns, seed=1):
    """Fractional values with NaN holes and cells at or below the no-data value."""
    rng = np.random.default_rng(seed)
    cells = (rng.normal(300, 80, (rows, columns)) + rng.random((rows, columns))).astype(np.float32)
    cells[rng.random((rows, columns)) < 0.08] = np.nan
    cells[rng.random((rows, columns)) < 0.05] = NODATA
    cells[rng.random((rows, columns)) < 0.02] = -12345.5
    return cells


def whole(rows, columns, top, seed=2):
    """Whole numbers 0..top with no-data holes: windows from 19 run on integer sums."""
    rng = np.random.default_rng(seed)
    cells = rng.integers(0, top + 1, (rows, columns)).astype(np.float32)
    cells[rng.random((rows, columns)) < 0.05] = NODATA
    return cells


# (name, cells, window)
CLI_CASES = [
    ("fractional w3", fractional(37, 53), 3),
    ("fractional w7", fractional(64, 41, seed=3), 7),
    ("window larger than the grid", fractional(9, 12, seed=4), 101),
    ("whole numbers w21", whole(60, 70, 1000), 21),
    ("0/1 mask w41", whole(50, 45, 1, seed=5), 41),
    ("whole numbers 0..3000 w31", whole(66, 80, 3000, seed=6), 31),
    ("1 x 1", np.array([[4.5]], dtype=np.float32), 3),
    ("0 x 5", np.zeros((0, 5), dtype=np.float32), 3),
    ("5 x 0", np.zeros((5, 0), dtype=np.float32), 5),
    ("40 x 1", fractional(40, 1, seed=7), 5),
    ("1 x 40", fractional(1, 40, seed=8), 9),
]

# Every way the kernel can be made to compute: each SIMD target this CPU
# runs, the plain definition, no integer sums, the segmented sums forced,
# and thread counts.
KERNEL_SETTINGS = ([{"WAVGRID_KERNEL": name} for name in _core.kernel_targets()] +
                   [{"WAVGRID_KERNEL": "scalar"}, {"WAVGRID_LATTICE": "off"},
                    {"WAVGRID_SEGMENTS": "on", "WAVGRID_LATTICE": "off"},
                    {"WAVGRID_THREADS": "1"}, {"WAVGRID_THREADS": "3"}])


@pytest.mark.parametrize("name,cells,window", CLI_CASES, ids=[c[0] for c in CLI_CASES])
def test_same_file_as_the_command(tmp_path, run_wavgrid, monkeypatch, name, cells, window):
    source, target, ours = tmp_path / "in.grd", tmp_path / "out.grd", tmp_path / "ours.grd"
    source.write_bytes(grid_bytes(cells, NODATA))
    result = run_wavgrid(source, target, window)
    assert result.returncode == 0, result.stdout
    expected = target.read_bytes()

    grid = wavgrid.read_grid(source)
    for setting in KERNEL_SETTINGS:
        with monkeypatch.context() as m:
            for key, value in setting.items():
                m.setenv(key, value)
            mean = wavgrid.focal_mean(grid.values, window, valid_above=grid.nodata)
        assert mean.tobytes() == expected[48:], setting
    # The whole file: header kept, statistics block as the command stores it.
    wavgrid.write_grid(ours, mean, grid.nodata, header=grid.header)
    assert ours.read_bytes() == expected
    assert np.array(wavgrid.statistics(mean, grid.nodata), dtype="<f4").tobytes() == expected[24:48]


def _with(cells, **changes):
    cells = np.array(cells)
    for (r, c), v in changes.get("at", {}).items():
        cells[r, c] = v
    return cells


BASE = np.arange(1, 43, dtype=np.float64).reshape(6, 7) * 1.37


# (name, values, keywords, which cells are empty, what empty cells come back as)
EMPTY_CASES = [
    ("NaN holes", _with(BASE.astype(np.float32), at={(0, 0): np.nan, (3, 4): np.nan}), {},
     lambda v: np.isnan(v), np.nan),
    ("-inf is empty", _with(BASE.astype(np.float32), at={(2, 2): -np.inf}), {},
     lambda v: ~(v > -np.inf), np.nan),
    ("nodata below every cell", _with(BASE.astype(np.float32), at={(1, 1): NODATA, (5, 6): np.nan}),
     {"nodata": NODATA}, lambda v: (v == NODATA) | np.isnan(v), NODATA),
    ("nodata 0 with negative cells", _with(BASE.astype(np.float32) - 20, at={(2, 3): 0, (4, 4): np.nan}),
     {"nodata": 0}, lambda v: (v == 0) | np.isnan(v), 0.0),
    ("uint8 nodata 255", _with(BASE.astype(np.uint8) * 5, at={(0, 1): 255, (5, 5): 255}), {"nodata": 255},
     lambda v: v == 255, 255.0),
    ("int16 nodata -32768", _with((BASE * 100).astype(np.int16) - 3000, at={(3, 3): -32768}),
     {"nodata": -32768}, lambda v: v == -32768, -32768.0),
    ("int32 compared before rounding", _with(np.full((6, 7), 16777216, dtype=np.int32),
                                             at={(2, 2): 16777217, (4, 1): 16777215}),
     {"nodata": 16777217}, lambda v: v == 16777217, 16777216.0),
    ("float64 nodata 0.1", _with(BASE, at={(1, 2): 0.1, (4, 0): np.float64(np.float32(0.1))}),
     {"nodata": 0.1}, lambda v: v == 0.1, np.float32(0.1)),
    ("uint8 nodata it cannot hold", BASE.astype(np.uint8), {"nodata": -9999}, lambda v: v < 0, NODATA),
    ("NaN nodata", _with(BASE, at={(0, 6): np.nan}), {"nodata": float("nan")}, lambda v: np.isnan(v), np.nan),
    ("bool", BASE.astype(np.int64) % 3 == 0, {}, lambda v: v != v, np.nan),
    ("valid_above", _with(BASE, at={(2, 5): -1.0, (3, 0): 0.5}), {"valid_above": 1.0},
     lambda v: ~(v > 1.0), 1.0),
    ("uint16 valid_above", (BASE * 50).astype(np.uint16), {"valid_above": 500}, lambda v: ~(v > 500), 500.0),
    ("big-endian float32", _with(BASE.astype(">f4"), at={(1, 1): np.nan}), {}, lambda v: np.isnan(v), np.nan),
    ("strided view", _with(np.repeat(BASE, 2, axis=1), at={(0, 2): np.nan})[:, ::2], {},
     lambda v: np.isnan(v), np.nan),
    # A valid cell alone in its window: the sum starts from +0.0, so -0.0
    # comes back as +0.0.
    ("lone -0.0 cell", _with(np.full((6, 7), np.nan, np.float32), at={(3, 3): -0.0, (0, 0): 2.5}), {},
     lambda v: np.isnan(v), np.nan),
]


@pytest.mark.parametrize("window", [3, 5, 13])
@pytest.mark.parametrize("name,values,keywords,empty_rule,fill", EMPTY_CASES, ids=[c[0] for c in EMPTY_CASES])
def test_empty_cells_and_dtypes(name, values, keywords, empty_rule, fill, window):
    empty = empty_rule(values)
    assert empty.any() or "cannot hold" in name or name == "bool"
    expected = reference_mean(values.astype(np.float32), empty, window // 2)
    expected[empty] = fill
    got = wavgrid.focal_mean(values, window, **keywords)
    assert got.dtype == np.float32 and got.shape == values.shape
    assert got.tobytes() == expected.astype(np.float32).tobytes()


def test_out_is_filled_and_returned():
    values = fractional(30, 20)
    out = np.full(values.shape, 7.0, dtype=np.float32)
    assert wavgrid.focal_mean(values, 5, valid_above=NODATA, out=out) is out
    assert out.tobytes() == wavgrid.focal_mean(values, 5, valid_above=NODATA).tobytes()


def test_float32_input_is_not_copied():
    values = fractional(1000, 1000)
    values.flags.writeable = False  # read-only input is fine: it is only read
    out = np.empty_like(values)
    for keywords in ({}, {"valid_above": NODATA}, {"nodata": -20000.0}):
        tracemalloc.start()
        wavgrid.focal_mean(values, 9, out=out, **keywords)
        peak = tracemalloc.get_traced_memory()[1]
        tracemalloc.stop()
        assert peak < values.nbytes // 10, keywords


def test_gil_is_released():
    values = fractional(2000, 2000)
    times = {}

    def filter_in_background():
        times["start"] = time.perf_counter()
        wavgrid.focal_mean(values, 61, valid_above=NODATA, threads=1)
        times["end"] = time.perf_counter()

    worker = threading.Thread(target=filter_in_background)
    ticks = []
    worker.start()
    while worker.is_alive():
        ticks.append(time.perf_counter())
        time.sleep(0.001)
    worker.join()
    call = times["end"] - times["start"]
    assert call > 0.05, "the call is too short to show anything"
    inside = [t for t in ticks if times["start"] + 0.2 * call < t < times["end"] - 0.2 * call]
    assert len(inside) >= 5, f"{len(inside)} ticks while a {call:.2f} s call ran"


TE = TypeError
VE = ValueError
_SHARED = np.zeros((4, 4), np.float32)
_READ_ONLY = np.zeros((3, 3), np.float32)
_READ_ONLY.flags.writeable = False
# (name, call, exception, words the message must hold)
ERROR_CASES = [
    ("1-D", lambda: wavgrid.focal_mean(np.zeros(5), 3), VE, "2-D"),
    ("3-D", lambda: wavgrid.focal_mean(np.zeros((2, 3, 4)), 3), VE, "3-D"),
    ("scalar", lambda: wavgrid.focal_mean(1.5, 3), VE, "0-D"),
    ("complex", lambda: wavgrid.focal_mean(np.zeros((3, 3), complex), 3), TE, "complex"),
    ("objects", lambda: wavgrid.focal_mean(np.array([[None, 1]], dtype=object), 3), TE, "objects"),
    ("strings", lambda: wavgrid.focal_mean(np.array([["a", "b"]]), 3), TE, "strings"),
    ("a string", lambda: wavgrid.focal_mean("grid.tif", 3), TE, "str"),
    ("ragged rows", lambda: wavgrid.focal_mean([[1, 2], [3]], 3), VE, "2-D"),
    ("even window", lambda: wavgrid.focal_mean(np.zeros((3, 3)), 4), VE, "odd"),
    ("window 1", lambda: wavgrid.focal_mean(np.zeros((3, 3)), 1), VE, "at least 3"),
    ("window 0", lambda: wavgrid.focal_mean(np.zeros((3, 3)), 0), VE, "at least 3"),
    ("negative window", lambda: wavgrid.focal_mean(np.zeros((3, 3)), -3), VE, "not -3"),
    ("fractional window", lambda: wavgrid.focal_mean(np.zeros((3, 3)), 5.5), VE, "no fractional part"),
    ("NaN window", lambda: wavgrid.focal_mean(np.zeros((3, 3)), np.nan), VE, "no fractional part"),
    ("infinite window", lambda: wavgrid.focal_mean(np.zeros((3, 3)), np.float32(np.inf)), VE, "float inf"),
    ("even float window", lambda: wavgrid.focal_mean(np.zeros((3, 3)), 4.0), VE, "odd"),
    ("bool window", lambda: wavgrid.focal_mean(np.zeros((3, 3)), True), VE, "boolean"),
    ("numpy bool window", lambda: wavgrid.focal_mean(np.zeros((3, 3)), np.array(True)), VE, "boolean"),
    ("window of two values", lambda: wavgrid.focal_mean(np.zeros((3, 3)), np.array([3, 5])), VE, "an int"),
    ("text window", lambda: wavgrid.focal_mean(np.zeros((3, 3)), "3"), VE, "str"),
    ("window past 2**31 - 1", lambda: wavgrid.focal_mean(np.zeros((3, 3)), 2**31 + 1), VE, "at most"),
    ("nodata and valid_above", lambda: wavgrid.focal_mean(np.zeros((3, 3)), 3, nodata=0, valid_above=0), VE,
     "not both"),
    ("text nodata", lambda: wavgrid.focal_mean(np.zeros((3, 3)), 3, nodata="0"), TE, "real number"),
    ("bool nodata", lambda: wavgrid.focal_mean(np.zeros((3, 3)), 3, nodata=np.array(False)), TE, "real number"),
    ("complex nodata", lambda: wavgrid.focal_mean(np.zeros((3, 3)), 3, nodata=1j), TE, "real number"),
    ("nodata of two values", lambda: wavgrid.focal_mean(np.zeros((3, 3)), 3, nodata=np.zeros(2)), TE,
     "0-d array"),
    ("valid_above of one value in 1-D", lambda: wavgrid.focal_mean(np.zeros((3, 3)), 3, valid_above=[0]), TE,
     "real number"),
    ("threads 0", lambda: wavgrid.focal_mean(np.zeros((3, 3)), 3, threads=0), VE, "threads"),
    ("threads 1.5", lambda: wavgrid.focal_mean(np.zeros((3, 3)), 3, threads=1.5), VE, "threads"),
    ("threads past the most", lambda: wavgrid.focal_mean(np.zeros((3, 3)), 3, threads=5000), VE, "1024"),
    ("out float64", lambda: wavgrid.focal_mean(np.zeros((3, 3)), 3, out=np.zeros((3, 3))), TE, "float32"),
    ("out a list", lambda: wavgrid.focal_mean(np.zeros((3, 3)), 3, out=[[0] * 3] * 3), TE, "numpy array"),
    ("out of another shape", lambda: wavgrid.focal_mean(np.zeros((3, 3)), 3, out=np.zeros((3, 4), np.float32)),
     VE, "shape"),
    ("out not contiguous",
     lambda: wavgrid.focal_mean(np.zeros((3, 3)), 3, out=np.zeros((3, 6), np.float32)[:, ::2]), VE,
     "C-contiguous"),
    ("out read-only", lambda: wavgrid.focal_mean(np.zeros((3, 3)), 3, out=_READ_ONLY), VE, "read-only"),
    ("out is values", lambda: wavgrid.focal_mean(_SHARED, 3, out=_SHARED), VE, "overlap"),
    ("out overlaps values", lambda: wavgrid.focal_mean(_SHARED[:2], 3, out=_SHARED[1:3]), VE, "overlap"),
    ("out with a masked array",
     lambda: wavgrid.focal_mean(np.ma.masked_array(np.zeros((3, 3))), 3, out=np.zeros((3, 3), np.float32)), VE,
     "masked array"),
    ("out a masked array",
     lambda: wavgrid.focal_mean(np.zeros((3, 3)), 3, out=np.ma.masked_array(np.zeros((3, 3), np.float32))), TE,
     "plain numpy array"),
    ("statistics of strings", lambda: wavgrid.statistics(np.array(["1"]), 0), TE, "real numbers"),
]


@pytest.mark.parametrize("name,call,exception,words", ERROR_CASES, ids=[c[0] for c in ERROR_CASES])
def test_errors(name, call, exception, words):
    with pytest.raises(exception) as caught:
        call()
    assert words in str(caught.value)


GRID = fractional(23, 19, seed=9)


# (keyword, a value in another form, the plain value it stands for)
@pytest.mark.parametrize("keyword,value,plain", [
    ("window", np.int64(5), 5),
    ("window", np.uint8(5), 5),
    ("window", np.array(5), 5),
    ("window", 5.0, 5),
    ("window", np.float32(5.0), 5),
    ("window", np.array(5.0), 5),
    ("nodata", np.array(-9999.0), -9999.0),
    ("nodata", np.float32(-9999), -9999.0),
    ("nodata", np.int16(-9999), -9999.0),
    ("nodata", np.array(-9999, dtype=np.int32), -9999.0),
    ("valid_above", np.array(250.0), 250.0),
    ("valid_above", np.float64(250), 250.0),
    ("threads", 2.0, 2),
    ("threads", np.array(3), 3),
], ids=lambda v: repr(v) if not isinstance(v, str) else v)
def test_numbers_in_every_form(keyword, value, plain):
    keywords = {"window": 5, keyword: value}
    expected = {"window": 5, keyword: plain}
    window = keywords.pop("window")
    assert (wavgrid.focal_mean(GRID, window, **keywords).tobytes() ==
            wavgrid.focal_mean(GRID, expected.pop("window"), **expected).tobytes())


def _masked(values, mask, **keywords):
    return np.ma.masked_array(values, mask=mask, **keywords)


CHECKER = (np.indices((6, 7)).sum(axis=0) % 3 == 0)
CORNER = np.zeros((6, 7), bool)
CORNER[:2, :3] = True
# Values a filter must not see: huge, infinite, NaN, and the no-data value.
HIDDEN = _with(BASE.astype(np.float32), at={(0, 0): 1e30, (0, 1): np.inf, (1, 0): np.nan, (1, 2): -np.inf})

# (name, masked array, keywords, the cells empty besides the mask)
MASKED_CASES = [
    ("float32 under a mask", _masked(HIDDEN, CORNER), {}, lambda v: np.isnan(v) | (v == -np.inf)),
    ("float32 mask and NaN", _masked(_with(HIDDEN, at={(4, 4): np.nan}), CHECKER), {}, lambda v: ~(v > -np.inf)),
    ("nodata below every cell", _masked(_with(BASE.astype(np.float32), at={(5, 5): NODATA}), CORNER),
     {"nodata": NODATA}, lambda v: v == NODATA),
    ("int16 mask and nodata", _masked(_with((BASE * 10).astype(np.int16), at={(4, 0): -1, (0, 1): -1}), CORNER),
     {"nodata": -1}, lambda v: v == -1),
    ("uint8 valid_above", _masked((BASE * 5).astype(np.uint8), CHECKER), {"valid_above": 60},
     lambda v: ~(v > 60)),
    ("float64, nothing masked", _masked(_with(BASE, at={(2, 2): np.nan}), False), {}, lambda v: np.isnan(v)),
    ("everything masked", _masked(BASE.astype(np.float32), True), {}, lambda v: np.isnan(v)),
    ("big-endian strided view",
     _masked(np.repeat(HIDDEN.astype(">f4"), 2, axis=1), np.repeat(CORNER, 2, axis=1))[:, ::2], {},
     lambda v: ~(v > -np.inf)),
]


@pytest.mark.parametrize("window", [3, 5])
@pytest.mark.parametrize("name,values,keywords,empty_rule", MASKED_CASES, ids=[c[0] for c in MASKED_CASES])
def test_masked_arrays(name, values, keywords, empty_rule, window):
    data = np.ma.getdata(values)
    before = data.tobytes()
    empty = np.ma.getmaskarray(values) | empty_rule(data)
    got = wavgrid.focal_mean(values, window, **keywords)
    assert isinstance(got, np.ma.MaskedArray) and got.dtype == np.float32 and got.shape == values.shape
    assert (got.mask == empty).all()
    assert np.isnan(got.data[empty]).all()
    # The valid cells: the definition, and the same array with NaN in the
    # masked cells.
    expected = reference_mean(data.astype(np.float32), empty, window // 2)
    assert got.data[~empty].tobytes() == expected[~empty].tobytes()
    filled = np.where(np.ma.getmaskarray(values), np.nan, data.astype(np.float64))
    plain = wavgrid.focal_mean(filled, window, **keywords)
    assert got.data[~empty].tobytes() == plain[~empty].tobytes()
    assert data.tobytes() == before  # the cells under the mask are left as they were


FLOAT32_DEFAULT_FILL = np.ma.default_fill_value(np.float32(0))


@pytest.mark.parametrize("values,fill_value", [
    (_masked(BASE.astype(np.int16), CORNER, fill_value=-32768), np.float32(-32768)),  # as rasterio reads a band
    (_masked(BASE, CORNER, fill_value=-9999.5), np.float32(-9999.5)),
    (_masked(BASE, CORNER, fill_value=1e300), FLOAT32_DEFAULT_FILL),  # beyond float32: numpy's default
    (_masked(BASE > 20, CORNER), FLOAT32_DEFAULT_FILL),  # not a number
])
def test_a_masked_result_keeps_the_fill_value_float32_holds(values, fill_value):
    assert wavgrid.focal_mean(values, 3).fill_value == fill_value


def test_statistics_and_write_grid_of_a_masked_array(tmp_path):
    data = _with(BASE.astype(np.float32), at={(5, 6): NODATA, (0, 0): np.nan})
    data[CORNER] = 1e30  # hidden values that would change every statistic
    values = _masked(data, CORNER)
    with_nan = np.where(CORNER, np.float32(np.nan), data)
    assert wavgrid.statistics(values, NODATA) == wavgrid.statistics(with_nan, NODATA)
    assert wavgrid.statistics(values, NODATA).maximum < 1e30
    path = tmp_path / "masked.grd"
    wavgrid.write_grid(path, values, NODATA)
    written = wavgrid.read_grid(path)
    expected = np.where(CORNER | np.isnan(data), np.float32(NODATA), data)
    assert written.values.tobytes() == expected.tobytes()
    assert written.header[6:].tobytes() == np.array(wavgrid.statistics(with_nan, NODATA), "<f4").tobytes()


def _masked_holes(rows, columns):
    cells = fractional(rows, columns, seed=7)
    return np.ma.masked_array(cells, mask=np.random.default_rng(8).random(cells.shape) < 0.1)


# (name, values, keywords, window, rows, columns): parts narrower than the
# grid are computed a pass of rows at a time; whole-number grids carry their
# integer sums from pass to pass (passes are at least 256 rows).
PART_CASES = [
    ("whole numbers, many passes", whole(900, 70, 40), {"nodata": NODATA}, 21, slice(13, 870), slice(10, 60)),
    ("whole numbers, full width", whole(600, 50, 40), {"nodata": NODATA}, 41, slice(20, 580), slice(None)),
    ("fractions, refilled", fractional(700, 40), {"nodata": NODATA}, 5, slice(2, 699), slice(2, 38)),
    ("fractions, threshold", fractional(300, 30), {"valid_above": -10000}, 7, slice(3, 297), slice(0, 27)),
    ("masked", _masked_holes(80, 60), {}, 9, slice(4, 76), slice(4, 56)),
    ("planes", np.stack([fractional(40, 30, seed=s) for s in (3, 4)]), {"nodata": NODATA}, 5, slice(2, 38),
     slice(2, 28)),
    ("empty part", fractional(20, 20), {}, 3, slice(5, 5), slice(0, 20)),
]


@pytest.mark.parametrize("threads", [1, 3])
@pytest.mark.parametrize("name,values,keywords,window,rows,columns", PART_CASES, ids=[c[0] for c in PART_CASES])
def test_a_part_has_the_bits_of_the_whole(name, values, keywords, window, rows, columns, threads):
    from wavgrid import _filter

    part = _filter.focal_mean_part(values, window, keywords.get("nodata"), keywords.get("valid_above"), threads,
                                   rows, columns)
    planes = values.reshape((-1,) + values.shape[-2:])
    whole_result = np.ma.stack([wavgrid.focal_mean(plane, window, threads=threads, **keywords) for plane in planes])
    expected = whole_result.reshape(values.shape)[..., rows, columns]
    assert part.flags.c_contiguous and part.dtype == np.float32
    assert np.ma.getdata(part).tobytes() == np.ma.getdata(expected).tobytes()
    assert np.array_equal(np.ma.getmaskarray(part), np.ma.getmaskarray(expected))
    if not isinstance(values, np.ma.MaskedArray):
        out = np.full(part.shape, 7.0, np.float32)
        filled = _filter.focal_mean_part(values, window, keywords.get("nodata"), keywords.get("valid_above"),
                                         threads, rows, columns, out=out)
        assert filled is out and out.tobytes() == part.tobytes()


def test_a_part_outside_the_grid_is_refused():
    with pytest.raises(ValueError, match="within the grid"):
        _core.filter(np.zeros((4, 4), np.float32), np.zeros((3, 3), np.float32), 1, 0.0, 0.0, False, 1, 2, 0)
