// The filter, differential: a grid and a window taken from the input, and
// every fast way of filtering it (each SIMD target, with and without the
// integer sums, with the segmented sums forced, on several threads, in
// bands of rows, streamed) compared byte for byte with the plain
// definition, cell by cell; and the same for the mean rounded once (its
// running exact sums on each target and thread count, in bands carrying
// their sums, streamed) against its own definition, cell by cell.
//
// Input: where bands split, rows and columns (up to 320 each), the
// window's reach (up to 150, a window of 301), how values are drawn, a
// power of two for whole-number values, the no-data value; then the cells'
// values.
#include <algorithm>
#include <bit>
#include <cfloat>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <vector>

#include "compute/band_stream.h"
#include "compute/definition/focal_mean.h"
#include "compute/definition/mean_once.h"
#include "compute/direct/focal_mean_fast.h"
#include "compute/filter.h"
#include "fuzz_check.h"
#include "fuzz_input.h"

namespace {

// The reference costs rows x columns x the window cells inside the grid;
// larger grids are cut down to this.
constexpr int64_t REFERENCE_BUDGET = 100000;

// What an output cell holds before it is written: a NaN no path produces.
constexpr uint32_t UNWRITTEN = 0x7fc0dead;

struct grid_case {
  int64_t rows, columns, half_width;
  float nodata;
  std::vector<float> cells;
};

float nodata_of(uint8_t choice, fuzz_input& in, int exponent) {
  switch (choice % 8) {
    case 0:
      return -9999.0f;
    case 1:
      return 0.0f;
    case 2:
      return -std::numeric_limits<float>::infinity();
    case 3:
      return std::numeric_limits<float>::quiet_NaN();
    case 4:
      return -FLT_MAX;
    case 5:
      return std::numeric_limits<float>::infinity();
    case 6:
      return -0.0f;
    default:
      return fuzz_value(in, exponent);
  }
}

// A cell: the no-data value itself (a tie, never valid) for the share of
// cells the input asks, else a whole number of units of 2^exponent (so that
// windows qualify for the integer sums), a full-significand fraction within
// a few binades of 2^exponent (as terrain is), or any value; where the input
// asks, made non-negative (as the segmented sums need; -0 kept).
float cell_value(fuzz_input& in, int draw, int exponent, float nodata) {
  const uint8_t pick = in.byte();
  if ((pick & 7) < (draw & 7)) return nodata;
  float v;
  if ((draw & 8) != 0) {
    const float units = (pick & 8) != 0 ? static_cast<float>(static_cast<int16_t>(in.u16()))
                                        : static_cast<float>(static_cast<int8_t>(in.byte()));
    v = std::ldexp(units, exponent);
  } else if ((draw & 32) != 0) {
    v = std::ldexp(
        1.0f + static_cast<float>(in.u16()) / 65536.0f + static_cast<float>(in.byte()) / 16777216.0f,
        exponent + (pick >> 4) % 4);
  } else {
    v = fuzz_value(in, exponent);
  }
  return (draw & 16) != 0 && v < 0.0f ? -v : v;
}

grid_case read_case(fuzz_input& in) {
  grid_case g;
  g.rows = 1 + in.u16() % 320;
  g.columns = 1 + in.u16() % 320;
  g.half_width = 1 + in.byte() % 150;
  const uint8_t draw = in.byte();
  const int exponent = static_cast<int>(in.byte() % 254) - 149;
  g.nodata = nodata_of(in.byte(), in, exponent);
  auto cost = [&] {
    const int64_t side = 2 * g.half_width + 1;
    return g.rows * g.columns * std::min(g.rows, side) * std::min(g.columns, side);
  };
  while (cost() > REFERENCE_BUDGET) {
    if (g.rows >= g.columns)
      g.rows = (g.rows + 1) / 2;
    else
      g.columns = (g.columns + 1) / 2;
  }
  g.cells.resize(static_cast<size_t>(g.rows * g.columns));
  for (float& c : g.cells) c = cell_value(in, draw, exponent, g.nodata);
  return g;
}

std::vector<float> unwritten(const grid_case& g) {
  return std::vector<float>(g.cells.size(), std::bit_cast<float>(UNWRITTEN));
}

void same_bits(const grid_case& g, const std::vector<float>& expected, const std::vector<float>& got,
               const char* path) {
  for (size_t i = 0; i < expected.size(); ++i) {
    if (std::bit_cast<uint32_t>(expected[i]) != std::bit_cast<uint32_t>(got[i])) {
      std::fprintf(stderr, "%s: cell %zu (row %lld, column %lld) of %lld x %lld, reach %lld: %a, not %a\n",
                   path, i, static_cast<long long>(static_cast<int64_t>(i) / g.columns),
                   static_cast<long long>(static_cast<int64_t>(i) % g.columns),
                   static_cast<long long>(g.rows), static_cast<long long>(g.columns),
                   static_cast<long long>(g.half_width), static_cast<double>(got[i]),
                   static_cast<double>(expected[i]));
      FUZZ_CHECK(false, "a fast path differs from the definition");
    }
  }
}

row_band whole(const grid_case& g) { return row_band{g.cells.data(), 0, g.rows, g.columns, g.rows}; }

// filter_band over the whole grid, each row reported once, in order.
std::vector<float> filter_whole(const grid_case& g, const kernel_config& config) {
  std::vector<float> out = unwritten(g);
  int64_t next = 0;
  const bool ok = filter_band(whole(g), out.data(), 0, g.rows, g.nodata, g.half_width, config,
                              [&](int64_t row) { FUZZ_CHECK(row == next++, "rows reported in order"); });
  FUZZ_CHECK(ok && next == g.rows, "every row filtered and reported");
  return out;
}

// Output rows in pieces of `piece` rows, each from a band holding only the
// input rows its windows reach (a copy of its own, so that a read beyond
// it is caught).
std::vector<float> filter_in_bands(const grid_case& g, int64_t piece, const kernel_config& config) {
  std::vector<float> out = unwritten(g);
  filter_carry carry;  // the integer sums go on from piece to piece
  for (int64_t a = 0; a < g.rows; a += piece) {
    const int64_t b = std::min(g.rows, a + piece);
    const int64_t lo = std::max<int64_t>(0, a - g.half_width), hi = std::min(g.rows, b + g.half_width);
    const std::vector<float> held(g.cells.begin() + lo * g.columns, g.cells.begin() + hi * g.columns);
    const row_band band{held.data(), lo, hi - lo, g.columns, g.rows};
    FUZZ_CHECK(
        filter_band(band, out.data() + a * g.columns, a, b, g.nodata, g.half_width, config, nullptr, &carry),
        "a band filtered");
  }
  return out;
}

// The grid streamed as wavgrid streams a file, in bands of `band_rows`.
std::vector<float> filter_streamed(const grid_case& g, int64_t band_rows, int threads,
                                   const kernel_config& config = {}) {
  std::vector<float> out = unwritten(g);
  const int64_t cols = g.columns;
  const stream_io io{[&](float* cells, int64_t first, int64_t rows) {
                       std::copy_n(g.cells.begin() + first * cols, rows * cols, cells);
                       return true;
                     },
                     [&](const float* cells, int64_t first, int64_t rows) {
                       std::copy_n(cells, rows * cols, out.begin() + first * cols);
                       return true;
                     }};
  filter_carry carry;
  const band_filter_step step{g.nodata, g.half_width, config, &carry};
  const band_filter_fn filter = [&](const row_band& band, float* o, int64_t begin, int64_t end, int t) {
    FUZZ_CHECK(filter_stream_band(step, band, o, begin, end, t), "a streamed band filtered");
  };
  const stream_outcome r = stream_rows(
      io, stream_grid{g.rows, cols, g.half_width},
      band_layout{band_rows, plan_carries(plan_filter(config, cols, g.half_width), g.half_width, band_rows)},
      threads, filter, [](int64_t) {}, [](const float*, int64_t) {});
  FUZZ_CHECK(r.status == stream_status::ok && r.rows_done == g.rows, "the stream ended well");
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 8) return -1;
  fuzz_input in{data, size};
  const uint8_t split = in.byte();
  const grid_case g = read_case(in);

