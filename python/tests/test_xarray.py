"""wavgrid.xarray: rows and columns found by name in any position, Datasets,
and the kernel's threads and the rounding asked for reaching every function
that filters."""

import dask
import dask.array as da
import numpy as np
import pytest
import rioxarray  # noqa: F401  (the rio accessor, as users have it)
import xarray as xr

import wavgrid
import wavgrid._filter
import wavgrid.dask
import wavgrid.xarray

WINDOW = 5


def cells(shape, seed=1):
    rng = np.random.default_rng(seed)
    values = (rng.random(shape) * 1000).astype(np.float32)
    values[rng.random(shape) < 0.06] = np.nan
    return values


def by_planes(values, row_axis, column_axis, **keywords):
    """wavgrid.focal_mean of each plane of rows and columns, in the axes'
    own places: what filtering over those two axes gives."""
    moved = np.moveaxis(values, (row_axis, column_axis), (-2, -1))
    means = np.stack([wavgrid.focal_mean(plane, WINDOW, **keywords) for plane in moved.reshape(-1, *moved.shape[-2:])])
    return np.moveaxis(means.reshape(moved.shape), (-2, -1), (row_axis, column_axis))


def with_spatial_dims(array, y, x):
    return array.rio.set_spatial_dims(x_dim=x, y_dim=y)


def with_axis_attributes(array, y, x):
    return array.assign_coords({y: (y, np.arange(array.sizes[y]), {"axis": "Y"}),
                                x: (x, np.arange(array.sizes[x]), {"axis": "X"})})


# (name, dims, dims=, what to do to the array first, the axes of rows and columns)
DIMS = [
    ("band last", ("y", "x", "band"), None, None, (0, 1)),
    ("x before y", ("x", "y"), None, None, (1, 0)),
    ("band between", ("x", "band", "y"), None, None, (2, 0)),
    ("lat and lon", ("time", "lat", "lon"), None, None, (1, 2)),
    ("LONGITUDE before LATITUDE", ("LONGITUDE", "LATITUDE", "time"), None, None, (1, 0)),
    ("capital Y and X", ("X", "Y"), None, None, (1, 0)),
    ("2-D of other names", ("col", "row"), None, None, (0, 1)),
    ("dims= on other names", ("a", "b", "c"), ("c", "a"), None, (2, 0)),
    ("dims= wins over y and x", ("y", "x"), ("x", "y"), None, (1, 0)),
    ("dims= wins over rioxarray", ("north", "east"), ("east", "north"), lambda a: with_spatial_dims(a, "north", "east"),
     (1, 0)),
    ("rioxarray's spatial dims", ("east", "north"), None, lambda a: with_spatial_dims(a, "north", "east"), (1, 0)),
    ("rioxarray reads CF axes", ("t", "j", "i"), None, lambda a: with_axis_attributes(a, "i", "j"), (2, 1)),
]


@pytest.mark.parametrize("backing", ["numpy", "dask"])
@pytest.mark.parametrize("name,dims,given,prepare,axes", DIMS, ids=[c[0] for c in DIMS])
def test_rows_and_columns_by_name_in_any_position(name, dims, given, prepare, axes, backing):
    shape = (19, 23, 3, 2)[:len(dims)]
    values = cells(shape)
    array = xr.DataArray(values, dims=dims, name="heights", attrs={"units": "m"})
    if backing == "dask":
        array = array.chunk({dims[0]: 7, dims[1]: 8})
    if prepare:  # last: rioxarray's spatial dims stay with this object only
        array = prepare(array)
    result = wavgrid.xarray.focal_mean(array, WINDOW, dims=given)
    assert result.dims == array.dims and result.shape == array.shape and result.name == "heights"
    assert dask.is_dask_collection(result.data) == (backing == "dask")
    assert result.values.tobytes() == by_planes(values, *axes).tobytes()
    assert array.wavgrid.focal_mean(WINDOW, dims=given).values.tobytes() == result.values.tobytes()


def test_a_transposed_array_gives_the_transpose():
    values = cells((21, 17))
    straight = wavgrid.xarray.focal_mean(xr.DataArray(values, dims=("y", "x")), WINDOW)
    turned = wavgrid.xarray.focal_mean(xr.DataArray(values.T, dims=("x", "y")), WINDOW)
    assert turned.values.tobytes() == np.ascontiguousarray(straight.values.T).tobytes()


