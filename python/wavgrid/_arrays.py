"""Checking and converting the arguments the public functions take, and
the one rule for which cells are empty."""

from __future__ import annotations

import math
import operator
import os
from typing import Any, Literal, NamedTuple, Optional, Tuple, Union, cast

import numpy as np

from . import _core

# What the public functions take as a window, a thread count or a no-data
# value: Python and numpy numbers, and 0-d arrays.
Number = Union[int, float, np.integer, np.floating, np.ndarray]

# The largest window wavgrid takes: its window size is a signed 32-bit number.
MAX_WINDOW = 2**31 - 1

_REFUSED_KINDS = {
    "c": "complex numbers (pass values.real, or abs(values), to filter a real part)",
    "O": "Python objects",
    "U": "strings",
    "S": "bytes",
    "V": "structured records",
    "M": "dates",
    "m": "time spans",
}


def _unwrapped(value: Any) -> Any:
    """A 0-d numpy array as the scalar it holds; anything else as it is."""
    if isinstance(value, np.ndarray) and value.ndim == 0:
        return value[()]
    return value


def whole_number(value: Any, wanted: str) -> int:
    """value as an int: an int, a numpy integer, a float with no fractional
    part (5.0) or a 0-d array of one. A bool, a fraction, NaN, an infinity
    and anything else raise ValueError saying what was wanted."""
    value = _unwrapped(value)
    if isinstance(value, (bool, np.bool_)):
        raise ValueError(f"{wanted}, not the boolean {value!r}")
    try:
        return operator.index(value)
    except TypeError:
        pass
    if isinstance(value, (float, np.floating)):
        if math.isfinite(value) and float(value).is_integer():
            return int(value)
        raise ValueError(f"{wanted} (an int, or a float with no fractional part such as 5.0), "
                         f"not the float {value!r}")
    raise ValueError(f"{wanted} (an int, or a float with no fractional part such as 5.0), not {value!r} "
                     f"of type {type(value).__name__}")


def half_width(window: Any) -> int:
    """The cells a window spans on each side of its centre, checking the window."""
    size = whole_number(window, "window must be an odd whole number of at least 3")
    if size < 3 or size % 2 != 1:
        raise ValueError(f"window must be an odd whole number of at least 3 (3, 5, 7, ...), not {size}")
    if size > MAX_WINDOW:
        raise ValueError(f"window may be at most {MAX_WINDOW} (2**31 - 1), not {size}")
    return size // 2


def real_array(values: Any, name: str = "values", wanted: str = "an array") -> np.ndarray:
    """values as a numpy array of real numbers, not yet converted; a numpy
    masked array stays one, with its mask. ``wanted`` is what messages
    call the array that was expected."""
    if isinstance(values, (str, bytes)):
        raise TypeError(f"{name} must be {wanted} of real numbers, not {type(values).__name__}")
    array: np.ndarray
    if isinstance(values, np.ma.MaskedArray):
        array = values
    else:
        try:
            array = np.asarray(values)
        except (ValueError, TypeError) as e:
            raise ValueError(f"{name} must be {wanted} of real numbers: {e}") from None
    if array.dtype.kind in _REFUSED_KINDS:
        raise TypeError(f"{name} must hold real numbers, not {_REFUSED_KINDS[array.dtype.kind]} "
                        f"(dtype {array.dtype})")
    if array.dtype.kind not in "biuf":
        raise TypeError(f"{name} must hold real numbers, not dtype {array.dtype}")
    return array


def real_grid(values: Any, name: str = "values") -> np.ndarray:
    """values as a 2-D numpy array of real numbers (a masked array stays
    one), not yet converted."""
    array = real_array(values, name, "a 2-D array")
    if array.ndim != 2:
        raise ValueError(f"{name} must be a 2-D array (rows x columns), not {array.ndim}-D "
                         f"of shape {array.shape}")
    return array


def as_float32(array: np.ndarray) -> np.ndarray:
    """The array as float32 in C order: itself when it already is one."""
    if array.dtype == np.float32 and array.dtype.isnative and array.flags.c_contiguous:
        return array
    with np.errstate(over="ignore"):  # beyond float32's range becomes +-inf
        return np.ascontiguousarray(array, dtype=np.float32)


def real_number(value: Any, name: str) -> Any:
    """A real number: a Python or numpy int or float, or a 0-d array of
    one, as a scalar. A bool, a complex number, a string or an array of
    more than one value raise TypeError."""
    value = _unwrapped(value)
    if isinstance(value, (bool, np.bool_)) or not isinstance(value, (int, float, np.integer, np.floating)):
        raise TypeError(f"{name} must be a real number (an int or a float, numpy's too, or a 0-d array "
                        f"of one), not {value!r}")
    return value


def float32_scalar(value: Any, name: str) -> np.float32:
    """A real number rounded to float32."""
    value = real_number(value, name)
    with np.errstate(over="ignore"):
        return np.float32(value)


def check_empty_rule(nodata: Any, valid_above: Any) -> None:
    """Refuses giving both ways of marking empty cells, or a value that is
    not a real number."""
    if nodata is not None and valid_above is not None:
        raise ValueError("give nodata (cells equal to it are empty) or valid_above (cells not above it "
                         "are empty), not both")
    for name, value in (("nodata", nodata), ("valid_above", valid_above)):
        if value is not None:
            float32_scalar(value, name)


