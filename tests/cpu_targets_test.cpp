// The SIMD targets the tool reports as runnable must be exactly those whose
// instruction sets the kernel lists for this CPU: one too many crashes the
// tool on an older CPU, one too few leaves speed unused. And each target's
// code must be found where the kernels look for it.
#include <gtest/gtest.h>
#include <hwy/targets.h>
#include <strings.h>

#include <cctype>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "compute/direct/focal_mean_fast.h"
#include "compute/simd_dispatch.h"

namespace {

std::set<std::string> cpu_flags() {
  std::ifstream info("/proc/cpuinfo");
  std::string line;
  while (std::getline(info, line)) {
    if (line.rfind("flags", 0) != 0) continue;
    std::istringstream words(line.substr(line.find(':') + 1));
    std::set<std::string> flags;
    for (std::string w; words >> w;) flags.insert(w);
    return flags;
  }
  return {};
}

// Highway's x86 targets, best last, with the /proc/cpuinfo flags of the
// instructions Highway compiles each for beyond the target before it.
struct x86_target {
  int64_t bit;
  std::vector<std::string> needs;
};

const std::vector<x86_target>& x86_targets() {
  static const std::vector<x86_target> targets = {
      {HWY_SSSE3, {"sse2", "ssse3"}},
      {HWY_SSE4, {"sse4_1", "sse4_2", "pclmulqdq", "aes"}},
      {HWY_AVX2, {"avx", "avx2", "bmi1", "bmi2", "fma", "f16c"}},
      {HWY_AVX3, {"avx512f", "avx512vl", "avx512dq", "avx512bw"}},
      {HWY_AVX3_DL,
       {"vpclmulqdq", "avx512vbmi", "avx512_vbmi2", "vaes", "avx_vnni", "avx512_bitalg", "avx512_vpopcntdq"}},
  };
  return targets;
}

TEST(CpuTargets, AgreeWithTheFlagsTheKernelLists) {
  const std::set<std::string> flags = cpu_flags();
  if (flags.empty()) GTEST_SKIP() << "no /proc/cpuinfo flags";
  const int64_t supported = hwy::SupportedTargets();
  EXPECT_NE(supported & HWY_EMU128, 0) << "plain C++ runs anywhere";
  bool has_all = true;
  for (const x86_target& t : x86_targets()) {
    for (const std::string& f : t.needs) has_all = has_all && flags.count(f) > 0;
    EXPECT_EQ((supported & t.bit) != 0, has_all) << hwy::TargetName(t.bit);
  }
}

// Every target the build compiled is one whose instructions the CPU check
// knows (a newer Highway may compile more AVX-512 targets, which would then
// never run), and every one of them that this CPU runs is in the list that
// the per-target tests run through: none is left untested.
TEST(CpuTargets, EveryCompiledTargetTheCpuRunsIsTested) {
  const std::vector<int64_t> tested = kernel_targets();
  const std::set<int64_t> listed(tested.begin(), tested.end());
  for (int64_t rest = simd_compiled_targets(); rest != 0; rest &= rest - 1) {
    const int64_t target = rest & -rest;
    SCOPED_TRACE(hwy::TargetName(target));
    bool known = target == HWY_EMU128 || target == HWY_SCALAR;
    for (const x86_target& t : x86_targets()) known = known || t.bit == target;
    EXPECT_TRUE(known) << "compiled, but the CPU check does not know its instructions";
    EXPECT_EQ(listed.count(target) != 0, (hwy::SupportedTargets() & target) != 0);
  }
  EXPECT_EQ(tested.front(), simd_best_target()) << "best first";
}

// A test fixture may pretend the CPU runs fewer targets; 0 ends that.
TEST(CpuTargets, PretendedTargetsLastUntilReset) {
  const int64_t real = hwy::SupportedTargets();
  hwy::SetSupportedTargetsForTest(HWY_EMU128);
  EXPECT_EQ(hwy::SupportedTargets(), HWY_EMU128);
  hwy::SetSupportedTargetsForTest(0);
  EXPECT_EQ(hwy::SupportedTargets(), real);
}

// Each available target's entry is that target's own code, found by its
// name in any case too; 0 finds the best.
TEST(SimdDispatch, EachTargetFindsItsOwnCode) {
  ASSERT_NE(simd_available_targets(), 0);
  for (int64_t rest = simd_available_targets(); rest != 0; rest &= rest - 1) {
    const int64_t target = rest & -rest;
    const std::string name = simd_target_name(target);
    SCOPED_TRACE(name);
    EXPECT_EQ(simd_entry_target(target), target);
    std::string lower = name;
    for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    EXPECT_EQ(simd_target_named(lower.c_str()), target);
    EXPECT_EQ(simd_target_named(name.c_str()), target);
  }
  EXPECT_EQ(simd_entry_target(0), simd_best_target());
  EXPECT_EQ(simd_best_target(), simd_available_targets() & -simd_available_targets());
}

// Targets that cannot run find nothing: one the CPU is said to lack, one
// the build has no code for, a reserved bit, two targets at once, a name
// no target has.
TEST(SimdDispatch, UnavailableTargetsFindNothing) {
  const int64_t fallback = simd_compiled_targets() & (HWY_EMU128 | HWY_SCALAR);
  ASSERT_NE(fallback, 0);
  hwy::SetSupportedTargetsForTest(fallback);
  EXPECT_EQ(simd_available_targets(), fallback);
  EXPECT_EQ(simd_best_target(), fallback);
  EXPECT_EQ(simd_entry_target(0), fallback);
  for (int64_t rest = simd_compiled_targets() & ~fallback; rest != 0; rest &= rest - 1) {
    const int64_t target = rest & -rest;
    SCOPED_TRACE(hwy::TargetName(target));
    EXPECT_EQ(simd_dispatch_index(target), -1);
    EXPECT_EQ(simd_entry_target(target), 0);
    EXPECT_EQ(simd_target_named(hwy::TargetName(target)), 0);
  }
  hwy::SetSupportedTargetsForTest(0);

  const int64_t not_compiled = (HWY_EMU128 | HWY_SCALAR) & ~fallback;
  std::vector<int64_t> targets = {not_compiled, int64_t{1} << 40, int64_t{-1}};
  if (simd_best_target() != fallback) targets.push_back(simd_best_target() | fallback);
  for (int64_t target : targets) {
    EXPECT_EQ(simd_dispatch_index(target), -1) << target;
    EXPECT_EQ(simd_entry_target(target), 0) << target;
  }
  EXPECT_EQ(simd_target_named("AVX9"), 0);
  EXPECT_EQ(simd_target_named(""), 0);
}

}  // namespace
