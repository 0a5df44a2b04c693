// Compiled once per target by foreach_target.h, only so that each target's
// code can report which target it is: the check on simd_entry.
#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "compute/simd_dispatch.cpp"
#include "compute/simd_dispatch.h"

#include <hwy/foreach_target.h>  // IWYU pragma: keep
#include <hwy/highway.h>

HWY_BEFORE_NAMESPACE();
namespace wavgrid_dispatch {
namespace HWY_NAMESPACE {

int64_t compiled_target() { return HWY_TARGET; }

int float_lanes() {
  return static_cast<int>(hwy::HWY_NAMESPACE::Lanes(hwy::HWY_NAMESPACE::ScalableTag<float>()));
}

}  // namespace HWY_NAMESPACE
}  // namespace wavgrid_dispatch
HWY_AFTER_NAMESPACE();

#if HWY_ONCE

#include <strings.h>

namespace wavgrid_dispatch {
HWY_EXPORT(compiled_target);
HWY_EXPORT(float_lanes);
}  // namespace wavgrid_dispatch

int64_t simd_compiled_targets() { return HWY_TARGETS; }

int64_t simd_available_targets() { return hwy::SupportedTargets() & HWY_TARGETS; }

int simd_best_index() {
#if (HWY_TARGETS & (HWY_TARGETS - 1)) == 0
  return 0;
#else
  hwy::ChosenTarget& chosen = hwy::GetChosenTarget();
  if (!chosen.IsInitialized()) chosen.Update(hwy::SupportedTargets());
  return static_cast<int>(chosen.GetIndex());
#endif
}

int64_t simd_best_target() {
#if (HWY_TARGETS & (HWY_TARGETS - 1)) == 0
  return HWY_TARGETS;
#else
  // simd_dispatch_index backwards.
  const int index = simd_best_index();
  if (index == HWY_MAX_DYNAMIC_TARGETS + 1) return HWY_TARGETS & (HWY_EMU128 | HWY_SCALAR);
  return int64_t{1} << (index - 1 + HWY_HIGHEST_TARGET_BIT + 1 - HWY_MAX_DYNAMIC_TARGETS);
#endif
}

const char* simd_target_name(int64_t target) { return hwy::TargetName(target); }

int64_t simd_target_named(const char* name) {
  for (int64_t rest = simd_available_targets(); rest != 0; rest &= rest - 1) {
    const int64_t target = rest & -rest;
    if (strcasecmp(name, simd_target_name(target)) == 0) return target;
  }
  return 0;
}

int simd_dispatch_index(int64_t target) {
  if (target <= 0 || (target & (target - 1)) != 0 || (target & simd_available_targets()) == 0) return -1;
#if (HWY_TARGETS & (HWY_TARGETS - 1)) == 0
  return 0;  // a single target: the table has one entry
#else
  // Entry 0 chooses a target on its first call, then the dynamic targets
  // in the order of their bits, then the fallback (EMU128 or SCALAR).
  const int64_t chosen = HWY_CHOSEN_TARGET_SHIFT(target);
  if (chosen != 0) return static_cast<int>(hwy::Num0BitsBelowLS1Bit_Nonzero64(static_cast<uint64_t>(chosen)));
  return HWY_MAX_DYNAMIC_TARGETS + 1;
#endif
}

int64_t simd_entry_target(int64_t target) {
  const auto entry = simd_entry(wavgrid_dispatch::HWY_DISPATCH_TABLE(compiled_target), target);
  return entry != nullptr ? entry() : 0;
}

int simd_float_lanes(int64_t target) {
  const auto entry = simd_entry(wavgrid_dispatch::HWY_DISPATCH_TABLE(float_lanes), target);
  return entry != nullptr ? entry() : 0;
}

#endif  // HWY_ONCE