class EmptyRule(NamedTuple):
    """A grid as the kernel reads it. ``cells`` (float32, C order) holds an
    empty cell wherever a cell is not greater than ``threshold`` (NaN cells
    among them); the kernel writes the empty cells of its result as
    ``threshold``, and as ``fill`` when ``refill`` is set. ``masked``: the
    grid was a numpy masked array, so its result is one too."""

    cells: np.ndarray
    threshold: np.float32
    fill: np.float32
    refill: bool
    masked: bool

    def empty(self, part: Any = ...) -> np.ndarray:
        """The empty cells of ``cells[part]`` (the whole grid by default), as
        a boolean array of that part's shape."""
        return ~(self.cells[part] > self.threshold)


def empty_rule(grid: np.ndarray, nodata: Any = None, valid_above: Any = None) -> EmptyRule:
    """Which cells of ``grid`` (from ``real_array``; any shape) are empty: the
    one place that says so. A cell is empty when any of these says it is:
    it is NaN (or -inf, which lies below every threshold); it is masked, in
    a numpy masked array; it equals ``nodata`` compared in the grid's own
    dtype; it is not greater than ``valid_above``. Empty cells come back as
    ``nodata`` or ``valid_above`` (rounded to float32), else as NaN; in a
    masked array's result always as NaN, under the mask.

    The user's array is never written: cells are copied where the rule has
    to mark some of them NaN."""
    masked = isinstance(grid, np.ma.MaskedArray)
    mask = np.ma.getmask(grid)
    data = np.ma.getdata(grid)
    cells = as_float32(data)
    nan = np.float32(np.nan)
    if valid_above is not None:
        threshold = float32_scalar(valid_above, "valid_above")
        return EmptyRule(_nan_where(cells, data, mask), threshold, nan if masked else threshold, masked, masked)

    fill = nan if nodata is None or masked else float32_scalar(nodata, "nodata")
    equal = None
    if nodata is not None and not np.isnan(float32_scalar(nodata, "nodata")):
        equal = equal_in_dtype(real_number(nodata, "nodata"), data.dtype)
    if equal is not None and not masked and data.dtype == np.float32 and _core.nothing_below(cells, float(equal)):
        # No cell lies below nodata (the usual case), so "equal to nodata"
        # is "not above nodata": the kernel reads the cells where they are.
        return EmptyRule(cells, np.float32(equal), np.float32(equal), False, False)
    # Otherwise every empty cell is made NaN and the threshold is -inf: the
    # kernel writes empty cells as -inf, and they are written as the fill
    # once each row is done.
    if equal is not None:
        cells = _nan_where(cells, data, data == equal)
    return EmptyRule(_nan_where(cells, data, mask), np.float32(-np.inf), fill, True, masked)


def _nan_where(cells: np.ndarray, data: np.ndarray, where: Any) -> np.ndarray:
    """cells with NaN where ``where`` is set; a copy when cells is the
    caller's own array ``data``."""
    if where is np.ma.nomask or not np.any(where):
        return cells
    if cells is data:
        cells = cells.copy()
    cells[where] = np.nan
    return cells


def equal_in_dtype(value: Any, dtype: np.dtype) -> Optional[Union[np.number, np.bool_]]:
    """value (not NaN) as a number of dtype that cells equal when they equal
    value, or None when no number of that dtype equals it."""
    if dtype.kind == "f":
        with np.errstate(over="ignore"):
            return dtype.type(value)
    number = float(value) if not isinstance(value, (int, np.integer)) else int(value)
    if isinstance(number, float):
        if not number.is_integer():
            return None
        number = int(number)
    if dtype.kind == "b":
        return np.bool_(number) if number in (0, 1) else None
    info = np.iinfo(dtype)
    return dtype.type(number) if info.min <= number <= info.max else None


def threads_setting(threads: Any) -> int:
    """The thread count for the kernel; 0 keeps WAVGRID_THREADS or the default."""
    if threads is None:
        return 0
    wanted = f"threads must be a whole number from 1 to {_core.MAX_THREADS}"
    count = whole_number(threads, wanted)
    if not 1 <= count <= _core.MAX_THREADS:
        raise ValueError(f"{wanted}, not {count}")
    return count


# How a window's mean is rounded: every valid cell's float32 sum rounded
# after each addition in row order, or its exact sum rounded once.
Rounding = Literal["sequential", "once"]
ROUNDINGS = ("sequential", "once")


def rounding_setting(rounding: Any) -> Rounding:
    """The rounding asked for, checked: "sequential" or "once"."""
    if not isinstance(rounding, str) or rounding not in ROUNDINGS:
        raise ValueError(f'rounding must be "sequential" or "once", not {rounding!r}')
    return cast(Rounding, rounding)


def output_array(out: Any, shape: Tuple[int, ...], values: np.ndarray) -> np.ndarray:
    """The array to write the result into: `out`, checked, or a new one."""
    if out is None:
        return _core.empty_cells(*shape)
    if not isinstance(out, np.ndarray) or isinstance(out, np.ma.MaskedArray):
        raise TypeError(f"out must be a plain numpy array, not {type(out).__name__}")
    if out.dtype != np.float32 or not out.dtype.isnative:
        raise TypeError(f"out must be a float32 array, not {out.dtype}")
    if out.shape != shape:
        raise ValueError(f"out must have the shape of values, {shape}, not {out.shape}")
    if not out.flags.c_contiguous:
        raise ValueError("out must be C-contiguous (rows one after another, as np.empty makes it)")
    if not out.flags.writeable:
        raise ValueError("out is read-only")
    if np.may_share_memory(out, values):
        raise ValueError("out may not overlap values: every output cell is computed from the input as it "
                         "was, so the input must stay unchanged while the filter runs")
    return out


def file_name(path: Any) -> Tuple[bytes, str]:
    """A path as the bytes to open it by and the text to name it by."""
    path = os.fspath(path)
    return os.fsencode(path), os.fsdecode(path)
