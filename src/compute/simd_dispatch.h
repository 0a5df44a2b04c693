// The SIMD targets of this build and the one way a kernel's code for a
// target is found.
//
// A kernel source is compiled once per target by Highway's
// foreach_target.h and exports each per-target function with HWY_EXPORT,
// which makes a table with one entry per target. simd_entry picks a
// target's entry from such a table; every kernel finds its code through
// it. Which targets this CPU runs comes from hwy::SupportedTargets
// (cpu_targets.cpp), so Highway's test fixtures that pretend the CPU runs
// fewer targets reach every kernel.
#pragma once

#include <hwy/targets.h>

#include <cstddef>
#include <cstdint>

// Every target this build has code for, as Highway target bits (HWY_AVX2,
// ...).
int64_t simd_compiled_targets();

// Every target this build has code for and this CPU runs.
int64_t simd_available_targets();

// The best of those (a lower bit is a better target): what a kernel runs
// unless it is told otherwise.
int64_t simd_best_target();

// The position of the best target's entry in the tables HWY_EXPORT makes,
// as Highway's own dispatch (HWY_DYNAMIC_DISPATCH) chooses it: from this
// CPU's targets, read on first use and again after a test fixture changes
// them (hwy::SetSupportedTargetsForTest).
int simd_best_index();

// A target's name as Highway spells it ("AVX3", "AVX2", "SSE4", "EMU128").
const char* simd_target_name(int64_t target);

// The available target of this name, in any case, or 0 when there is none.
int64_t simd_target_named(const char* name);

// The position of a target's entry in the tables HWY_EXPORT makes, or -1
// when the target is not one bit, this build has no code for it or this
// CPU cannot run it.
int simd_dispatch_index(int64_t target);

// The entry of a HWY_EXPORT table (HWY_DISPATCH_TABLE(function)) for a
// target, 0 meaning the best this CPU runs; null when the target is not
// available.
template <class Function, size_t ENTRIES>
Function simd_entry(Function const (&table)[ENTRIES], int64_t target) {
  const int index = target == 0 ? simd_best_index() : simd_dispatch_index(target);
  return index >= 0 && static_cast<size_t>(index) < ENTRIES ? table[index] : nullptr;
}

// The target whose code simd_entry finds for `target` (0 when none): each
// target's code reports the target it was compiled for, which proves the
// lookup.
int64_t simd_entry_target(int64_t target);

// The float lanes of a target's full vectors (0: the best this CPU runs),
// or 0 when the target is not available.
int simd_float_lanes(int64_t target);

// Whether the target being compiled has 32 vector registers, so that a
// kernel may keep more sums in them: every x86 AVX-512 target (AVX3,
// AVX3_DL and the newer ones all have bits at or below HWY_AVX3). For use
// inside code compiled per target.
#define SIMD_TARGET_HAS_32_REGISTERS (HWY_ARCH_X86 && HWY_TARGET <= HWY_AVX3)
