// Where float32 stops holding every whole number.
#pragma once

#include <cstdint>

// A float32 has a 24-bit significand, so it holds every whole number up to
// 2^24 exactly and 2^24 + 1 is the first it cannot hold. Every limit that
// rests on that fact uses this name: a float count of cells incremented by
// 1.0f stops here, integer sums of at most this many units convert to float
// without rounding, and a header can state a row or column count only up to
// here.
inline constexpr int64_t FLOAT_EXACT_INTEGERS = int64_t{1} << 24;

static_assert(static_cast<int64_t>(static_cast<float>(FLOAT_EXACT_INTEGERS)) == FLOAT_EXACT_INTEGERS &&
                  static_cast<float>(FLOAT_EXACT_INTEGERS - 1) + 1.0f ==
                      static_cast<float>(FLOAT_EXACT_INTEGERS) &&
                  static_cast<float>(FLOAT_EXACT_INTEGERS) + 1.0f == static_cast<float>(FLOAT_EXACT_INTEGERS),
              "float32 holds whole numbers exactly up to FLOAT_EXACT_INTEGERS and no further");
