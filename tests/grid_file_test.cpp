/*
 * Tests the grid file layer. The header is 12 four-byte values, 48 bytes, read and written as raw
 * bits, with counts and no-data value derived from them. Values follow the header in row-major
 * order. Statistics overwrite the header's last six slots in place. The tests also cover raster
 * allocation limits, the validity rule for cells and the opening of inputs and outputs, which must
 * refuse an output that is the open input file by any name.
 */
#include "grid/grid_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <limits>

#include "grid/grid_open.h"
#include "test_grids.h"

namespace fs = std::filesystem;

namespace {

class TempDir : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the trailing XXXXXX in this writable array with a unique name and creates
    // the directory, so parallel tests never share files.
    char tmpl[] = "/tmp/wavgrid-grid-XXXXXX";
    dir_ = mkdtemp(tmpl);
  }
  // Removes the directory and everything the test wrote in it.
  void TearDown() override { fs::remove_all(dir_); }
  std::string path(const std::string& name) const { return dir_ + "/" + name; }
  std::string dir_;
};

grid_header read_header_bytes(const std::string& bytes, int* values_read) {
  // Returns the header read from a byte string through an in-memory stream and reports how many
  // whole values were read.
  FILE* f = fmemopen(const_cast<char*>(bytes.data()), bytes.size(), "rb");
  // POSIX lets fmemopen refuse a zero size, so an empty string is read from an empty temporary
  // file instead.
  if (bytes.empty()) f = std::tmpfile();
  grid_header h;
  *values_read = grid_read_header(f, h);
  std::fclose(f);
  return h;
}

TEST(GridHeader, CountsTruncateTowardZero) {
  int n = 0;
  const grid_header h = read_header_bytes(grid_file_bytes(10.9f, 3.2f, -9999.0f, {}), &n);
  // All 12 values were read, and the float counts 10.9 and 3.2 become 10 columns and 3 rows.
  EXPECT_EQ(n, 12);
  EXPECT_EQ(h.columns, 10);
  EXPECT_EQ(h.rows, 3);
  EXPECT_EQ(h.nodata, -9999.0f);
}

// The size a header announces, up to the largest counts, where rows x
// columns x 4 no longer fits a signed 64-bit number.
TEST(GridHeader, FileBytesHoldEveryCountPair) {
  for (float count : {0.0f, 1.0f, 3.0f, 2147483520.0f}) {
    int n = 0;
    const grid_header h = read_header_bytes(grid_file_bytes(count, count, -9999.0f, {}), &n);
    const unsigned __int128 side = static_cast<unsigned __int128>(count);
    // The size is 48 header bytes plus 4 per cell, for example 48 + 4 × 3 × 3 = 84. At 2147483520
    // per side, 4 × side² is about 1.8e19, past the signed 64-bit limit, so both sides are
    // compared as unsigned 128-bit numbers.
    const unsigned __int128 expected = 48 + 4 * side * side;
    EXPECT_EQ(static_cast<unsigned __int128>(header_file_bytes(h)), expected) << count;
  }
}

TEST(GridHeader, ShortHeaderKeepsOnlyWholeValues) {
  // Column count whole, row count cut after two of its four bytes.
  const std::string full = grid_file_bytes(7.0f, 5.0f, 1.0f, {});
  int n = 0;
  const grid_header h = read_header_bytes(full.substr(0, 6), &n);
  // Only the whole column count counts as read. The two stray bytes leave rows at 0 and raw[1]
  // zeroed.
  EXPECT_EQ(n, 1);
  EXPECT_EQ(h.columns, 7);
  EXPECT_EQ(h.rows, 0);
  EXPECT_EQ(h.raw[1], 0u) << "the bytes of a value cut short must not be kept";

  const grid_header empty = read_header_bytes("", &n);
  EXPECT_EQ(n, 0);
  EXPECT_EQ(empty.rows, 0);
  EXPECT_EQ(empty.columns, 0);
}

TEST(GridHeader, UnusableCountsAreClassified) {
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    float value;
    dim_problem problem;
    int32_t count;
  } cases[] = {
      {0.0f, dim_problem::none, 0},
      {-0.5f, dim_problem::none, 0},
      {-1.0f, dim_problem::negative, 0},
      {-3e9f, dim_problem::negative, 0},
      {std::nanf(""), dim_problem::not_a_number, 0},
      {inf, dim_problem::infinite, 0},
      {-inf, dim_problem::infinite, 0},
      {2147483648.0f, dim_problem::too_large, 0},
      {2147483520.0f, dim_problem::none, 2147483520},  // largest float below 2^31
  };
  for (const Case& c : cases) {
    int32_t count = -1;
    EXPECT_EQ(header_count(c.value, &count), c.problem) << c.value;
    EXPECT_EQ(count, c.count) << c.value;
  }
}

