"""rounding="once": every valid cell's mean is the exact sum of its window's
valid cells over their count, rounded once to float32 (to nearest, ties to
even), held against a reference in exact fractions on grids chosen for
what a float sum gets wrong: ties, cancellation, subnormals, wide spans of
binades, infinities."""

import math
from fractions import Fraction

import numpy as np
import pytest

import wavgrid

TINY = np.float32(2.0**-149)  # the smallest subnormal


def float32_nearest(q: Fraction) -> np.float32:
    """q rounded once to float32, to nearest with ties to even, subnormals
    included (float32's range is never passed by a mean of its values)."""
    if q == 0:
        return np.float32(0.0)
    a = abs(q)
    exponent = a.numerator.bit_length() - a.denominator.bit_length()
    while a < Fraction(2) ** exponent:
        exponent -= 1
    while a >= Fraction(2) ** (exponent + 1):
        exponent += 1
    unit = Fraction(2) ** max(exponent - 23, -149)
    whole, rest = divmod(a / unit, 1)
    if rest > Fraction(1, 2) or (rest == Fraction(1, 2) and whole % 2 == 1):
        whole += 1
    value = np.float32(float(whole * unit))
    return -value if q < 0 else value


def reference(values: np.ndarray, window: int, nodata: float) -> np.ndarray:
    """The definition, in exact fractions."""
    half = window // 2
    rows, columns = values.shape
    out = np.empty_like(values)
    for r in range(rows):
        for c in range(columns):
            if not values[r, c] > nodata:
                out[r, c] = nodata
                continue
            cells = [v for v in values[max(0, r - half):r + half + 1, max(0, c - half):c + half + 1].ravel()
                     if v > nodata]
            if any(math.isinf(v) for v in cells):
                out[r, c] = np.float32(math.inf)  # only +inf is ever above a no-data value
                continue
            out[r, c] = float32_nearest(sum((Fraction(float(v)) for v in cells), Fraction(0)) / len(cells))
    return out


def grid(*rows):
    return np.array(rows, dtype=np.float32)


def near_ties(seed):
    """Sums of three and five values within a few units of the last place of
    1 and of 1000: their means fall on or beside float32 midpoints."""
    rng = np.random.default_rng(seed)
    base = np.array([1.0, 1000.0], dtype=np.float32)[rng.integers(0, 2, size=(6, 7))]
    return np.nextafter(base, np.float32(np.inf)) if seed % 2 else base + base * np.float32(2.0**-23) * \
        rng.integers(-3, 4, size=(6, 7)).astype(np.float32)


def binades(seed):
    """Magnitudes from 2**-149 to 2**100, both signs, some empty."""
    rng = np.random.default_rng(seed)
    exponents = rng.integers(-149, 101, size=(7, 9))
    values = (rng.integers(1, 2**24, size=(7, 9)) * 2.0 ** (exponents - 23)).astype(np.float32)
    values[values == 0] = TINY
    values *= rng.choice(np.array([-1, 1], dtype=np.float32), size=values.shape)
    values[rng.random(values.shape) < 0.15] = -9999
    return values


CASES = [
    ("the 3 x 3 example", grid([1, 2, 3], [4, 5, 6], [7, 8, 9]), 3, -9999),
    ("a tie at a midpoint goes to even", grid([1, 1 + 2.0**-23]), 3, -9999),
    ("a tie that goes up to even", grid([1 + 2.0**-23, 1 + 2.0**-22]), 3, -9999),
    ("beside ties", near_ties(1), 3, -9999),
    # The quotient's bits end exactly at a midpoint; only its remainder
    # says the mean lies above it.
    ("just above a midpoint", grid([1.0000003576278687, 1.0000005960464478, 8.131337381200865e-07]), 5, -9999),
    # (3 * 2**-55 + 3 * 2**-79 + 2**-149) / 3: half a unit above 2**-55
    # and a third of 2**-149 more, which only the division's remainder
    # holds.
    ("a remainder past a midpoint", grid([3 * 2.0**-55, 3 * 2.0**-79, TINY]), 5, -9999),
    ("beside ties, window 5", near_ties(2), 5, -9999),
    ("cancellation", grid([1e30, 1, -1e30, 0.1], [-1, 3e-5, 7, -1e30], [1e30, -0.25, 2, 1e30]), 3, -9999),
    ("cancellation to exactly zero", grid([1e30, -1e30], [0.5, -0.5]), 3, -9999),
    ("a subnormal mean", grid([TINY, 0], [0, 3 * TINY]), 3, -9999),
    ("subnormals beside normals", grid([TINY, 1e-38, -5 * TINY], [2.0**-126, 7 * TINY, -1e-38]), 3, -9999),
    ("250 binades", binades(3), 3, -9999),
    ("250 binades, window 7", binades(4), 7, -9999),
    ("NaN, -inf and the no-data value are empty", grid([np.nan, 2, -np.inf], [-9999, 5, 6]), 3, -9999),
    ("signed zeros", grid([-0.0, -0.0], [-0.0, 0.0]), 3, -1),
    ("+inf", grid([np.inf, 1, 2], [3, 4, 5], [6, 7, 8]), 3, -9999),
    ("a window wider than the grid", binades(5)[:3, :4], 101, -9999),
]


@pytest.mark.parametrize("name, values, window, nodata", CASES, ids=[c[0] for c in CASES])
def test_once_is_the_exact_mean_rounded_once(name, values, window, nodata):
    got = wavgrid.focal_mean(values, window, valid_above=nodata, rounding="once")
    want = reference(values, window, np.float32(nodata))
    assert got.tobytes() == want.tobytes(), np.argwhere(got.view(np.uint32) != want.view(np.uint32))[:5]


def test_once_follows_the_empty_rules_of_the_sequential_sums():
    # nodata, a masked array and NaN mark the same empty cells in both modes.
    values = grid([1, 255, 3], [4, 5, np.nan], [7, 8, 9])
    for kwargs in ({"nodata": 255}, {}):
        once = wavgrid.focal_mean(values, 3, rounding="once", **kwargs)
        sequential = wavgrid.focal_mean(values, 3, **kwargs)
        assert np.array_equal(np.isnan(once), np.isnan(sequential))
        assert np.array_equal(once == 255, sequential == 255)
    masked = np.ma.masked_array(values, mask=values == 5)
    assert np.array_equal(wavgrid.focal_mean(masked, 3, rounding="once").mask,
                          wavgrid.focal_mean(masked, 3).mask)


def test_sequential_sums_can_differ_from_the_rounded_once_mean():
    # A case where rounding after every addition loses what rounding once
    # keeps: the default mode stays the sequential one.
    values = grid([1e8, 1, 1, 1, -1e8])
    assert wavgrid.focal_mean(values, 5)[0, 2] == np.float32(0)
    assert wavgrid.focal_mean(values, 5, rounding="once")[0, 2] == np.float32(0.6)


def test_an_unknown_rounding_is_refused():
    with pytest.raises(ValueError, match='rounding must be "sequential" or "once"'):
        wavgrid.focal_mean(grid([1, 2]), 3, rounding="nearest")
