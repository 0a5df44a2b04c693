"""Checking and converting the arguments the public functions take."""

from __future__ import annotations

import operator
import os
from typing import Any, Optional

import numpy as np

from . import _core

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


def whole_number(value: Any, wanted: str) -> int:
    """value as an int; bool, float and anything else raise ValueError
    saying what was wanted."""
    if isinstance(value, (bool, np.bool_)):
        raise ValueError(f"{wanted}, not the boolean {value!r}")
    try:
        return operator.index(value)
    except TypeError:
        raise ValueError(f"{wanted} (an int), not {value!r} of type {type(value).__name__}") from None


def half_width(window: Any) -> int:
    """The cells a window spans on each side of its centre, checking the window."""
    size = whole_number(window, "window must be an odd whole number of at least 3")
    if size < 3 or size % 2 != 1:
        raise ValueError(f"window must be an odd whole number of at least 3 (3, 5, 7, ...), not {size}")
    if size > MAX_WINDOW:
        raise ValueError(f"window may be at most {MAX_WINDOW} (2**31 - 1), not {size}")
    return size // 2


def real_grid(values: Any, name: str = "values") -> np.ndarray:
    """values as a 2-D numpy array of real numbers, not yet converted."""
    if isinstance(values, (str, bytes)):
        raise TypeError(f"{name} must be a 2-D array of real numbers, not {type(values).__name__}")
    try:
        array = np.asarray(values)
    except (ValueError, TypeError) as e:
        raise ValueError(f"{name} must be a 2-D array of real numbers: {e}") from None
    if array.dtype.kind in _REFUSED_KINDS:
        raise TypeError(f"{name} must hold real numbers, not {_REFUSED_KINDS[array.dtype.kind]} "
                        f"(dtype {array.dtype})")
    if array.dtype.kind not in "biuf":
        raise TypeError(f"{name} must hold real numbers, not dtype {array.dtype}")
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


def float32_scalar(value: Any, name: str) -> np.float32:
    """A real number rounded to float32."""
    if isinstance(value, (bool, np.bool_)) or not isinstance(value, (int, float, np.integer, np.floating)):
        raise TypeError(f"{name} must be a real number, not {value!r}")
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


def equal_in_dtype(value: Any, dtype: np.dtype) -> Optional[np.generic]:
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


def output_array(out: Any, shape: tuple, values: np.ndarray) -> np.ndarray:
    """The array to write the result into: `out`, checked, or a new one."""
    if out is None:
        return _core.empty_cells(*shape)
    if not isinstance(out, np.ndarray):
        raise TypeError(f"out must be a numpy array, not {type(out).__name__}")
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


def file_name(path: Any) -> tuple:
    """A path as the bytes to open it by and the text to name it by."""
    path = os.fspath(path)
    return os.fsencode(path), os.fsdecode(path)
