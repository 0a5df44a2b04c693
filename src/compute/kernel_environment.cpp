/*
 * Starts from the defaults with one thread per processor this process may use, then lets each
 * WAVGRID_ variable override its setting; values that do not parse leave the earlier setting.
 */
#include "compute/kernel_environment.h"

#include <strings.h>

#include <cstdlib>

#include "compute/simd_dispatch.h"

kernel_config kernel_from_environment() {
  kernel_config config;
  config.threads = processors_for_this_process();
  if (const char* text = std::getenv("WAVGRID_THREADS")) {
    char* end = nullptr;
    const long n = std::strtol(text, &end, 10);
    // The whole text must be a number in range: "8x" or "0" is ignored.
    if (end != text && *end == '\0' && n >= 1 && n <= KERNEL_MAX_THREADS)
      config.threads = static_cast<int>(n);
  }
  if (const char* name = std::getenv("WAVGRID_KERNEL")) {
    if (strcasecmp(name, "scalar") == 0) config.path = kernel_path::reference;
    // A name for which simd_target_named gives 0 leaves the target unchanged.
    if (const int64_t target = simd_target_named(name); target != 0) config.target = target;
  }
  // Any value but "off" keeps the integer sums on.
  if (const char* setting = std::getenv("WAVGRID_LATTICE")) config.lattice = strcasecmp(setting, "off") != 0;
  if (const char* setting = std::getenv("WAVGRID_SEGMENTS")) {
    if (strcasecmp(setting, "on") == 0) config.segments = segment_use::always;
    if (strcasecmp(setting, "off") == 0) config.segments = segment_use::never;
  }
  return config;
}