# (name, dims, dims=, words the message must hold)
DIM_ERRORS = [
    ("three unknown dims", ("a", "b", "c"), None, "('a', 'b', 'c')"),
    ("three unknown dims say dims=", ("a", "b", "c"), None, "dims=(rows, columns)"),
    ("two pairs", ("lat", "lon", "Y", "X"), None, "more than one way"),
    ("one half alone", ("band", "lat"), None, "'lat' but no 'lon'"),
    ("one half alone in 3-D", ("band", "y", "c"), None, "'y' but no 'x'"),
    ("a name twice in other cases", ("Lat", "LAT", "lon"), None, "both 'Lat' and 'LAT'"),
    ("dims= not a dim", ("y", "x"), ("y", "z"), "'z' is not a dim"),
    ("dims= one dim twice", ("y", "x"), ("y", "y"), "twice"),
    ("dims= a string", ("y", "x"), "yx", "two dims"),
    ("dims= of three", ("a", "b", "c"), ("a", "b", "c"), "two dims"),
]


@pytest.mark.parametrize("name,dims,given,words", DIM_ERRORS, ids=[c[0] for c in DIM_ERRORS])
def test_rows_and_columns_that_cannot_be_told_are_refused(name, dims, given, words):
    array = xr.DataArray(np.zeros((4,) * len(dims), np.float32), dims=dims)
    with pytest.raises(ValueError) as caught:
        wavgrid.xarray.focal_mean(array, 3, dims=given)
    assert words in str(caught.value)
    with pytest.raises(ValueError):
        wavgrid.xarray.focal_mean(array.to_dataset(name="v"), 3, dims=given)


def dataset(chunked):
    heights = cells((20, 24), seed=2)
    heights[3, :4] = -9999.0
    bands = (np.nan_to_num(cells((2, 20, 24), seed=3)) * 10).astype(np.int16)
    bands[:, 5, 5:9] = -1
    ds = xr.Dataset(
        {"heights": (("y", "x"), heights, {"_FillValue": -9999.0, "units": "m"}),
         "bands": (("band", "y", "x"), bands, {"_FillValue": -1}),
         "profile": (("x",), np.arange(24.0)),
         "label": ((), "survey")},
        coords={"y": np.arange(20) * -30.0, "x": np.arange(24) * 30.0},
        attrs={"title": "two grids"})
    return ds.chunk({"y": 9, "x": 10}) if chunked else ds


@pytest.mark.parametrize("chunked", [False, True], ids=["numpy", "dask"])
def test_a_dataset_has_each_grid_filtered_with_its_own_nodata(chunked):
    ds = dataset(chunked)
    for result in (wavgrid.xarray.focal_mean(ds, WINDOW), ds.wavgrid.focal_mean(WINDOW)):
        assert dask.is_dask_collection(result["heights"].data) == chunked
        assert result["heights"].values.tobytes() == wavgrid.focal_mean(ds["heights"].values, WINDOW,
                                                                         nodata=-9999.0).tobytes()
        assert result["bands"].values.tobytes() == by_planes(ds["bands"].values, 1, 2, nodata=-1).tobytes()
        assert result["heights"].attrs == ds["heights"].attrs and result["bands"].attrs == ds["bands"].attrs
        for kept in ("profile", "label"):
            assert result[kept].identical(ds[kept])
        assert result.attrs == ds.attrs and list(result.data_vars) == list(ds.data_vars)
        assert result["x"].equals(ds["x"]) and result["y"].equals(ds["y"])
    # nodata= given is every variable's.
    given = wavgrid.xarray.focal_mean(ds, WINDOW, nodata=-1)
    assert given["heights"].values.tobytes() == wavgrid.focal_mean(ds["heights"].values, WINDOW,
                                                                    nodata=-1).tobytes()


@pytest.mark.parametrize("ds,words", [
    (xr.Dataset({"profile": (("x",), np.arange(5.0)), "section": (("y",), np.arange(4.0))}), "no data variable"),
    (xr.Dataset({"names": (("y", "x"), np.full((3, 3), "a"))}), "'names'"),
], ids=["nothing to filter", "a grid of strings"])
def test_datasets_refused(ds, words):
    with pytest.raises((ValueError, TypeError)) as caught:
        wavgrid.xarray.focal_mean(ds, 3)
    assert words in str(caught.value)


@pytest.fixture
def kernel_threads(monkeypatch):
    """The threads every kernel call in this process was given (None: the
    default)."""
    seen = []
    original = wavgrid._core.filter

    def recording(*args, **keywords):
        seen.append(args[6] or None)
        return original(*args, **keywords)

    monkeypatch.setattr(wavgrid._core, "filter", recording)
    return seen


