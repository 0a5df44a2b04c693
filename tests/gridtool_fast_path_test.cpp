// The shortcuts gridtool filter takes to read and summarise a band faster,
// each against the plain way it stands in for: the same cells and counts,
// the same statistics, to the bit. And what a band costs GDAL's block
// cache, which bounds the memory of a stream.
#include <gdal.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "compute/simd_dispatch.h"
#include "raster/band_statistics.h"
#include "raster/block_cache.h"
#include "raster/gather_simd.h"
#include "raster/raster_cells.h"

namespace {

const float NaN = std::nanf("");
const float INF = INFINITY;
const float DENORM = std::nextafter(0.0f, 1.0f);
const float ND = -9999.0f;

// Bits, so that NaN equals NaN and -0 differs from 0.
uint32_t bits(float v) { return std::bit_cast<uint32_t>(v); }
uint64_t bits(double v) { return std::bit_cast<uint64_t>(v); }

struct mem_band {
  GDALDatasetH ds = nullptr;
  GDALRasterBandH band = nullptr;
  mem_band(int columns, int rows, const std::vector<float>& cells, std::optional<double> nodata) {
    GDALAllRegister();
    ds = GDALCreate(GDALGetDriverByName("MEM"), "", columns, rows, 1, GDT_Float32, nullptr);
    band = GDALGetRasterBand(ds, 1);
    EXPECT_EQ(GDALRasterIO(band, GF_Write, 0, 0, columns, rows, const_cast<float*>(cells.data()), columns,
                           rows, GDT_Float32, 0, 0),
              CE_None);
    if (nodata) GDALSetRasterNoDataValue(band, *nodata);
  }
  ~mem_band() { GDALClose(ds); }
};

// Rows [first, first + rows) as the definition has them: GDAL's mask read
// beside the cells, a cell it marks NaN, and then every -infinity NaN too,
// counted.
std::vector<float> through_gdal_mask(GDALRasterBandH band, int first, int rows, int64_t& minus_infinity) {
  const int columns = GDALGetRasterBandXSize(band);
  std::vector<float> cells(static_cast<size_t>(columns * rows));
  std::vector<uint8_t> mask(cells.size());
  EXPECT_EQ(
      GDALRasterIO(band, GF_Read, 0, first, columns, rows, cells.data(), columns, rows, GDT_Float32, 0, 0),
      CE_None);
  EXPECT_EQ(GDALRasterIO(GDALGetMaskBand(band), GF_Read, 0, first, columns, rows, mask.data(), columns, rows,
                         GDT_Byte, 0, 0),
            CE_None);
  for (size_t i = 0; i < cells.size(); ++i) {
    if (mask[i] == 0) cells[i] = NaN;
    if (cells[i] == -INF) {
      cells[i] = NaN;
      ++minus_infinity;
    }
  }
  return cells;
}

// A float32 band whose mask is its no-data value is read without GDAL's
// mask, comparing the cells itself; cells that GDAL takes for the value
// though they differ from it (a few units in the last place) must still
// come out missing, and those just beyond valid.
TEST(FastPath, Float32NoDataReadsAsGdalsMaskSays) {
  const float nd = -9999.0f;
  struct Case {
    const char* name;
    std::optional<double> nodata;
    std::vector<float> cells;  // a row, repeated on three rows with changes
  } cases[] = {
      {"plain value", nd, {nd, 1.5f, -9998.0f, 0.0f, -0.0f, INF, -INF, NaN, 3e38f}},
      {"a unit in the last place off", nd, {nd, std::nextafter(nd, 0.0f), std::nextafter(nd, -1e9f), 2.0f}},
      {"just beyond GDAL's reach, within ours", nd, {nd, nd + 0.01f, nd - 0.01f, nd + 0.1f, 7.0f}},
      {"zero", 0.0, {0.0f, -0.0f, DENORM, -DENORM, 1e-30f, 1.0f, -INF}},
      {"NaN", std::nan(""), {NaN, 5.0f, -INF, INF, -0.0f}},
      {"lowest float", -FLT_MAX, {-FLT_MAX, std::nextafter(-FLT_MAX, 0.0f), -INF, FLT_MAX, 0.0f}},
      {"largest float", FLT_MAX, {FLT_MAX, std::nextafter(FLT_MAX, 0.0f), INF, -INF, 1.0f}},
      {"tiny", 1e-38, {1e-38f, std::nextafter(1e-38f, 1.0f), DENORM, 0.0f, -1e-38f}},
      {"not a float32 value", 0.1, {0.1f, 0.0f, 0.2f, -INF}},
      {"no no-data value", std::nullopt, {nd, 0.0f, -INF, NaN}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int columns = static_cast<int>(c.cells.size());
    std::vector<float> cells = c.cells;
    std::vector<float> row2 = c.cells, row3 = c.cells;
    std::reverse(row2.begin(), row2.end());
    for (float& v : row3) v = v == c.cells[0] ? 42.0f : v;  // a row with no missing cell where it can
    cells.insert(cells.end(), row2.begin(), row2.end());
    cells.insert(cells.end(), row3.begin(), row3.end());
    mem_band m(columns, 3, cells, c.nodata);
    for (int first : {0, 1}) {
      const int rows = 3 - first;
      int64_t expected_infinity = 0;
      const std::vector<float> expected = through_gdal_mask(m.band, first, rows, expected_infinity);
      std::vector<float> got(expected.size(), 123.0f);
      read_counts counts;
      ASSERT_TRUE(read_band_rows(band_source{m.band, GDT_Float32}, got.data(), first, rows, &counts));
      for (size_t i = 0; i < got.size(); ++i)
        EXPECT_TRUE(bits(got[i]) == bits(expected[i]) || (std::isnan(got[i]) && std::isnan(expected[i])))
            << "row " << first + static_cast<int>(i) / columns << " column " << i % columns << ": " << got[i]
            << " read, GDAL's mask gives " << expected[i];
      EXPECT_EQ(counts.negative_infinity, expected_infinity);
    }
  }
}

// The valid values of a row, gathered on vectors by every SIMD target this
// CPU runs, are those the scalar test keeps, in order: rows of every length
// around a vector's, with NaN and the no-data value in every lane.
TEST(FastPath, GathersTheValidValuesOnEveryTarget) {
  for (int64_t rest = simd_available_targets(); rest != 0; rest &= rest - 1) {
    const int64_t target = rest & -rest;
    SCOPED_TRACE(simd_target_name(target));
    for (const double unless : {static_cast<double>(ND), std::nan(""), 0.1, 0.0}) {
      for (int64_t n : {0, 1, 3, 4, 7, 8, 15, 16, 17, 31, 33, 64, 100}) {
        std::vector<float> values;
        for (int64_t i = 0; i < n; ++i) {
          const int64_t k = (i * 7 + n) % 5;
          values.push_back(k == 0 ? NaN : k == 1 ? ND : k == 2 ? -0.0f : static_cast<float>(i) * 0.1f);
        }
        const std::vector<double> wide(values.begin(), values.end());
        std::vector<float> expected;
        for (float v : values)
          if (!std::isnan(v) && static_cast<double>(v) != unless) expected.push_back(v);
        std::vector<float> got(static_cast<size_t>(n + GATHER_SLACK));
        std::vector<double> got_wide(got.size());
        ASSERT_EQ(gather_valid(values.data(), n, unless, got.data(), target),
                  static_cast<int64_t>(expected.size()));
        ASSERT_EQ(gather_valid(wide.data(), n, unless, got_wide.data(), target),
                  static_cast<int64_t>(expected.size()));
        for (size_t i = 0; i < expected.size(); ++i) {
          EXPECT_EQ(bits(got[i]), bits(expected[i])) << "n " << n << ", value " << i;
          EXPECT_EQ(bits(got_wide[i]), bits(static_cast<double>(expected[i])))
              << "n " << n << ", value " << i;
        }
      }
    }
  }
}

// Statistics gathered the fast way equal those added one value at a time,
// for float32 rows and for the doubles integer outputs are summarised in,
// row after row into one band.
TEST(FastPath, StatisticsEqualThoseAddedInTurn) {
  struct Case {
    const char* name;
    std::vector<std::vector<float>> rows;
    bool has_nodata = true;
    double nodata = ND;
  } cases[] = {
      {"empty rows and all missing", {{}, {NaN, ND, NaN}, {ND}}},
      {"fewer values than a vector", {{1.0f}, {2.0f, NaN, 3.0f}, {ND, 4.0f, 5.0f, 6.0f, 7.0f}}},
      {"zero extremes keep the sign met first",
       {{-0.0f, 0.0f, 1.0f},
        {0.0f, -0.0f, -1.0f},
        {-1.0f, NaN, 0.0f, -0.0f, -2.0f, 0.0f, -0.0f, -3.0f, -0.0f}}},
      // The first zero in a later lane of a vector than a zero after it.
      {"zero minimum, lanes of doubles", {{1.0f, -0.0f, 0.0f, 1.0f}, {2.0f, 0.0f, -0.0f, 2.0f}}},
      {"zero maximum, lanes of doubles", {{-1.0f, -0.0f, 0.0f, -1.0f}, {-2.0f, 0.0f, -0.0f}}},
      {"zero minimum, lanes of floats", {{1.0f, 1.0f, -0.0f, 1.0f, 0.0f, 1.0f, 1.0f, 1.0f}}},
      {"zero maximum, lanes of floats", {{-1.0f, NaN, -1.0f, 0.0f, -1.0f, -0.0f, -1.0f, -1.0f, -1.0f}}},
      {"a zero minimum met last", {{5.0f, 4.0f, 3.0f, 2.0f, 1.0f, 6.0f, 7.0f, 8.0f, 9.0f, -0.0f}}},
      {"a zero maximum after the minimum", {{-5.0f, -4.0f, -3.0f, -2.0f, -1.0f, -6.0f, -7.0f, -8.0f, 0.0f}}},
      {"infinities", {{INF, 1.0f, -INF, 2.0f}, {3.0f, 4.0f}}},
      {"no no-data value: -9999 counts", {{ND, 1.0f, NaN, 2.0f, ND}}, false},
      {"NaN as no-data value", {{1.0f, NaN, 2.0f, ND}}, true, std::nan("")},
  };
  // Long rows with holes in every position a vector can have them, and
  // values of magnitudes far apart, whose sums are rounded: a change in the
  // order of the additions shows.
  Case longer{"long rows", {}};
  uint32_t x = 7;
  for (int r = 0; r < 9; ++r) {
    std::vector<float> row;
    for (int i = 0; i < 1000 + r; ++i) {
      x = x * 1664525u + 1013904223u;
      const float v =
          std::ldexp(static_cast<float>(x >> 8), static_cast<int>(x % 50) - 40) * (x & 1 ? 1 : -1);
      const auto at = static_cast<uint32_t>(r);
      row.push_back((x >> 3) % 11 == at ? NaN : (x >> 5) % 13 == at ? ND : v);
    }
    longer.rows.push_back(row);
  }
  std::vector<Case> all(std::begin(cases), std::end(cases));
  all.push_back(longer);
  longer.name = "long rows, no no-data value";
  longer.has_nodata = false;
  all.push_back(longer);
  for (const Case& c : all) {
    SCOPED_TRACE(c.name);
    band_statistics fast, in_turn, fast_wide, in_turn_wide;
    for (const std::vector<float>& row : c.rows) {
      const std::vector<double> wide(row.begin(), row.end());
      const auto n = static_cast<int64_t>(row.size());
      statistics_add_row(fast, row.data(), n, c.has_nodata, c.nodata);
      statistics_add_row_in_turn(in_turn, row.data(), n, c.has_nodata, c.nodata);
      statistics_add_row(fast_wide, wide.data(), n, c.has_nodata, c.nodata);
      statistics_add_row_in_turn(in_turn_wide, wide.data(), n, c.has_nodata, c.nodata);
    }
    for (const auto& [a, b] : {std::pair{fast, in_turn}, std::pair{fast_wide, in_turn_wide}}) {
      EXPECT_EQ(a.cells, b.cells);
      EXPECT_EQ(a.valid, b.valid);
      EXPECT_EQ(bits(a.minimum), bits(b.minimum)) << a.minimum << " " << b.minimum;
      EXPECT_EQ(bits(a.maximum), bits(b.maximum)) << a.maximum << " " << b.maximum;
      EXPECT_EQ(bits(a.mean), bits(b.mean)) << a.mean << " " << b.mean;
      EXPECT_EQ(bits(a.squared_deviations), bits(b.squared_deviations));
    }
  }
}

// The means a band stores as its no-data value, counted in float32 as the
// definition counts them in double.
TEST(FastPath, CountsMeansEqualToTheNoDataValueAsDoublesDo) {
  std::vector<float> many(10000, 1.0f);
  for (size_t i = 0; i < many.size(); i += 3) many[i] = ND;
  struct Case {
    const char* name;
    std::vector<float> values;
    double v;
  } cases[] = {
      {"the value and its neighbours", {ND, std::nextafter(ND, 0.0f), ND, NaN, -INF, 0.0f}, ND},
      {"zeros of both signs", {0.0f, -0.0f, DENORM, 1.0f}, -0.0},
      {"a value float32 does not hold", {0.1f, 0.1f, 0.2f}, 0.1},
      {"NaN", {NaN, NaN, 1.0f}, std::nan("")},
      {"beyond float32", {INF, FLT_MAX, -INF}, 1e300},
      {"infinity", {INF, FLT_MAX, -INF}, INFINITY},
      {"more values than a piece", many, ND},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int64_t expected = 0;
    for (float x : c.values) expected += static_cast<double>(x) == c.v ? 1 : 0;
    EXPECT_EQ(count_equal(c.values.data(), static_cast<int64_t>(c.values.size()), c.v), expected);
  }
}

// Reading a cell brings its block into GDAL's cache: its own bytes, or
// every band's where a block holds them all, and its mask's where the mask
// is a band of its own.
TEST(BlockCache, CountsWhatReadingACellBringsIn) {
  GDALAllRegister();
  struct Case {
    const char* name;
    GDALDataType type;
    int bands;
    std::vector<std::string> options;
    bool nodata = false;
    bool dataset_mask = false;
    int64_t bytes;
  } cases[] = {
      {"float32", GDT_Float32, 1, {}, false, false, 4},
      {"float32 with a no-data value", GDT_Float32, 1, {}, true, false, 4},
      {"float32 with a mask of its own", GDT_Float32, 1, {}, false, true, 5},
      {"bands apart", GDT_Int16, 3, {"INTERLEAVE=BAND"}, false, false, 2},
      {"bands together", GDT_Int16, 3, {"INTERLEAVE=PIXEL"}, false, false, 6},
      {"bands together, with a mask", GDT_Byte, 3, {"INTERLEAVE=PIXEL"}, false, true, 4},
      {"red, green, blue and alpha together",
       GDT_Byte,
       4,
       {"INTERLEAVE=PIXEL", "PHOTOMETRIC=RGB", "ALPHA=YES"},
       false,
       false,
       4},
      {"red, green, blue and alpha apart",
       GDT_UInt16,
       4,
       {"INTERLEAVE=BAND", "PHOTOMETRIC=RGB", "ALPHA=YES"},
       false,
       false,
       4},
  };
  const std::string path = "/vsimem/block_cache.tif";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<const char*> options;
    for (const std::string& o : c.options) options.push_back(o.c_str());
    options.push_back(nullptr);
    GDALDatasetH ds = GDALCreate(GDALGetDriverByName("GTiff"), path.c_str(), 8, 8, c.bands, c.type,
                                 const_cast<char**>(options.data()));
    ASSERT_NE(ds, nullptr);
    if (c.nodata) GDALSetRasterNoDataValue(GDALGetRasterBand(ds, 1), -9999);
    if (c.dataset_mask) {
      ASSERT_EQ(GDALCreateDatasetMaskBand(ds, GMF_PER_DATASET), CE_None);
    }
    GDALClose(ds);
    ds = GDALOpen(path.c_str(), GA_ReadOnly);
    ASSERT_NE(ds, nullptr);
    EXPECT_EQ(cached_bytes_per_cell(GDALGetRasterBand(ds, 1)), c.bytes);
    GDALClose(ds);
    VSIUnlink(path.c_str());
    VSIUnlink((path + ".msk").c_str());
  }
}

// The blocks a stream keeps in use: the block rows a band's new rows can
// touch in the source, one more, and the same in the output, across the
// whole width of the blocks.
TEST(BlockCache, HoldsTheBlockRowsOneBandTouches) {
  GDALAllRegister();
  struct Case {
    const char* name;
    int columns;
    std::vector<std::string> source, output;  // creation options
    GDALDataType output_type;
    int64_t band_rows;
    int64_t bytes;
  } cases[] = {
      // Blocks of 256 x 256, four across 1000 columns.
      {"tiles, a band of one block row",
       1000,
       {"TILED=YES"},
       {"TILED=YES"},
       GDT_Float32,
       256,
       2 * 1024 * 256 * 4 + 2 * 1024 * 256 * 4},
      {"tiles, a band across three block rows",
       1000,
       {"TILED=YES"},
       {"TILED=YES"},
       GDT_Float32,
       300,
       3 * 1024 * 256 * 4 + 3 * 1024 * 256 * 4},
      {"tiles of 512 into Int16",
       1000,
       {"TILED=YES", "BLOCKXSIZE=512", "BLOCKYSIZE=512"},
       {"TILED=YES"},
       GDT_Int16,
       256,
       2 * 1024 * 512 * 4 + 2 * 1024 * 256 * 2},
      // Strips of one row: a band's rows and one more.
      {"strips", 1000, {"BLOCKYSIZE=1"}, {"BLOCKYSIZE=1"}, GDT_Float32, 40, 41 * 1000 * 4 + 41 * 1000 * 4},
  };
  const std::string source_path = "/vsimem/stream_source.tif", output_path = "/vsimem/stream_output.tif";
  const auto create = [](const std::string& path, int columns, GDALDataType type,
                         const std::vector<std::string>& options) {
    std::vector<const char*> list;
    for (const std::string& o : options) list.push_back(o.c_str());
    list.push_back(nullptr);
    return GDALCreate(GDALGetDriverByName("GTiff"), path.c_str(), columns, 600, 1, type,
                      const_cast<char**>(list.data()));
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GDALDatasetH source = create(source_path, c.columns, GDT_Float32, c.source);
    GDALDatasetH output = create(output_path, c.columns, c.output_type, c.output);
    ASSERT_NE(source, nullptr);
    ASSERT_NE(output, nullptr);
    EXPECT_EQ(stream_cache_bytes(GDALGetRasterBand(source, 1), GDALGetRasterBand(output, 1), c.band_rows),
              c.bytes);
    GDALClose(source);
    GDALClose(output);
    VSIUnlink(source_path.c_str());
    VSIUnlink(output_path.c_str());
  }
}

}  // namespace