// A header built value by value holds the bytes a file with those values
// holds, and derives its counts and no-data value as one read from a file.
TEST(GridHeader, SetValuesAreTheFilesBytes) {
  const std::string file = grid_file_bytes(10.9f, 3.0f, -1.5f, {});
  grid_header h{};
  const float values[GRID_HEADER_VALUES] = {10.9f,  3.0f,   25.0f,  100.5f, -7.25f, -1.5f,
                                            123.0f, 124.0f, 125.0f, 126.0f, 127.0f, 128.0f};
  for (int i = 0; i < GRID_HEADER_VALUES; ++i) header_set(h, i, values[i]);
  // header_set stores each value's bytes in raw exactly as the file holds them.
  EXPECT_EQ(std::memcmp(h.raw, file.data(), GRID_HEADER_BYTES), 0);
  // header_derive computes counts and no-data from raw. The no-data value comes from the sixth
  // slot (index 5) and the counts truncate as on reading.
  header_derive(h);
  EXPECT_EQ(h.columns, 10);
  EXPECT_EQ(h.rows, 3);
  EXPECT_EQ(h.nodata, -1.5f);
  for (int i = 0; i < GRID_HEADER_VALUES; ++i) EXPECT_EQ(header_value(h, i), values[i]) << i;
}

// A cell holds a value only when it lies strictly above the no-data value.
TEST(GridHeader, ValidCellsLieStrictlyAboveNoData) {
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    float value;
    float nodata;
    bool valid;
    const char* why;
  } cases[] = {
      {1.0f, 0.0f, true, "above"},
      {0.0f, 0.0f, false, "equal is empty"},
      {-0.0f, 0.0f, false, "negative zero equals zero"},
      {-1.0f, 0.0f, false, "below is empty too, not only the value itself"},
      {-9998.5f, -9999.0f, true, "just above"},
      {inf, -9999.0f, true, "infinity is above any number"},
      {-3e38f, -inf, true, "with -infinity as no-data every finite value counts"},
      {-inf, -inf, false, "-infinity is never above itself"},
      {nan, -9999.0f, false, "a NaN is never valid"},
      {5.0f, nan, false, "nor any value when the no-data value is NaN"},
  };
  for (const Case& c : cases) EXPECT_EQ(cell_is_valid(c.value, c.nodata), c.valid) << c.why;
}

TEST_F(TempDir, HeaderBitsSurviveRoundTrip) {
  // NaN payloads and negative zero must be written back untouched.
  std::string bytes = bits_bytes(0x40400000u) + bits_bytes(0x40000000u) + bits_bytes(0x7fa00001u) +
                      bits_bytes(0xffc12345u) + bits_bytes(0x80000000u) + bits_bytes(0x7f800001u);
  // Six bit patterns plus six 1.0 values make a full 48-byte header.
  for (int i = 0; i < 6; ++i) bytes += float_bytes(1.0f);
  write_file(path("in"), bytes);
  FILE* in = std::fopen(path("in").c_str(), "rb");
  grid_header h;
  ASSERT_EQ(grid_read_header(in, h), 12);
  std::fclose(in);
  FILE* out = std::fopen(path("out").c_str(), "wb");
  ASSERT_EQ(grid_write_header(out, h), 12);
  std::fclose(out);
  // The written bytes must equal the read bytes, so the header is copied as raw bytes and never
  // rebuilt from float values.
  EXPECT_EQ(read_file(path("out")), bytes);
}

TEST_F(TempDir, ValuesAndStatsLandInPlace) {
  // A 2x2 grid followed by stray bytes. regular_file_size must report the whole file, stray bytes
  // included.
  const std::string bytes = grid_file_bytes(2, 2, -9999.0f, {1, 2, 3, 4}) + "trailing";
  write_file(path("in"), bytes);
  FILE* in = std::fopen(path("in").c_str(), "rb");
  grid_header h;
  ASSERT_EQ(grid_read_header(in, h), 12);
  grid_raster r;
  ASSERT_TRUE(raster_create(r, h.rows, h.columns));
  ASSERT_EQ(grid_read_values(in, r), 4);
  EXPECT_EQ(regular_file_size(in), static_cast<int64_t>(bytes.size()));
  std::fclose(in);
  // Row 1 starts at cell 2 in row-major order, so its first value is 3.
  EXPECT_EQ(raster_row(r, 1)[0], 3.0f);

  FILE* out = std::fopen(path("out").c_str(), "wb");
  ASSERT_EQ(grid_write_header(out, h), 12);
  ASSERT_EQ(grid_write_stats(out, grid_stats{4, 1, 4, 10, 2.5f, 1.25f}), 6);
  ASSERT_EQ(grid_write_values(out, r), 4);
  std::fclose(out);
  const std::string written = read_file(path("out"));
  // The file keeps only the header's first six values (24 bytes). grid_write_stats puts its six
  // values over the last six at byte 24, and the cells then follow at byte 48.
  std::string expected = bytes.substr(0, 24);
  for (float v : {4.0f, 1.0f, 4.0f, 10.0f, 2.5f, 1.25f, 1.0f, 2.0f, 3.0f, 4.0f}) expected += float_bytes(v);
  EXPECT_EQ(written, expected);
}