GRID = cells((30, 26), seed=4)
LAZY = da.from_array(GRID, chunks=(10, 13))
PLAIN = xr.DataArray(GRID, dims=("y", "x"))

# (name, call, scheduler, the threads each kernel call must get)
THREADS = [
    ("dask by default, a worker thread each", lambda: wavgrid.dask.focal_mean(LAZY, WINDOW), "threads", 1),
    ("dask given", lambda: wavgrid.dask.focal_mean(LAZY, WINDOW, threads=3), "threads", 3),
    ("dask by default, synchronous", lambda: wavgrid.dask.focal_mean(LAZY, WINDOW), "synchronous", None),
    ("xarray on numpy", lambda: wavgrid.xarray.focal_mean(PLAIN, WINDOW, threads=2), None, 2),
    ("xarray on dask", lambda: wavgrid.xarray.focal_mean(PLAIN.chunk(10), WINDOW, threads=2), "threads", 2),
    ("DataArray accessor", lambda: PLAIN.wavgrid.focal_mean(WINDOW, threads=2), None, 2),
    ("Dataset accessor", lambda: PLAIN.to_dataset(name="h").wavgrid.focal_mean(WINDOW, threads=2), None, 2),
]


@pytest.mark.parametrize("name,call,scheduler,threads", THREADS, ids=[c[0] for c in THREADS])
def test_threads_reach_the_kernel(kernel_threads, name, call, scheduler, threads):
    result = call()
    if isinstance(result, xr.Dataset):
        result = result["h"]
    with dask.config.set(scheduler=scheduler or "synchronous"):
        computed = np.asarray(result.compute() if hasattr(result, "compute") else result)
    assert kernel_threads and set(kernel_threads) == {threads}
    assert computed.tobytes() == wavgrid.focal_mean(GRID, WINDOW).tobytes()


@pytest.mark.parametrize("call", [
    lambda: wavgrid.dask.focal_mean(LAZY, WINDOW, threads=0),
    lambda: wavgrid.xarray.focal_mean(PLAIN.chunk(10), WINDOW, threads=1.5),
    lambda: PLAIN.to_dataset(name="h").wavgrid.focal_mean(WINDOW, threads=5000),
])
def test_threads_out_of_range_are_refused_at_the_call(call):
    with pytest.raises(ValueError, match="threads"):
        call()


STACK = cells((2, 30, 26), seed=6)

# (name, DataArray, the axes of its rows and columns) for rounding="once".
ONCE_ARRAYS = [
    ("numpy", PLAIN, (0, 1)),
    ("dask, uneven chunks narrower than the window", PLAIN.chunk({"y": (7, 20, 3), "x": (4, 4, 18)}), (0, 1)),
    ("x before y", PLAIN.transpose("x", "y"), (1, 0)),
    ("bands on dask", xr.DataArray(STACK, dims=("band", "y", "x")).chunk({"y": 11, "x": 9}), (1, 2)),
]
ONCE_CALLS = [
    ("function", lambda a, **k: wavgrid.xarray.focal_mean(a, WINDOW, **k)),
    ("DataArray accessor", lambda a, **k: a.wavgrid.focal_mean(WINDOW, **k)),
    ("Dataset accessor", lambda a, **k: a.to_dataset(name="h").wavgrid.focal_mean(WINDOW, **k)["h"]),
]


@pytest.mark.parametrize("how,call", ONCE_CALLS, ids=[c[0] for c in ONCE_CALLS])
@pytest.mark.parametrize("name,array,axes", ONCE_ARRAYS, ids=[c[0] for c in ONCE_ARRAYS])
def test_rounding_once_through_the_function_and_the_accessors(name, array, axes, how, call):
    values = np.asarray(array.values)
    expected = by_planes(values, *axes, rounding="once")
    assert expected.tobytes() != by_planes(values, *axes).tobytes(), "no cell tells the two apart"
    result = call(array, rounding="once")
    assert result.dims == array.dims
    assert np.asarray(result.values).tobytes() == expected.tobytes()
    assert np.asarray(call(array, rounding="sequential").values).tobytes() == by_planes(values, *axes).tobytes()


