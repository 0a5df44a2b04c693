"""The CF attributes that say which stored cells are missing, applied as
xarray decodes them: ``_Unsigned`` first (signed integers read as unsigned,
or the reverse), then the cells equal to ``_FillValue`` or to any
``missing_value``; and, as netCDF readers and GDAL take them, the cells
outside ``valid_min``/``valid_max``/``valid_range``, compared with the
stored (packed) numbers. ``scale_factor`` and ``add_offset`` change no
cell's emptiness: a packed array is filtered as stored, and the result
keeps them."""

from __future__ import annotations

from typing import Any, List, Mapping, NamedTuple, Optional, Tuple

import numpy as np

from . import _arrays

# Attributes that say which cells are missing, or how stored numbers read,
# and so describe the stored array rather than its float32 means.
MASKING_ATTRS = ("_FillValue", "missing_value", "_Unsigned")
RANGE_ATTRS = ("valid_min", "valid_max", "valid_range")
PACKING_ATTRS = ("scale_factor", "add_offset")


class StoredRule(NamedTuple):
    """Which stored cells are missing."""

    view: Optional[np.dtype]      # the dtype the stored integers are read as (_Unsigned), else None
    equal: Tuple[Any, ...]        # missing values, as numbers of the stored (viewed) dtype
    low: Optional[float]          # the valid range, in stored units (None: open)
    high: Optional[float]

    @property
    def marks_cells(self) -> bool:
        return bool(self.equal) or self.low is not None or self.high is not None

    def read(self, cells: np.ndarray) -> np.ndarray:
        """The stored cells as float32, every missing one NaN."""
        cells = np.asarray(cells)
        if self.view is not None:
            cells = cells.view(self.view)
        empty = np.zeros(cells.shape, bool)
        for value in self.equal:
            empty |= cells == value
        if self.low is not None:
            empty |= cells < self.low
        if self.high is not None:
            empty |= cells > self.high
        out = _arrays.as_float32(cells)
        if out is cells:
            out = out.copy()
        out[empty] = np.nan
        return out


def _is_true(value: Any) -> bool:
    return str(value).strip().lower() in ("true", "1", "yes")


def stored_view(attrs: Mapping[str, Any], dtype: np.dtype) -> Optional[np.dtype]:
    """The dtype xarray reads stored integers as under ``_Unsigned``."""
    if "_Unsigned" not in attrs or dtype.kind not in "iu":
        return None
    unsigned = _is_true(attrs["_Unsigned"])
    if unsigned and dtype.kind == "i":
        return np.dtype(f"u{dtype.itemsize}")
    if not unsigned and dtype.kind == "u":
        return np.dtype(f"i{dtype.itemsize}")
    return None


def _in_dtype(value: Any, dtype: np.dtype) -> Optional[Any]:
    """A missing value as a number of the stored dtype, reinterpreting an
    integer of the other signedness as xarray does (-1 is 255 as uint8)."""
    try:
        number = np.asarray(value).item()
    except (TypeError, ValueError):
        return None
    if isinstance(number, float) and np.isnan(number):
        return None  # NaN cells are missing anyway
    if dtype.kind in "iu" and isinstance(number, int):
        info = np.iinfo(dtype)
        if not info.min <= number <= info.max:
            number &= (1 << (8 * dtype.itemsize)) - 1  # the same bits in the other signedness
            if dtype.kind == "i" and number > info.max:
                number -= 1 << (8 * dtype.itemsize)
    return _arrays.equal_in_dtype(number, dtype)


def valid_range(attrs: Mapping[str, Any]) -> Tuple[Optional[float], Optional[float]]:
    """valid_range, else valid_min and valid_max, in the units they are given in."""
    low = high = None
    if "valid_range" in attrs:
        values = np.ravel(np.asarray(attrs["valid_range"], dtype=np.float64))
        if values.size == 2:
            low, high = float(values[0]), float(values[1])
    if "valid_min" in attrs:
        low = float(np.asarray(attrs["valid_min"], dtype=np.float64).ravel()[0])
    if "valid_max" in attrs:
        high = float(np.asarray(attrs["valid_max"], dtype=np.float64).ravel()[0])
    return low, high


def stored_rule(attrs: Mapping[str, Any], dtype: np.dtype, fill: Any = None, use_fill: bool = True) -> StoredRule:
    """The rule for an array stored as ``dtype`` with these attributes.
    ``fill``: the fill value the store keeps apart from the attributes (a
    Zarr array's); ``use_fill`` False leaves the fill value out (the caller
    gave a no-data value of its own)."""
    view = stored_view(attrs, dtype)
    read_as = view if view is not None else dtype
    candidates = []
    if use_fill:
        candidates += [v for v in (attrs.get("_FillValue"), fill) if v is not None]
    if "missing_value" in attrs:
        candidates += list(np.ravel(np.asarray(attrs["missing_value"])))
    equal: List[Any] = []
    for value in candidates:
        number = _in_dtype(value, read_as)
        if number is not None and not any(number == e for e in equal):
            equal.append(number)
    low, high = valid_range(attrs)
    return StoredRule(view, tuple(equal), low, high)


def unpacked(value: float, attrs: Mapping[str, Any], dtype: np.dtype) -> np.floating:
    """A stored number unpacked as xarray unpacks the cells (in ``dtype``,
    the decoded float type), so that the cells and the bound round alike."""
    number = np.asarray(value, dtype=dtype)
    if "scale_factor" in attrs:
        number = number * np.asarray(attrs["scale_factor"]).astype(dtype)
    if "add_offset" in attrs:
        number = number + np.asarray(attrs["add_offset"]).astype(dtype)
    return dtype.type(number)
