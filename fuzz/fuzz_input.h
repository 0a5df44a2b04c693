// Taking a fuzz input apart: settings from its first bytes, then a stream
// of values drawn from the rest, which starts over when it runs out so that
// a short input still fills a large grid.
#pragma once

#include <bit>
#include <cfloat>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>

struct fuzz_input {
  const uint8_t* data;
  size_t size;
  size_t at = 0;

  uint8_t byte() {
    if (size == 0) return 0;
    const uint8_t b = data[at % size];
    ++at;
    return b;
  }
  uint16_t u16() { return static_cast<uint16_t>(byte() | byte() << 8); }
  uint32_t u32() { return static_cast<uint32_t>(u16() | static_cast<uint32_t>(u16()) << 16); }
};

// Values that sit on the edges of float32 arithmetic: signed zeros,
// denormals, the ends of the normal range, infinities, NaNs, whole numbers
// at the edge of exact float sums and powers of two far apart.
inline constexpr float SPECIAL_FLOATS[] = {
    0.0f,
    -0.0f,
    1.0f,
    -1.0f,
    0.5f,
    3.0f,
    0.1f,
    std::numeric_limits<float>::denorm_min(),
    -std::numeric_limits<float>::denorm_min(),
    0x1.fffffcp-127f,  // the largest denormal
    FLT_MIN,
    FLT_MAX,
    -FLT_MAX,
    std::numeric_limits<float>::infinity(),
    -std::numeric_limits<float>::infinity(),
    std::numeric_limits<float>::quiet_NaN(),
    0x1p24f,
    0x1p24f - 1.0f,
    0x1p23f + 1.0f,
    -0x1p24f,
    0x1p104f,
    0x1p127f,
    0x1p-126f,
    0x1p-149f * 3.0f,
    -9999.0f,
    1e30f,
};
inline constexpr int SPECIAL_COUNT = sizeof SPECIAL_FLOATS / sizeof SPECIAL_FLOATS[0];

// One value: a special value, a whole number of units of a power of two, or
// a float's raw bits, as the stream's next bytes choose.
inline float fuzz_value(fuzz_input& in, int exponent) {
  const uint8_t kind = in.byte();
  switch (kind & 3) {
    case 0:
      return SPECIAL_FLOATS[(kind >> 2) % SPECIAL_COUNT];
    case 1:
      return std::ldexp(static_cast<float>(static_cast<int8_t>(in.byte())), exponent);
    case 2:
      return std::ldexp(static_cast<float>(static_cast<int16_t>(in.u16())), exponent);
    default:
      return std::bit_cast<float>(in.u32());
  }
}