def _packed(decoded):
    """int16 cells packed with scale_factor 10 and a valid_range of [0, 1000]
    in packed units, as xarray holds them decoded (NaN where empty, the
    packing in the encoding) or not."""
    stored = np.where(np.isnan(cells((12, 14))), -32768, np.arange(168).reshape(12, 14) * 7).astype(np.int16)
    attrs = {"valid_range": np.array([0, 1000], np.int16), "units": "m"}
    if not decoded:
        return xr.DataArray(stored, dims=("y", "x"), attrs={**attrs, "scale_factor": 10.0, "_FillValue": -32768})
    values = np.where(stored == -32768, np.nan, stored * np.float32(10)).astype(np.float32)
    array = xr.DataArray(values, dims=("y", "x"), attrs=attrs)
    array.encoding.update(dtype="int16", scale_factor=10.0, _FillValue=-32768)
    return array


@pytest.mark.parametrize("backing", ["numpy", "dask"])
def test_result_attributes_say_what_its_cells_hold(backing):
    chunk = (lambda a: a.chunk(5)) if backing == "dask" else (lambda a: a)
    heights = xr.DataArray(np.where(np.isnan(cells((12, 14))), -9999, cells((12, 14), 2)), dims=("y", "x"))
    mean = wavgrid.xarray.focal_mean(chunk(heights), 3, nodata=-9999)
    # The empty cells hold -9999, and _FillValue says so to every writer.
    assert mean.attrs["_FillValue"] == -9999 and "_FillValue" not in mean.encoding
    assert ((mean.values == -9999) == (np.isnan(cells((12, 14))) | np.isnan(cells((12, 14), 2)))).all()

    # Unpacked: the valid range is the unpacked one, which the means lie in.
    decoded = wavgrid.xarray.focal_mean(chunk(_packed(True)), 3)
    assert decoded.attrs["valid_range"].tolist() == [0.0, 10000.0] and decoded.attrs["units"] == "m"
    assert "scale_factor" not in decoded.encoding and np.nanmax(decoded.values) <= 10000
    # Still packed (opened with mask_and_scale=False): the means are of the
    # packed numbers, with the packing and the packed range kept.
    raw = wavgrid.xarray.focal_mean(chunk(_packed(False)), 3)
    assert raw.attrs["valid_range"].tolist() == [0, 1000] and raw.attrs["scale_factor"] == 10.0
    assert raw.attrs["_FillValue"] == -32768 and raw.values.max() <= 1000
    assert ((raw.values == -32768) == np.isnan(decoded.values)).all()
    # Cells beyond the valid range are empty, and stay so.
    assert np.isnan(decoded.values).sum() > np.isnan(cells((12, 14))).sum()

    # missing_value and _Unsigned say how the source's numbers are read: they
    # are applied, and not kept, for the means need neither.
    with_missing = heights.assign_attrs(missing_value=-9999.0, units="m")
    mean = wavgrid.xarray.focal_mean(chunk(with_missing), 3)
    assert "missing_value" not in mean.attrs and mean.attrs["units"] == "m"
    # (rioxarray, once imported, takes missing_value for rio.nodata: then the
    # empty cells hold it as the declared _FillValue, else they are NaN.)
    got = mean.values
    empty = np.isnan(got) | (got == mean.attrs.get("_FillValue", np.nan))
    expected = wavgrid.focal_mean(np.where(heights.values == -9999, np.nan, heights.values).astype(np.float32), 3)
    assert (empty == np.isnan(expected)).all() and got[~empty].tobytes() == expected[~empty].tobytes()
    signed = xr.DataArray(np.arange(-84, 84, dtype=np.int8).reshape(12, 14), dims=("y", "x"),
                          attrs={"_Unsigned": "true"})
    mean = wavgrid.xarray.focal_mean(chunk(signed), 3)
    assert "_Unsigned" not in mean.attrs
    assert mean.values.tobytes() == wavgrid.focal_mean(signed.values.view(np.uint8), 3).tobytes()


def test_without_dask_or_zarr_installed():
    import subprocess
    import sys

    code = ("import sys\n"
            "for name in ('dask', 'zarr', 'distributed'): sys.modules[name] = None  # as if not installed\n"
            "import numpy as np, xarray as xr, wavgrid.xarray\n"
            "mean = wavgrid.xarray.focal_mean(xr.DataArray(np.arange(16.0).reshape(4, 4), dims=('y', 'x')), 3)\n"
            "print(float(mean[0, 0]))\n")
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, cwd="/")
    assert done.returncode == 0, done.stderr
    assert done.stdout.split() == ["2.5"]