  std::vector<float> expected = unwritten(g);
  focal_mean_band(whole(g), expected.data(), 0, g.rows, g.nodata, g.half_width);

  for (const int64_t target : kernel_targets())
    for (const bool lattice : {false, true})
      same_bits(g, expected, filter_whole(g, kernel_config{kernel_path::simd, target, 1, lattice}),
                lattice ? "a target with integer sums" : "a target");
  for (const int threads : {2, 3, 5})
    for (const bool lattice : {false, true})
      same_bits(g, expected, filter_whole(g, kernel_config{kernel_path::simd, 0, threads, lattice}),
                "threads");
  for (const int threads : {1, 3})
    for (const bool lattice : {false, true})
      same_bits(g, expected,
                filter_whole(g, kernel_config{kernel_path::simd, 0, threads, lattice, segment_use::always}),
                lattice ? "segmented sums after the integer sums" : "segmented sums");
  const int64_t piece = 1 + split % g.rows;
  same_bits(g, expected, filter_in_bands(g, piece, kernel_config{kernel_path::simd, 0, 2, true}), "bands");
  same_bits(g, expected,
            filter_in_bands(g, piece, kernel_config{kernel_path::simd, 0, 2, false, segment_use::always}),
            "segmented sums in bands");
  same_bits(g, expected, filter_streamed(g, piece, 1 + split % 3), "streamed");

  std::vector<float> once = unwritten(g);
  focal_mean_once_band(whole(g), once.data(), 0, g.rows, g.nodata, g.half_width);
  kernel_config rounded_once;
  rounded_once.rounding = rounding_mode::once;
  for (const int64_t target : kernel_targets()) {
    rounded_once.target = target;
    same_bits(g, once, filter_whole(g, rounded_once), "rounding once on a target");
  }
  rounded_once.target = 0;
  for (const int threads : {2, 3}) {
    rounded_once.threads = threads;
    same_bits(g, once, filter_whole(g, rounded_once), "rounding once on threads");
  }
  same_bits(g, once, filter_in_bands(g, piece, rounded_once), "rounding once in bands");
  same_bits(g, once, filter_streamed(g, piece, 1 + split % 3, rounded_once), "rounding once streamed");
  return 0;
}
