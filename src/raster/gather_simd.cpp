// Compiled once per SIMD target by Highway's foreach_target.h; the best one
// for the CPU is picked at run time (compute/simd_dispatch.h).
#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "raster/gather_simd.cpp"
#include "raster/gather_simd.h"

#include <hwy/foreach_target.h>  // IWYU pragma: keep
#include <hwy/highway.h>

#include <cmath>

#include "compute/simd_dispatch.h"

HWY_BEFORE_NAMESPACE();
namespace wavgrid_gather {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

// Keeps x when x == x (not NaN) and x != unless, as the scalar test reads.
template <typename T>
int64_t gather(const T* HWY_RESTRICT values, int64_t n, T unless, T* HWY_RESTRICT out) {
  const hn::ScalableTag<T> d;
  const auto lanes = static_cast<int64_t>(hn::Lanes(d));
  const auto u = hn::Set(d, unless);
  int64_t count = 0, i = 0;
  for (; i + lanes <= n; i += lanes) {
    const auto v = hn::LoadU(d, values + i);
    // Not Ne(v, u): on some targets a NaN compares as not unequal.
    const auto keep = hn::AndNot(hn::Eq(v, u), hn::Eq(v, v));
    count += static_cast<int64_t>(hn::CompressStore(v, keep, d, out + count));
  }
  for (; i < n; ++i) {
    const T v = values[i];
    out[count] = v;
    count += static_cast<int64_t>((v == v) & (v != unless));
  }
  return count;
}

int64_t gather_floats(const float* values, int64_t n, float unless, float* out) {
  return gather(values, n, unless, out);
}

int64_t gather_doubles(const double* values, int64_t n, double unless, double* out) {
  return gather(values, n, unless, out);
}

}  // namespace HWY_NAMESPACE
}  // namespace wavgrid_gather
HWY_AFTER_NAMESPACE();

#if HWY_ONCE

namespace wavgrid_gather {
HWY_EXPORT(gather_floats);
HWY_EXPORT(gather_doubles);
}  // namespace wavgrid_gather

int64_t gather_valid(const float* values, int64_t n, double unless, float* out, int64_t target) {
  const auto gather = simd_entry(wavgrid_gather::HWY_DISPATCH_TABLE(gather_floats), target);
  if (gather == nullptr) return -1;
  // A float differs from `unless` as a double exactly when it differs from
  // it in float32, if float32 holds it; if it does not, every float does.
  const auto as_float = static_cast<float>(unless);
  return gather(values, n, static_cast<double>(as_float) == unless ? as_float : NAN, out);
}

int64_t gather_valid(const double* values, int64_t n, double unless, double* out, int64_t target) {
  const auto gather = simd_entry(wavgrid_gather::HWY_DISPATCH_TABLE(gather_doubles), target);
  if (gather == nullptr) return -1;
  return gather(values, n, unless, out);
}

#endif  // HWY_ONCE