TEST_F(TempDir, ShortValuesAreCounted) {
  // The header announces 3 × 2 = 6 cells, but only 4 whole values exist. The two trailing bytes
  // are not counted as a fifth.
  write_file(path("in"), grid_file_bytes(3, 2, 0, {1, 2, 3, 4}) + "xy");
  FILE* in = std::fopen(path("in").c_str(), "rb");
  grid_header h;
  grid_read_header(in, h);
  grid_raster r;
  ASSERT_TRUE(raster_create(r, h.rows, h.columns));
  EXPECT_EQ(grid_read_values(in, r), 4);
  std::fclose(in);
}

TEST(GridFile, StatsOnAPipeAreShort) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  FILE* out = fdopen(fds[1], "wb");
  // A pipe cannot seek back into the header, so no statistics are written and regular_file_size
  // reports -1.
  EXPECT_EQ(grid_write_stats(out, grid_stats{}), 0);
  EXPECT_EQ(regular_file_size(out), -1);
  std::fclose(out);
  close(fds[0]);
}

TEST(GridFile, FullDiskIsAFailedSave) {
  grid_header h{};
  grid_raster r = make_raster(1, 1, {1.0f});
  // On Linux, /dev/full fails every write for lack of space, so grid_save must report failure
  // rather than success.
  EXPECT_FALSE(grid_save("/dev/full", h, r));
}

TEST(GridRaster, ImpossibleSizesAreRefused) {
  grid_raster r;
  EXPECT_FALSE(raster_create(r, -1, 3));
  EXPECT_FALSE(raster_create(r, 2147483647, 2147483647));  // 2^64 bytes
  // A refused size leaves no cells allocated.
  EXPECT_EQ(r.cells, nullptr);
  // Zero rows is a valid empty raster of 0 cells.
  ASSERT_TRUE(raster_create(r, 0, 5));
  EXPECT_EQ(raster_cells(r), 0);
}

TEST_F(TempDir, OutputNeverTruncatesTheInput) {
  const std::string bytes = grid_file_bytes(1, 1, 0, {5});
  write_file(path("in"), bytes);
  ASSERT_EQ(link(path("in").c_str(), path("hard").c_str()), 0);
  ASSERT_EQ(symlink(path("in").c_str(), path("soft").c_str()), 0);
  FILE* in = nullptr;
  ASSERT_EQ(open_grid_input(path("in").c_str(), &in), open_result::ok);
  for (const char* name : {"in", "hard", "soft"}) {
    FILE* out = nullptr;
    // The input's own path, a hard link to it and a symlink to it all name the same file. The
    // output is refused and left null before anything is written, so the input keeps its bytes.
    EXPECT_EQ(open_grid_output(path(name).c_str(), in, &out), open_result::same_as_input) << name;
    EXPECT_EQ(out, nullptr);
  }
  EXPECT_EQ(read_file(path("in")), bytes);

  // An ordinary output is written over in place and ends after the last
  // byte written, whether the run wrote some bytes or none.
  for (const std::string& written : {std::string("new"), std::string()}) {
    write_file(path("other"), "old contents");
    FILE* out = nullptr;
    // Opening an existing output does not empty it yet. Its old contents remain until the extent
    // is applied.
    ASSERT_EQ(open_grid_output(path("other").c_str(), in, &out), open_result::ok);
    {
      output_extent extent{out};
      std::fwrite(written.data(), 1, written.size(), out);
      extent.mark();
      std::fseek(out, 0, SEEK_SET);  // a later write nearer the start does not shorten it
      extent.mark();
    }
    std::fclose(out);
    EXPECT_EQ(read_file(path("other")), written);
  }
  std::fclose(in);
}

TEST_F(TempDir, DirectoriesAreNotGrids) {
  FILE* f = nullptr;
  // A directory as input is reported as such, distinct from a failed open, and no stream is
  // returned.
  EXPECT_EQ(open_grid_input(dir_.c_str(), &f), open_result::is_directory);
  EXPECT_EQ(f, nullptr);
  // A directory as output and a missing input both fail plainly.
  EXPECT_EQ(open_grid_output(dir_.c_str(), nullptr, &f), open_result::failed);
  EXPECT_EQ(open_grid_input(path("missing").c_str(), &f), open_result::failed);
}

}  // namespace
