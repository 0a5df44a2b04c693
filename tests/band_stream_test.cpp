#include "compute/band_stream.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "compute/definition/focal_mean.h"
#include "compute/definition/mean_once.h"
#include "compute/filter.h"
#include "compute/stats.h"
#include "compute/thread_pool.h"
#include "grid/grid_file.h"
#include "synth/synth_grid.h"

namespace {

struct streamed {
  stream_outcome outcome;
  std::vector<float> cells;   // what reached the output file
  std::vector<int64_t> done;  // rows reported as filtered
  grid_stats stats;           // from the rows handed over for writing
};

// Streams `r`'s cells through stream_filter with the fast kernel on
// `threads` threads.
// With a `carry`, the bands hand their integer sums on as a command's do.
streamed run_stream(const grid_raster& r, float nodata, int64_t half_width, int64_t band_rows,
                    int64_t cells_in_file, int threads = 2, filter_carry* carry = nullptr) {
  FILE* in = std::tmpfile();
  FILE* out = std::tmpfile();
  grid_write_cells(in, r.cells.get(), cells_in_file);
  std::rewind(in);
  streamed s;
  stats_accumulator acc;
  stats_reset(acc, nodata);
  const band_filter_fn filter = [&](const row_band& band, float* o, int64_t a, int64_t b, int band_threads) {
    filter_band(band, o, a, b, nodata, half_width, kernel_config{kernel_path::simd, 0, band_threads}, nullptr,
                carry);
  };
  s.outcome = stream_filter(
      in, out, stream_grid{r.rows, r.columns, half_width},
      band_layout{band_rows,
                  plan_carries(plan_filter(kernel_config{}, r.columns, half_width), half_width, band_rows)},
      threads, filter, [&](int64_t row) { s.done.push_back(row); },
      [&](const float* v, int64_t n) { stats_add_row(acc, v, n); });
  s.stats = stats_finish(acc);
  std::fflush(out);
  const long bytes = std::ftell(out);
  s.cells.resize(static_cast<size_t>(bytes / 4));
  std::rewind(out);
  if (!s.cells.empty()) grid_read_cells(out, s.cells.data(), static_cast<int64_t>(s.cells.size()));
  std::fclose(in);
  std::fclose(out);
  return s;
}

TEST(BandStream, SameBytesAsTheWholeGrid) {
  struct Shape {
    int64_t rows, columns;
  } shapes[] = {{1, 1}, {1, 9}, {7, 1}, {13, 11}, {29, 6}, {40, 17}};
  for (const Shape& shape : shapes) {
    synth_options o;
    o.rows = shape.rows;
    o.columns = shape.columns;
    o.seed = static_cast<uint64_t>(shape.rows * 131 + shape.columns);
    o.holes = 0.2;
    grid_header h;
    grid_raster in;
    ASSERT_TRUE(synth_grid(o, h, in));
    for (int64_t half_width : {1, 2, 4, 10, 1073741823}) {
      grid_raster whole;
      raster_create(whole, in.rows, in.columns);
      focal_mean_rows(in, whole, 0, in.rows, o.nodata, half_width);
      stats_accumulator acc;
      stats_reset(acc, o.nodata);
      stats_add_row(acc, whole.cells.get(), raster_cells(whole));
      const grid_stats expected_stats = stats_finish(acc);
      const std::vector<float> expected(whole.cells.get(), whole.cells.get() + raster_cells(whole));

      // One thread; three threads with one band at a time (few bands) or
      // with bands of their own (many bands).
      for (auto [band_rows, threads] : {std::pair<int64_t, int>{1, 1},
                                        {2, 1},
                                        {3, 1},
                                        {5, 1},
                                        {64, 1},
                                        {1, 3},
                                        {2, 3},
                                        {3, 3},
                                        {5, 3},
                                        {64, 3}}) {
        const std::string where = std::to_string(shape.rows) + "x" + std::to_string(shape.columns) +
                                  " half_width " + std::to_string(half_width) + " band " +
                                  std::to_string(band_rows) + " threads " + std::to_string(threads);
        const streamed s = run_stream(in, o.nodata, half_width, band_rows, raster_cells(in), threads);
        EXPECT_EQ(s.outcome.status, stream_status::ok) << where;
        EXPECT_EQ(s.outcome.rows_done, in.rows) << where;
        ASSERT_EQ(s.cells.size(), expected.size()) << where;
        EXPECT_EQ(0, std::memcmp(s.cells.data(), expected.data(), expected.size() * 4)) << where;
        std::vector<int64_t> all_rows;
        for (int64_t r = 0; r < in.rows; ++r) all_rows.push_back(r);
        EXPECT_EQ(s.done, all_rows) << where;
        EXPECT_EQ(0, std::memcmp(&s.stats, &expected_stats, sizeof expected_stats)) << where;
      }
    }
  }
}

// Integer sums carried from band to band give the whole grid's bytes, both
// where the bands go to all threads one at a time (windows of at least two
// bands) and where threads take bands of their own; on grids whose rows go
// from whole numbers to fractions and back, with empty cells.
TEST(BandStream, CarriedSumsGiveTheWholeGridsBytes) {
  synth_options o;
  o.rows = 97;
  o.columns = 53;
  o.seed = 21;
  o.holes = 0.15;
  o.integer = true;
  o.scale = 500.0f;
  grid_header h;
  grid_raster in;
  ASSERT_TRUE(synth_grid(o, h, in));
  for (int64_t r = 40; r < 60; ++r)
    for (int64_t c = 0; c < in.columns; ++c) {
      float& v = raster_row(in, r)[c];
      if (v > o.nodata) v += 0.375f;
    }
  for (int64_t half_width : {9, 16, 30})
    for (int64_t band_rows : {int64_t{4}, int64_t{9}, int64_t{20}}) {
      grid_raster whole;
      raster_create(whole, in.rows, in.columns);
      focal_mean_rows(in, whole, 0, in.rows, o.nodata, half_width);
      for (int threads : {1, 2, 3, 7}) {
        const std::string where = "half_width " + std::to_string(half_width) + " band " +
                                  std::to_string(band_rows) + " threads " + std::to_string(threads);
        filter_carry carry;
        const streamed s = run_stream(in, o.nodata, half_width, band_rows, raster_cells(in), threads, &carry);
        EXPECT_EQ(s.outcome.status, stream_status::ok) << where;
        ASSERT_EQ(s.cells.size(), static_cast<size_t>(raster_cells(whole))) << where;
        EXPECT_EQ(0, std::memcmp(s.cells.data(), whole.cells.get(), s.cells.size() * 4)) << where;
      }
    }
}

TEST(BandStream, ShortInputStopsAtTheBandItCannotFill) {
  synth_options o;
  o.rows = 20;
  o.columns = 5;
  grid_header h;
  grid_raster in;
  ASSERT_TRUE(synth_grid(o, h, in));
  // Rows 0..11 present and part of row 12: with a reach of one row, bands
  // of 4 rows can finish rows 0..7 (band 8..11 needs row 12), bands of one
  // row rows 0..10, whether filtered one at a time or several at once.
  struct {
    int64_t band_rows;
    int threads;
    int64_t rows_done;
  } cases[] = {{4, 1, 8}, {4, 2, 8}, {1, 1, 11}, {1, 3, 11}};
  for (const auto& c : cases) {
    const streamed s = run_stream(in, o.nodata, 1, c.band_rows, 12 * 5 + 2, c.threads);
    EXPECT_EQ(s.outcome.status, stream_status::read_short) << c.band_rows << " " << c.threads;
    EXPECT_EQ(s.outcome.rows_done, c.rows_done) << c.band_rows << " " << c.threads;
    std::vector<int64_t> reported;
    for (int64_t r = 0; r < c.rows_done; ++r) reported.push_back(r);
    EXPECT_EQ(s.done, reported) << c.band_rows << " " << c.threads;
  }
}

TEST(BandStream, EmptyGridsReportTheirRows) {
  grid_raster none;
  raster_create(none, 3, 0);
  const streamed s = run_stream(none, 0, 1, 2, 0);
  EXPECT_EQ(s.outcome.status, stream_status::ok);
  EXPECT_EQ(s.done, (std::vector<int64_t>{0, 1, 2}));
  EXPECT_TRUE(s.cells.empty());
}

// A host program may stream two grids at once from two threads of its own:
// each gets the bytes it gets alone, and the threads the library started
// for both are never more than the processors.
TEST(BandStream, TwoCallsAtOnceGiveTheBytesOfOne) {
  synth_options o;
  o.rows = 90;
  o.columns = 70;
  o.holes = 0.1;
  grid_header h;
  grid_raster in;
  ASSERT_TRUE(synth_grid(o, h, in));
  for (auto [half_width, band_rows] : {std::pair<int64_t, int64_t>{1, 4}, {9, 40}}) {
    const streamed alone = run_stream(in, o.nodata, half_width, band_rows, raster_cells(in), 3);
    ASSERT_EQ(alone.outcome.status, stream_status::ok);
    streamed both[2];
    std::thread first(
        [&] { both[0] = run_stream(in, o.nodata, half_width, band_rows, raster_cells(in), 3); });
    std::thread second(
        [&] { both[1] = run_stream(in, o.nodata, half_width, band_rows, raster_cells(in), 3); });
    first.join();
    second.join();
    for (const streamed& s : both) {
      EXPECT_EQ(s.outcome.status, stream_status::ok);
      EXPECT_EQ(s.cells, alone.cells) << "half width " << half_width;
      EXPECT_EQ(s.done, alone.done);
      EXPECT_EQ(0, std::memcmp(&s.stats, &alone.stats, sizeof alone.stats));
    }
  }
  EXPECT_LE(pool_workers(), processors_for_this_process());
}

// The input rows are held once, in a ring of the window's rows and the
// bands in flight: every row the reader fills and every band the filter
// reads lies within that many rows, however tall the grid. Rows are read
// in order, each once. The same for the mean rounded once, whose bands
// carry their sums.
TEST(BandStream, InputRowsStayWithinARingOfTheWindowAndTheBands) {
  synth_options o;
  o.rows = 400;
  o.columns = 16;
  grid_header h;
  grid_raster in;
  ASSERT_TRUE(synth_grid(o, h, in));
  for (auto [half_width, band_rows, threads, rounding] :
       {std::tuple<int64_t, int64_t, int, rounding_mode>{20, 8, 2, rounding_mode::sequential},
        {20, 8, 1, rounding_mode::sequential},
        {3, 5, 3, rounding_mode::sequential},
        {60, 4, 2, rounding_mode::sequential},
        {20, 8, 2, rounding_mode::once},
        {60, 4, 1, rounding_mode::once},
        {3, 5, 3, rounding_mode::once}}) {
    kernel_config config;
    config.rounding = rounding;
    filter_carry carry;
    const int64_t cols = in.columns;
    std::mutex lock;
    const float* lowest = nullptr;
    const float* highest = nullptr;
    const auto touch = [&](const float* cells, int64_t rows) {
      std::lock_guard<std::mutex> guard(lock);
      if (lowest == nullptr || cells < lowest) lowest = cells;
      if (highest == nullptr || cells + rows * cols > highest) highest = cells + rows * cols;
    };
    int64_t next_row = 0;
    bool in_order = true;
    std::vector<float> written(static_cast<size_t>(raster_cells(in)));
    const stream_io io{[&](float* cells, int64_t first, int64_t rows) {
                         in_order = in_order && first == next_row;
                         next_row = first + rows;
                         std::memcpy(cells, raster_row(in, first), static_cast<size_t>(rows * cols) * 4);
                         touch(cells, rows);
                         return true;
                       },
                       [&](const float* cells, int64_t first, int64_t rows) {
                         std::memcpy(written.data() + first * cols, cells,
                                     static_cast<size_t>(rows * cols) * 4);
                         return true;
                       }};
    const band_filter_fn filter = [&](const row_band& band, float* out, int64_t a, int64_t b,
                                      int band_threads) {
      touch(band.cells, band.rows);
      kernel_config band_config = config;
      band_config.threads = band_threads;
      filter_band(band, out, a, b, o.nodata, half_width, band_config, nullptr, &carry);
    };
    const stream_outcome outcome = stream_rows(
        io, stream_grid{in.rows, cols, half_width},
        band_layout{band_rows, plan_carries(plan_filter(config, cols, half_width), half_width, band_rows)},
        threads, filter, [](int64_t) {}, [](const float*, int64_t) {});
    const std::string where = "half width " + std::to_string(half_width) + ", bands of " +
                              std::to_string(band_rows) + ", " + std::to_string(threads) + " threads" +
                              (rounding == rounding_mode::once ? ", rounding once" : "");
    EXPECT_EQ(outcome.status, stream_status::ok) << where;
    EXPECT_TRUE(in_order) << where;
    EXPECT_EQ(next_row, in.rows) << where;
    // The reach, a band for each thread and the reader's, and a band of room.
    const int64_t ring = 2 * half_width + (threads + 2) * band_rows;
    EXPECT_LE(highest - lowest, ring * cols) << where;
    grid_raster whole;
    raster_create(whole, in.rows, in.columns);
    if (rounding == rounding_mode::once)
      focal_mean_once_band(whole_band(in), whole.cells.get(), 0, in.rows, o.nodata, half_width);
    else
      focal_mean_rows(in, whole, 0, in.rows, o.nodata, half_width);
    EXPECT_EQ(0, std::memcmp(written.data(), whole.cells.get(), written.size() * 4)) << where;
  }
}

// A thread that cannot be started stops the stream before any row moves.
TEST(BandStream, NoThreadStopsBeforeAnyRow) {
  synth_options o;
  o.rows = 20;
  o.columns = 5;
  grid_header h;
  grid_raster in;
  ASSERT_TRUE(synth_grid(o, h, in));
  fail_thread_starts_for_testing(true);
  const streamed s = run_stream(in, o.nodata, 1, 4, raster_cells(in), 1);
  fail_thread_starts_for_testing(false);
  EXPECT_EQ(s.outcome.status, stream_status::no_thread);
  EXPECT_EQ(s.outcome.rows_done, 0);
  EXPECT_TRUE(s.done.empty());
  EXPECT_TRUE(s.cells.empty());
}

// The band height's promises, over widths from one column to 10^8 and
// reaches from 1 to the largest: a band covers its share of the reach and
// the kernel's few rows unless that would take too much memory, and is
// never taller than the tallest of what it is asked for.
TEST(BandStream, BandsCoverTheReachWithinTheMemoryCap) {
  for (int64_t columns : {1, 17, 8000, 70000, 1000000, 100000000}) {
    const int64_t row_bytes = 4 * columns;
    for (int64_t half_width : {1, 7, 8, 9, 15, 100, 500, 1073741823}) {
      const filter_plan plan = plan_filter(kernel_config{}, columns, half_width);
      const int64_t rows = plan.band_rows;
      const std::string where =
          std::to_string(columns) + " columns, half width " + std::to_string(half_width);
      EXPECT_GE(rows, 1) << where;
      const int64_t reaches =
          plan.whole_numbers ? STREAM_INTEGER_SUMS_BAND_REACHES : STREAM_KERNEL_BAND_REACHES;
      // Twice the reach, or four times where the integer sums may be taken,
      // wherever that fits the memory cap; the cap's worth of rows where not.
      const int64_t wanted = reaches * half_width;
      const int64_t capped = STREAM_REACH_BAND_BYTES / row_bytes;
      EXPECT_GE(rows, std::min(wanted, capped)) << where;
      if (wanted * row_bytes <= STREAM_REACH_BAND_BYTES) {
        EXPECT_GE(rows, 2 * half_width) << where;
      }
      // The kernel's few rows where they fit, and about a band's bytes.
      if (STREAM_FEW_ROWS * row_bytes <= STREAM_FEW_ROWS_BYTES) {
        EXPECT_GE(rows, STREAM_FEW_ROWS) << where;
      }
      EXPECT_GE(rows, STREAM_BAND_BYTES / row_bytes) << where;
      // Never more than each rule asks for: a band takes at most the
      // largest of the byte limits, or is a single row.
      EXPECT_LE(rows, std::max({int64_t{1}, STREAM_BAND_BYTES / row_bytes, STREAM_FEW_ROWS, wanted}))
          << where;
      if (rows > 1) {
        EXPECT_LE(rows * row_bytes,
                  std::max({STREAM_BAND_BYTES, STREAM_FEW_ROWS_BYTES, STREAM_REACH_BAND_BYTES}))
            << where;
      }
    }
  }
}

}  // namespace
