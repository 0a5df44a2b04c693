// Which of Highway's x86 targets this CPU runs, and the choice of target
// that Highway's dispatch tables read: all this project takes from the
// Highway library itself (the rest is headers), with the hook its test
// fixtures use to run code on one target. The library's copy
// measures its timer's resolution when it is loaded, before main:
// bench/startup_bench.sh measured an empty C++ program at 13.7 ms a run
// and the same loading libhwy at 18.8 ms, against 16.7 ms for a whole
// wavgrid run on a 20 x 20 grid, which the library would make a third
// slower. Scripts that filter many small tiles pay that on every one.
//
// A target is reported only when the CPU has every instruction set that
// Highway compiles it for (its target attribute string) and the operating
// system saves the registers it uses; the compiler's CPU feature checks
// include the latter.
#include <hwy/highway.h>  // HWY_MAJOR, HWY_MINOR
#include <hwy/targets.h>

#if HWY_ARCH_X86
#include <cpuid.h>
#endif

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

// The instruction lists below copy Highway 1.0's (HWY_TARGET_STR_* in
// hwy/ops/set_macros-inl.h). Another version may compile a target for other
// instructions, and a newer one compiles more AVX-512 targets (AVX3_ZEN4,
// AVX3_SPR, ...): re-check the lists against its set_macros-inl.h, add its
// targets, then the version here.
#if !defined(HWY_MAJOR) || !defined(HWY_MINOR) || HWY_MAJOR != 1 || HWY_MINOR != 0
#error "cpu_targets.cpp copies Highway 1.0's instruction lists: re-check them against this Highway"
#endif

#if HWY_ARCH_X86
// A target compiled but never reported would never run.
static_assert((HWY_TARGETS &
               ~(HWY_SSSE3 | HWY_SSE4 | HWY_AVX2 | HWY_AVX3 | HWY_AVX3_DL | HWY_EMU128 | HWY_SCALAR)) == 0,
              "a compiled target that detect_targets below does not know");
#endif

namespace {

// Set by a test to pretend the CPU runs only these targets; 0 when not.
std::atomic<int64_t> targets_for_test{0};

#if HWY_ARCH_X86
// One feature bit of CPUID leaf `leaf` (sub-leaf `sub`), register 0..3 for
// EAX, EBX, ECX, EDX: for the features that not every compiler's
// __builtin_cpu_supports knows (clang 14 knows neither f16c, vaes nor
// avxvnni). Each is asked for only together with AVX, whose check includes
// the operating system's saving of the registers.
bool cpuid_has(unsigned leaf, unsigned sub, int reg, int bit) {
  unsigned r[4] = {};
  if (__get_cpuid_count(leaf, sub, &r[0], &r[1], &r[2], &r[3]) == 0) return false;
  return ((r[reg] >> bit) & 1) != 0;
}
#endif

int64_t detect_targets() {
  int64_t targets = HWY_SCALAR | HWY_EMU128;  // plain C++: every CPU
#if HWY_ARCH_X86
  __builtin_cpu_init();
#define CPU_HAS(feature) (__builtin_cpu_supports(feature) != 0)
  const bool ssse3 = CPU_HAS("sse2") && CPU_HAS("ssse3");
  const bool sse4 = ssse3 && CPU_HAS("sse4.1") && CPU_HAS("sse4.2") && CPU_HAS("pclmul") && CPU_HAS("aes");
  const bool avx2 = sse4 && CPU_HAS("avx") && CPU_HAS("avx2") && CPU_HAS("bmi") && CPU_HAS("bmi2") &&
                    CPU_HAS("fma") && cpuid_has(1, 0, 2, 29);  // F16C
  const bool avx3 =
      avx2 && CPU_HAS("avx512f") && CPU_HAS("avx512vl") && CPU_HAS("avx512dq") && CPU_HAS("avx512bw");
  const bool avx3_dl = avx3 && CPU_HAS("vpclmulqdq") && CPU_HAS("avx512vbmi") && CPU_HAS("avx512vbmi2") &&
                       cpuid_has(7, 0, 2, 9) && cpuid_has(7, 1, 0, 4) &&  // VAES, AVX-VNNI
                       CPU_HAS("avx512bitalg") && CPU_HAS("avx512vpopcntdq");
#undef CPU_HAS
  if (ssse3) targets |= HWY_SSSE3;
  if (sse4) targets |= HWY_SSE4;
  if (avx2) targets |= HWY_AVX2;
  if (avx3) targets |= HWY_AVX3;
  if (avx3_dl) targets |= HWY_AVX3_DL;
#endif
  return targets;
}

}  // namespace

namespace hwy {

int64_t SupportedTargets() {
  static const int64_t targets = detect_targets();
  const int64_t pretended = targets_for_test.load();
  return pretended != 0 ? pretended : targets;
}

void SetSupportedTargetsForTest(int64_t targets) {
  targets_for_test.store(targets);
  GetChosenTarget().DeInit();  // the next dispatch chooses again
}

ChosenTarget& GetChosenTarget() {
  static ChosenTarget chosen;
  return chosen;
}

// Highway's checks (HWY_ASSERT; HWY_DASSERT too in builds with sanitizers)
// end here when one fails.
void Abort(const char* file, int line, const char* format, ...) {
  std::fprintf(stderr, "Highway check failed at %s:%d: ", file, line);
  va_list args;
  va_start(args, format);
  std::vfprintf(stderr, format, args);
  va_end(args);
  std::fputc('\n', stderr);
  std::abort();
}

}  // namespace hwy
