// A row's values at one level for the segmented sums. Highway's
// foreach_target.h compiles this file once per SIMD target; the tables of
// every level are built from these values, once per band and strip, so
// they take a large share of the sums' time without vectors.
//
// A float x = M * 2^(E-150), E its biased exponent (1 for subnormals) and M
// its significand, so x / 2^(e-23) = M / 2^s with s = e + 127 - E: the
// whole part is M >> s, and the s bits below it decide the rounding (above
// half of 2^s rounds up, exactly half stops). s <= 0 means a quotient of at
// least 2^23, s > 25 one below a half (M < 2^24).
#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "compute/segments/level_values.cpp"
#include "compute/segments/level_values.h"

#include <hwy/foreach_target.h>  // IWYU pragma: keep
#include <hwy/highway.h>

#include <algorithm>
#include <bit>
#include <cstdint>

#include "compute/simd_dispatch.h"
#include "grid/grid_header.h"

HWY_BEFORE_NAMESPACE();
namespace wavgrid_levels {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

void level_values(const float* HWY_RESTRICT cells, int64_t n, float nodata, int e, uint32_t* HWY_RESTRICT r) {
  const hn::ScalableTag<float> df;
  const hn::RebindToUnsigned<decltype(df)> du;
  const hn::RebindToSigned<decltype(df)> di;
  const int64_t lanes = static_cast<int64_t>(hn::Lanes(df));
  const auto nod = hn::Set(df, nodata);
  const auto one = hn::Set(du, 1u);
  const auto stop = hn::Set(du, LEVEL_STOP);
  const auto zero = hn::Zero(du);
  const auto top = hn::Set(di, e + 127);
  int64_t j = 0;
  for (; j + lanes <= n; j += lanes) {
    const auto x = hn::LoadU(df, cells + j);
    const auto b = hn::And(hn::BitCast(du, x), hn::Set(du, 0x7fffffffu));
    const auto biased = hn::ShiftRight<23>(b);
    const auto significand = hn::Or(hn::And(b, hn::Set(du, 0x7fffffu)),
                                    hn::IfThenElseZero(hn::Ne(biased, zero), hn::Set(du, 0x800000u)));
    const auto shift = hn::Sub(top, hn::Max(hn::BitCast(di, biased), hn::Set(di, 1)));
    // The shift cut to [1, 25] for the arithmetic; the lanes outside take
    // their value below.
    const auto s = hn::BitCast(du, hn::Min(hn::Max(shift, hn::Set(di, 1)), hn::Set(di, 25)));
    const auto half = hn::Shl(one, hn::Sub(s, one));
    const auto low = hn::And(significand, hn::Sub(hn::Shl(one, s), one));
    auto v = hn::Add(hn::Shr(significand, s), hn::IfThenElseZero(hn::Gt(low, half), one));
    v = hn::Min(v, stop);
    v = hn::IfThenElse(hn::Eq(low, half), stop, v);
    v = hn::IfThenElse(hn::RebindMask(du, hn::Lt(shift, hn::Set(di, 1))), stop, v);
    v = hn::IfThenElseZero(hn::RebindMask(du, hn::Lt(shift, hn::Set(di, 26))), v);
    v = hn::IfThenElseZero(hn::Ne(b, zero), v);
    v = hn::IfThenElseZero(hn::RebindMask(du, hn::Gt(x, nod)), v);
    hn::StoreU(v, du, r + j);
  }
  for (; j < n; ++j) r[j] = cell_is_valid(cells[j], nodata) ? level_value(cells[j], e) : 0;
}

}  // namespace HWY_NAMESPACE
}  // namespace wavgrid_levels
HWY_AFTER_NAMESPACE();

#if HWY_ONCE

namespace wavgrid_levels {
HWY_EXPORT(level_values);
}  // namespace wavgrid_levels

level_values_fn level_values_for(int64_t target) {
  return simd_entry(wavgrid_levels::HWY_DISPATCH_TABLE(level_values), target);
}

uint32_t level_value(float x, int e) {
  const uint32_t b = std::bit_cast<uint32_t>(x) & 0x7fffffffu;  // -0 is 0
  if (b == 0) return 0;
  const int biased = static_cast<int>(b >> 23);
  const uint32_t significand = (b & 0x7fffffu) | (biased != 0 ? 0x800000u : 0u);
  const int shift = e + 127 - std::max(biased, 1);
  if (shift <= 0) return LEVEL_STOP;  // x / u >= 2^23 (a subnormal x at e = -126 stops too: harmless)
  if (shift > 25) return 0;           // x / u < 2^24 / 2^26: below one half
  const uint32_t half = uint32_t{1} << (shift - 1);
  const uint32_t low = significand & ((uint32_t{1} << shift) - 1);
  if (low == half) return LEVEL_STOP;
  const uint32_t r = (significand >> shift) + (low > half ? 1u : 0u);
  return std::min(r, LEVEL_STOP);
}

#endif  // HWY_ONCE
