// End-to-end tests of gridtool with real GDAL drivers: rasters are made in
// the test through GDAL, run through the built gridtool and wavgrid binaries,
// and the files they write are reopened through GDAL and the grid reader.
#include <cpl_conv.h>
#include <gdal.h>
#include <gtest/gtest.h>
#include <ogr_srs_api.h>

#include <algorithm>
#include <bit>
#include <cfloat>
#include <cmath>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "compute/definition/focal_mean.h"
#include "compute/stats.h"
#include "grid/grid_file.h"
#include "gridtool/grid_load.h"
#include "gridtool_fixture.h"

namespace fs = std::filesystem;

namespace {

// The bytes of one band of a PNG, as GDAL decodes it.
std::vector<uint8_t> png_band(const std::string& path, int band) {
  GDALDatasetH ds = GDALOpen(path.c_str(), GA_ReadOnly);
  if (ds == nullptr) return {};
  const int w = GDALGetRasterXSize(ds), h = GDALGetRasterYSize(ds);
  std::vector<uint8_t> v(static_cast<size_t>(w) * static_cast<size_t>(h));
  if (GDALRasterIO(GDALGetRasterBand(ds, band), GF_Read, 0, 0, w, h, v.data(), w, h, GDT_Byte, 0, 0) !=
      CE_None)
    v.clear();
  GDALClose(ds);
  return v;
}

// The mean filter of the project's reference definition.
std::vector<float> filtered(const std::vector<float>& cells, int rows, int columns, float nodata,
                            int64_t half_width) {
  grid_raster in, out;
  raster_create(in, rows, columns);
  raster_create(out, rows, columns);
  std::copy(cells.begin(), cells.end(), in.cells.get());
  focal_mean_rows(in, out, 0, rows, nodata, half_width);
  return std::vector<float>(out.cells.get(), out.cells.get() + cells.size());
}

// GeoTIFF -> grid -> wavgrid -> GeoTIFF (and the same for an ESRI ASCII
// grid) keeps its place on the map, its no-data value and the filtered
// values to the bit.
TEST_F(Gridtool, RoundTripThroughWavgridKeepsThePlaceOnTheMap) {
  struct round_trip {
    const char* driver;
    const char* ext;
    double nodata;
    std::vector<double> transform;
    int epsg;
  } cases[] = {
      {"GTiff", "tif", -32768, {440720, 30, 0, 3751320, 0, -30}, 26711},
      {"AAIGrid", "asc", -9999, {100, 2, 0, 60, 0, -2}, 4326},
  };
  const int columns = 7, rows = 5;
  for (const round_trip& c : cases) {
    SCOPED_TRACE(c.driver);
    std::vector<float> cells = terrain(columns * rows);
    const float nd = static_cast<float>(c.nodata);
    cells[3] = nd;  // empty cells at the edge and inside
    cells[17] = nd;
    const std::string src = std::string("src.") + c.ext, back = std::string("back.") + c.ext;
    ASSERT_TRUE(write_raster(path(src), {c.driver, columns, rows, {cells}, c.nodata, c.transform, c.epsg}));

    const tool_result imported = gridtool({"import", src, "in.grd"});
    ASSERT_EQ(imported.status, 0) << imported.err;
    const loaded_grid in = load("in.grd");
    EXPECT_EQ(in.header.columns, columns);
    EXPECT_EQ(in.header.rows, rows);
    EXPECT_EQ(in.header.nodata, nd) << "the source's no-data value";
    EXPECT_TRUE(same_bits(grid_cells(in), cells));
    const grid_stats s = raster_stats(in.raster, nd);
    EXPECT_EQ(header_value(in.header, 6), s.count);
    EXPECT_EQ(header_value(in.header, 6), static_cast<float>(columns * rows - 2));
    EXPECT_EQ(header_value(in.header, 10), s.mean);
    EXPECT_EQ(header_value(in.header, 11), s.std_dev);
    // The pass-through positions: the source's cell width, then two zeros.
    EXPECT_EQ(header_value(in.header, 2), static_cast<float>(c.transform[1]));
    EXPECT_EQ(header_value(in.header, 3), 0.0f);
    EXPECT_EQ(header_value(in.header, 4), 0.0f);

    ASSERT_EQ(wavgrid("in.grd", "out.grd", "3").status, 0);
    const tool_result exported = gridtool({"export", "out.grd", back, "--like", src});
    ASSERT_EQ(exported.status, 0) << exported.err;

    const std::optional<gdal_raster> r = read_raster(path(back));
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->columns, columns);
    EXPECT_EQ(r->rows, rows);
    ASSERT_TRUE(r->has_transform);
    for (int i = 0; i < 6; ++i) EXPECT_DOUBLE_EQ(r->transform[i], c.transform[static_cast<size_t>(i)]) << i;
    EXPECT_TRUE(same_projection(r->wkt, epsg_wkt(c.epsg))) << r->wkt;
    ASSERT_TRUE(r->has_nodata);
    EXPECT_EQ(r->nodata, c.nodata);
    EXPECT_TRUE(same_bits(r->cells, filtered(cells, rows, columns, nd, 1)));
  }
}

// Which cells are missing (GDAL's rule: equal to the no-data value, masked,
// NaN), and the grid's no-data value: below every valid cell by more than 1.
TEST_F(Gridtool, ImportChoosesTheNoDataValueAndEmptiesMissingCells) {
  const float NaN = std::nanf("");
  struct import_case {
    const char* name;
    std::vector<std::vector<float>> bands;  // 2 x 2 each
    std::optional<double> source_nodata;
    std::vector<std::string> options;
    int status;
    float nodata;
    std::vector<float> cells;
    const char* stderr_has = "";
    const char* stdout_has = "";  // the summary line's word on the no-data value
  } cases[] = {
      {"source's value",
       {{1, -5, 3, 4}},
       -5,
       {},
       0,
       -5,
       {1, -5, 3, 4},
       "",
       "no-data value -5 (the source's)"},
      {"none and nothing missing", {{1, 2, 3, 4}}, {}, {}, 0, ND, {1, 2, 3, 4}},
      {"none, NaN cells are missing", {{1, NaN, 3, 4}}, {}, {}, 0, ND, {1, ND, 3, 4}},
      {"NaN as the source's value", {{1, NaN, 3, 4}}, NAN, {}, 0, ND, {1, ND, 3, 4}},
      {"cells reaching down to -9998 keep their value",
       {{-12000, 2, NaN, 4}},
       {},
       {},
       0,
       -FLT_MAX,
       {-12000, 2, -FLT_MAX, 4},
       "",
       "(the lowest float32 value, as valid cells reach down to -9998)"},
      {"asked for: its cells are missing in place of the source's",
       {{1, -5, 3, -1}},
       -5,
       {"--nodata", "-1"},
       0,
       ND,
       {1, -5, 3, ND}},
      {"asked for, below every valid cell",
       {{1, -50, 3, 4}},
       {},
       {"--nodata", "-50"},
       0,
       -50,
       {1, -50, 3, 4}},
      {"the source's, above valid cells (a Byte band's 255)",
       {{0, 255, 3, 254}},
       255,
       {},
       0,
       ND,
       {0, ND, 3, 254}},
      {"the source's, a valid cell within 1 above it",
       {{1, -5, -4.5f, 4}},
       -5,
       {},
       0,
       ND,
       {1, ND, -4.5f, 4},
       "",
       "(the conventional -9999, as the source's is not below every valid cell)"},
      {"-infinity is missing, with a warning",
       {{-INFINITY, 2, 3, 4}},
       {},
       {},
       0,
       ND,
       {ND, 2, 3, 4},
       "1 cell(s) of src.tif hold -infinity"},
      {"cells at the lowest float32 value",
       {{-FLT_MAX, 2, NaN, 4}},
       {},
       {},
       0,
       -INFINITY,
       {-FLT_MAX, 2, -INFINITY, 4}},
      {"second band", {{1, 2, 3, 4}, {5, 6, 7, 8}}, {}, {"--band", "2"}, 0, ND, {5, 6, 7, 8}},
      {"missing band", {{1, 2, 3, 4}}, {}, {"--band", "2"}, 1, 0, {}, "no band 2"},
      {"band 0", {{1, 2, 3, 4}}, {}, {"--band", "0"}, 2, 0, {}, "the band must be at least 1"},
  };
  for (const import_case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(write_raster(path("src.tif"), {"GTiff", 2, 2, c.bands, c.source_nodata}));
    fs::remove(path("in.grd"));
    std::vector<std::string> args = {"import", "src.tif", "in.grd"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    const tool_result t = gridtool(args);
    EXPECT_EQ(t.status, c.status) << t.err;
    EXPECT_NE(t.err.find(c.stderr_has), std::string::npos) << t.err;
    EXPECT_NE(t.out.find(c.stdout_has), std::string::npos) << t.out;
    if (c.status != 0) {
      EXPECT_FALSE(fs::exists(path("in.grd")));
      continue;
    }
    const loaded_grid g = load("in.grd");
    EXPECT_EQ(g.header.nodata, c.nodata);
    EXPECT_TRUE(same_bits(grid_cells(g), c.cells));
    // No georeferencing: no cell width to pass through.
    EXPECT_EQ(header_value(g.header, 2), 0.0f);
  }
  // A raster wider than a float32 header count states exactly is refused
  // before a cell is read (a VRT of one empty band costs nothing to open).
  write_file(path("wide.vrt"),
             "<VRTDataset rasterXSize=\"16777217\" rasterYSize=\"1\">"
             "<VRTRasterBand dataType=\"Float32\" band=\"1\"/></VRTDataset>\n");
  const tool_result wide = gridtool({"import", "wide.vrt", "wide.grd"});
  EXPECT_EQ(wide.status, 1) << wide.err;
  EXPECT_NE(wide.err.find("wide.vrt is 16777217 x 1 cells; a grid file holds at most 16777216"),
            std::string::npos)
      << wide.err;
  EXPECT_FALSE(fs::exists(path("wide.grd")));
}

TEST_F(Gridtool, ExportSetsNoDataOnEveryEmptyCellAndChoosesTheDriverByExtension) {
  // A cell below the no-data value is empty in the grid file; outside it
  // must carry the exact no-data value, or GDAL would take it for data.
  write_grid("g.grd", 3, 1, ND, {-20000, 5, ND});
  struct export_case {
    std::vector<std::string> args;
    int status;
    const char* driver;  // as GDAL reports on reopening
    const char* stderr_has = "";
  } cases[] = {
      {{"export", "g.grd", "g.tif"}, 0, "GTiff"},
      {{"export", "g.grd", "g.TIFF"}, 0, "GTiff"},
      {{"export", "g.grd", "g.img"}, 0, "HFA"},
      {{"export", "g.grd", "g.asc"}, 0, "AAIGrid"},
      {{"export", "g.grd", "g.nc"}, 0, "netCDF"},
      {{"export", "g.grd", "g.data", "--format", "GTiff"}, 0, "GTiff"},
      {{"export", "g.grd", "g.png"},
       1,
       nullptr,
       "cannot store float32 cells (for a picture, use gridtool render)"},
      {{"export", "g.grd", "g"}, 1, nullptr, "no extension"},
      {{"export", "g.grd", "g.nosuchext"}, 1, nullptr, ".nosuchext"},
      {{"export", "g.grd", "g.tif", "--like", "missing.tif"}, 1, nullptr, "missing.tif"},
      {{"export", "g.grd", "g.tif", "--like", "other-shape.tif"},
       1,
       nullptr,
       "other-shape.tif has 2 rows x 3 columns, the grid 1 x 3"},
  };
  ASSERT_TRUE(write_raster(path("other-shape.tif"), {"GTiff", 3, 2, {terrain(6)}, ND, {0, 1, 0, 2, 0, -1}}));
  for (const export_case& c : cases) {
    SCOPED_TRACE(c.args[2]);
    const tool_result t = gridtool(c.args);
    EXPECT_EQ(t.status, c.status) << t.err;
    EXPECT_NE(t.err.find(c.stderr_has), std::string::npos) << t.err;
    if (c.status != 0) continue;
    GDALDatasetH ds = GDALOpen(path(c.args[2]).c_str(), GA_ReadOnly);
    ASSERT_NE(ds, nullptr);
    EXPECT_STREQ(GDALGetDriverShortName(GDALGetDatasetDriver(ds)), c.driver);
    GDALClose(ds);
    const std::optional<gdal_raster> r = read_raster(path(c.args[2]));
    ASSERT_TRUE(r.has_value());
    EXPECT_TRUE(r->has_nodata);
    EXPECT_EQ(r->nodata, ND);
    EXPECT_TRUE(same_bits(r->cells, {ND, 5, ND}));
  }
}

TEST_F(Gridtool, ExportLikeARasterOfAnotherShapeIsRefused) {
  write_grid("g.grd", 3, 2, ND, {1, 2, 3, 4, 5, 6});
  ASSERT_TRUE(
      write_raster(path("other.tif"), {"GTiff", 2, 3, {{1, 2, 3, 4, 5, 6}}, {}, {0, 1, 0, 0, 0, -1}}));
  const tool_result t = gridtool({"export", "g.grd", "g.tif", "--like", "other.tif"});
  EXPECT_EQ(t.status, 1);
  EXPECT_NE(t.err.find("would not fit"), std::string::npos) << t.err;
}

// The preview: right size, empty cells transparent, the ramp's two ends on
// the lowest and highest valid cell (of both grids when side by side).
TEST_F(Gridtool, RenderWritesAnRgbaPngWithTransparentEmptyCells) {
  // 4 columns x 3 rows; one cell at the no-data value, one below it.
  write_grid("a.grd", 4, 3, ND, {1, 2, 3, 4, 5, ND, 7, 8, 9, 10, -20000, 12});
  write_grid("b.grd", 4, 3, ND, {1, 2, 3, 4, 5, ND, 7, 8, 9, 10, -20000, 24});
  const size_t empty_a = 5, empty_b = 10, lowest = 0, highest_a = 11;
  const uint8_t ramp_low[3] = {68, 1, 84}, ramp_high[3] = {253, 231, 37};
  struct render_case {
    const char* name;
    std::vector<std::string> extra;
    int width, height;
    int scale;          // pixels per cell
    bool a_has_top;     // the highest value of the picture lies in a
    bool check_colour;  // unshaded
  } cases[] = {
      {"one pixel per cell", {}, 4, 3, 1, true, true},
      {"scaled", {"--width", "12"}, 12, 9, 3, true, true},
      {"hillshade", {"--hillshade"}, 4, 3, 1, true, false},
      {"beside", {"--beside", "b.grd"}, 12, 3, 1, false, true},
  };
  for (const render_case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {"render", "a.grd", "a.png"};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    const tool_result t = gridtool(args);
    ASSERT_EQ(t.status, 0) << t.err;
    GDALDatasetH ds = GDALOpen(path("a.png").c_str(), GA_ReadOnly);
    ASSERT_NE(ds, nullptr);
    EXPECT_EQ(GDALGetRasterXSize(ds), c.width);
    EXPECT_EQ(GDALGetRasterYSize(ds), c.height);
    EXPECT_EQ(GDALGetRasterCount(ds), 4);
    GDALClose(ds);
    const std::vector<uint8_t> alpha = png_band(path("a.png"), 4);
    ASSERT_EQ(alpha.size(), static_cast<size_t>(c.width * c.height));
    // Pixel of grid a's cell i, top-left pixel of its block.
    auto pixel = [&](size_t cell) {
      return (cell / 4) * static_cast<size_t>(c.scale) * static_cast<size_t>(c.width) +
             (cell % 4) * static_cast<size_t>(c.scale);
    };
    for (size_t cell = 0; cell < 12; ++cell) {
      const bool empty = cell == empty_a || cell == empty_b;
      for (int dy = 0; dy < c.scale; ++dy)
        for (int dx = 0; dx < c.scale; ++dx)
          EXPECT_EQ(alpha[pixel(cell) + static_cast<size_t>(dy * c.width + dx)], empty ? 0 : 255) << cell;
    }
    if (!c.check_colour) continue;
    for (int band = 0; band < 3; ++band) {
      const std::vector<uint8_t> v = png_band(path("a.png"), band + 1);
      EXPECT_EQ(v[pixel(lowest)], ramp_low[band]);
      if (c.a_has_top) {
        EXPECT_EQ(v[pixel(highest_a)], ramp_high[band]);
      } else {
        EXPECT_NE(v[pixel(highest_a)], ramp_high[band]) << "b's 24 is the top of the shared range";
      }
    }
  }
  // Between the panels of the side-by-side picture: transparent.
  const std::vector<uint8_t> alpha = png_band(path("a.png"), 4);
  for (size_t x = 4; x < 8; ++x) EXPECT_EQ(alpha[x], 0) << x;
  EXPECT_EQ(alpha[8], 255);

  // --hillshade darkens: no channel of a cell is brighter than unshaded,
  // and the ramp's slope darkens some.
  ASSERT_EQ(gridtool({"render", "a.grd", "plain.png"}).status, 0);
  ASSERT_EQ(gridtool({"render", "a.grd", "shaded.png", "--hillshade"}).status, 0);
  const std::vector<uint8_t> opaque = png_band(path("plain.png"), 4);
  int darker = 0;
  for (int band = 1; band <= 3; ++band) {
    const std::vector<uint8_t> plain = png_band(path("plain.png"), band);
    const std::vector<uint8_t> shaded = png_band(path("shaded.png"), band);
    ASSERT_EQ(plain.size(), shaded.size());
    for (size_t i = 0; i < plain.size(); ++i) {
      if (opaque[i] == 0) continue;
      EXPECT_LE(shaded[i], plain[i]) << "band " << band << ", pixel " << i;
      darker += shaded[i] < plain[i] ? 1 : 0;
    }
  }
  EXPECT_GT(darker, 0);
}

TEST_F(Gridtool, DiffFindsEveryKindOfDifference) {
  const std::vector<float> cells = terrain(12);
  write_grid("a.grd", 4, 3, ND, cells);
  std::vector<float> one_ulp = cells;
  one_ulp[6] = std::nextafter(one_ulp[6], INFINITY);
  write_grid("one_ulp.grd", 4, 3, ND, one_ulp);
  std::vector<float> emptied = cells;
  emptied[11] = ND;
  write_grid("emptied.grd", 4, 3, ND, emptied);
  write_grid("shape.grd", 3, 4, ND, cells);
  write_grid("nodata.grd", 4, 3, -1, cells);
  write_file(path("trailing.grd"), read_file(path("a.grd")) + "xyz");
  std::vector<float> raised = cells;
  for (float& v : raised) v += 1;
  write_grid("raised.grd", 4, 3, ND, raised);
  std::vector<float> with_nan = cells;
  with_nan[5] = std::nanf("");
  write_grid("nan.grd", 4, 3, ND, with_nan);
  struct diff_case {
    const char* b;
    int status;
    std::vector<std::string> stdout_has;
    const char* stderr_has = "";
    std::vector<std::string> options = {};
    std::vector<std::string> stdout_lacks = {};
  } cases[] = {
      {"a.grd", 0, {}},
      {"one_ulp.grd",
       1,
       {"1 of 12 cells differ\n", "largest difference in ulps: 1 at row 1, column 2", "  1, 2: "}},
      {"emptied.grd", 1, {"1 of 12 cells differ, 1 of them empty in one grid only", "row 2, column 3"}},
      {"nan.grd", 1, {"1 of 12 cells differ, 1 of them empty in one grid only, 1 of them with a NaN\n"}},
      {"shape.grd", 1, {"shape differs", "header position 0 (columns)"}},
      {"nodata.grd", 1, {"header position 5 (no-data): -9999 vs -1"}},
      {"trailing.grd", 0, {"3 bytes after its last cell"}},
      {"missing.grd", 2, {}, "missing.grd"},
      // Every cell differs: the first 10 are listed, in row order.
      {"raised.grd", 1, {"12 of 12 cells differ", "  0, 0: ", "  2, 1: "}, "", {}, {"  2, 2: "}},
      {"raised.grd", 1, {"12 of 12 cells differ", "  0, 1: "}, "", {"--positions", "2"}, {"  0, 2: "}},
  };
  for (const diff_case& c : cases) {
    SCOPED_TRACE(c.b);
    std::vector<std::string> args = {"diff", "a.grd", c.b};
    args.insert(args.end(), c.options.begin(), c.options.end());
    const tool_result t = gridtool(args);
    EXPECT_EQ(t.status, c.status) << t.out << t.err;
    for (const std::string& s : c.stdout_has) EXPECT_NE(t.out.find(s), std::string::npos) << t.out;
    for (const std::string& s : c.stdout_lacks) EXPECT_EQ(t.out.find(s), std::string::npos) << t.out;
    if (c.stdout_has.empty() && c.status != 2) {
      EXPECT_EQ(t.out, "");
    }
    EXPECT_NE(t.err.find(c.stderr_has), std::string::npos) << t.err;
  }
}

TEST_F(Gridtool, InfoShowsLengthHeaderAndBothStatistics) {
  // Stale statistics in the header (grid_file_bytes fills in 123..128).
  write_grid("g.grd", 2, 2, ND, {10, 11, 12, ND});
  write_file(path("trailing.grd"), read_file(path("g.grd")) + "12345");
  write_file(path("short.grd"), read_file(path("g.grd")).substr(0, 58));
  struct info_case {
    const char* file;
    int status;
    std::vector<std::string> stdout_has;
    const char* stderr_has = "";
  } cases[] = {
      {"g.grd",
       0,
       {"length:      64 bytes: complete\n", "columns:     2\n", "no-data:     -9999\n",
        "positions 2 to 4 (passed through): 25 100.5 -7.25\n", "  count      123              3  differs\n",
        "  mean       127              11  differs\n", "  std dev    128              1  differs\n",
        "do not match"}},
      {"trailing.grd", 0, {"69 bytes: complete, with 5 trailing bytes"}},
      // Described as far as it can be read: the header, and by how much the
      // cells fall short.
      {"short.grd",
       1,
       {"length:      58 bytes: short by 6 (64 bytes expected)\n", "columns:     2\n",
        "no-data:     -9999\n"},
       "only 2 of the 4 cells"},
  };
  for (const info_case& c : cases) {
    SCOPED_TRACE(c.file);
    const tool_result t = gridtool({"info", c.file});
    EXPECT_EQ(t.status, c.status) << t.err;
    for (const std::string& s : c.stdout_has) EXPECT_NE(t.out.find(s), std::string::npos) << t.out;
    EXPECT_NE(t.err.find(c.stderr_has), std::string::npos) << t.err;
  }
  // Once wavgrid has written them, stored and computed agree.
  ASSERT_EQ(wavgrid("g.grd", "f.grd", "3").status, 0);
  const tool_result t = gridtool({"info", "f.grd"});
  EXPECT_EQ(t.status, 0);
  EXPECT_NE(t.out.find("stored statistics match the cells"), std::string::npos) << t.out;
  EXPECT_EQ(t.out.find("differs"), std::string::npos) << t.out;
}

// Damaged grid files: every subcommand that reads one says what is wrong
// with it on standard error and fails; none crashes. One test per command,
// so that ctest runs them side by side.
struct reading_command {
  const char* name;
  std::vector<std::string> args;  // "bad.grd" is the damaged file
  int status;
};

void PrintTo(const reading_command& c, std::ostream* os) { *os << c.name; }

class DamagedGrid : public Gridtool, public ::testing::WithParamInterface<reading_command> {};

TEST_P(DamagedGrid, IsReportedNeverCrashes) {
  const reading_command& c = GetParam();
  const std::string whole = grid_file_bytes(4, 3, ND, terrain(12));
  struct damaged {
    const char* name;
    std::string bytes;
    const char* says;
  } files[] = {
      {"empty", "", "too short for the 48-byte header"},
      {"half a header", whole.substr(0, 22), "too short for the 48-byte header"},
      {"cut inside the cells", whole.substr(0, 48 + 4 * 5 + 2), "only 5 of the 12 cells"},
      {"negative columns", grid_file_bytes(-4, 3, ND, terrain(12)), "number of columns is -4 (negative)"},
      {"NaN rows", grid_file_bytes(4, std::nanf(""), ND, terrain(12)), "number of rows is nan"},
      {"huge claim in a small file", grid_file_bytes(3e9f, 2e9f, ND, {}), "too large"},
      {"claims a terabyte", grid_file_bytes(1e6f, 1e6f, ND, {}), "only 0 of the 1000000000000 cells"},
      {"text", std::string("ncols 4\nnrows 3\nxllcorner 0\nyllcorner 0\ncellsize 1\n"), "not a grid file"},
  };
  write_file(path("good.grd"), whole);
  for (const damaged& f : files) {
    SCOPED_TRACE(f.name);
    write_file(path("bad.grd"), f.bytes);
    const tool_result t = gridtool(c.args);
    EXPECT_EQ(t.status, c.status) << t.err;
    EXPECT_NE(t.err.find("bad.grd: "), std::string::npos) << t.err;
    EXPECT_NE(t.err.find(f.says), std::string::npos) << t.err;
    EXPECT_FALSE(fs::exists(path("out.tif")) || fs::exists(path("out.png")));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Gridtool, DamagedGrid,
    ::testing::Values(reading_command{"info", {"info", "bad.grd"}, 1},
                      reading_command{"diff_first", {"diff", "bad.grd", "good.grd"}, 2},
                      reading_command{"diff_second", {"diff", "good.grd", "bad.grd"}, 2},
                      reading_command{"export", {"export", "bad.grd", "out.tif"}, 1},
                      reading_command{"render", {"render", "bad.grd", "out.png"}, 1},
                      reading_command{
                          "render_beside", {"render", "good.grd", "out.png", "--beside", "bad.grd"}, 1}),
    [](const ::testing::TestParamInfo<reading_command>& i) { return i.param.name; });

// info, render and diff on a raster of another format name it and point to
// import instead of describing its first bytes as a grid header; a text file
// GDAL does not know is still a damaged grid file, and sound grid files
// (even one GDAL would claim by its name) are described as grid files.
TEST_F(Gridtool, RasterOfAnotherFormatIsNamedWithTheImportThatReadsIt) {
  const std::vector<float> cells = terrain(12);
  write_grid("g.grd", 4, 3, ND, cells);
  write_file(path("trailing.grd"), read_file(path("g.grd")) + "12345");
  // GDAL's ACE2 driver claims every file named *.ACE2, whatever it holds:
  // asking GDAL about this healthy grid file would call it an ACE2 raster.
  write_file(path("sound.ACE2"), read_file(path("g.grd")));
  const std::vector<double> transform = {100, 2, 0, 60, 0, -2};
  ASSERT_TRUE(write_raster(path("dem.tif"), {"GTiff", 4, 3, {cells}, ND, transform, 0}));
  ASSERT_TRUE(write_raster(path("dem.asc"), {"AAIGrid", 4, 3, {cells}, ND, transform, 0}));
  write_file(path("ascii.grd"), read_file(path("dem.asc")));
  write_file(path("my dem.tif"), read_file(path("dem.tif")));
  write_file(path("notes.txt"), "hello: these notes are plain text, neither a grid file nor a raster\n");

  struct file_case {
    const char* file;
    const char* stderr_has;  // empty: read as a grid file
  } files[] = {
      {"dem.tif",
       "dem.tif: not a grid file but a GTiff raster; make a grid file of it with: "
       "gridtool import dem.tif dem.grd\n"},
      {"dem.asc",
       "dem.asc: not a grid file but an AAIGrid raster; make a grid file of it with: "
       "gridtool import dem.asc dem.grd\n"},
      // The suggested grid file must not be the raster itself.
      {"ascii.grd", "gridtool import ascii.grd ascii-imported.grd\n"},
      // Quoted so that the line can be pasted into a shell.
      {"my dem.tif", "gridtool import 'my dem.tif' 'my dem.grd'\n"},
      {"notes.txt", "notes.txt: not a grid file: the header's number of columns is"},
      {"g.grd", ""},
      {"trailing.grd", ""},
      {"sound.ACE2", ""},
  };
  struct command_case {
    std::vector<std::string> args;  // "X" is the file
    int failed;                     // the command's status for trouble
  } commands[] = {
      {{"info", "X"}, 1},
      {{"render", "X", "out.png"}, 1},
      {{"diff", "X", "g.grd"}, 2},
      {{"diff", "g.grd", "X"}, 2},
  };
  for (const command_case& c : commands) {
    for (const file_case& f : files) {
      std::vector<std::string> args = c.args;
      std::replace(args.begin(), args.end(), std::string("X"), std::string(f.file));
      std::string command;
      for (const std::string& a : args) command += a + " ";
      SCOPED_TRACE(command);
      fs::remove(path("out.png"));
      const tool_result t = gridtool(args);
      const bool grid = *f.stderr_has == '\0';
      EXPECT_EQ(t.status, grid ? 0 : c.failed) << t.out << t.err;
      EXPECT_EQ(fs::exists(path("out.png")), grid && args[0] == "render");
      if (grid) {
        EXPECT_EQ(t.err, "");
        continue;
      }
      EXPECT_NE(t.err.find(f.stderr_has), std::string::npos) << t.err;
      // A raster GDAL knows is not described as a grid; nonsense GDAL does
      // not know is not sent to import.
      const bool raster = t.err.find(" raster; ") != std::string::npos;
      EXPECT_EQ(t.err.find("gridtool import") != std::string::npos, raster) << t.err;
      if (raster) {
        EXPECT_EQ(t.out, "");
      }
    }
  }
  const tool_result sound = gridtool({"info", "sound.ACE2"});
  EXPECT_NE(sound.out.find("length:      96 bytes: complete\n"), std::string::npos) << sound.out;
  const tool_result trailing = gridtool({"info", "trailing.grd"});
  EXPECT_NE(trailing.out.find("with 5 trailing bytes"), std::string::npos) << trailing.out;
}

TEST_F(Gridtool, MakeWritesTheProjectsTerrainWithItsStatistics) {
  ASSERT_EQ(
      gridtool({"make", "a.grd", "--rows", "40", "--cols", "30", "--seed", "3", "--holes", "0.5"}).status, 0);
  ASSERT_EQ(
      gridtool({"make", "b.grd", "--rows", "40", "--cols", "30", "--seed", "3", "--holes", "0.5"}).status, 0);
  ASSERT_EQ(gridtool({"make", "c.grd", "--rows", "40", "--cols", "30", "--seed", "4", "--integer"}).status,
            0);
  EXPECT_EQ(read_file(path("a.grd")), read_file(path("b.grd"))) << "same seed, same grid";
  const loaded_grid a = load("a.grd"), c = load("c.grd");
  EXPECT_EQ(a.header.rows, 40);
  EXPECT_EQ(a.header.columns, 30);
  const grid_stats s = raster_stats(a.raster, a.header.nodata);
  EXPECT_EQ(header_value(a.header, 6), s.count);
  EXPECT_EQ(header_value(a.header, 9), s.sum);
  EXPECT_LT(s.count, 1200.0f) << "holes were made";
  EXPECT_GT(s.count, 0.0f);
  for (float v : grid_cells(c)) EXPECT_EQ(v, std::nearbyint(v));
  // The larger --holes, the more cells empty, on the same terrain.
  float last_count = 40 * 30 + 1;
  for (const char* holes : {"0.1", "0.3", "0.6"}) {
    SCOPED_TRACE(holes);
    ASSERT_EQ(
        gridtool({"make", "h.grd", "--rows", "40", "--cols", "30", "--seed", "3", "--holes", holes}).status,
        0);
    const loaded_grid h = load("h.grd");
    const float count = raster_stats(h.raster, h.header.nodata).count;
    EXPECT_LT(count, last_count);
    last_count = count;
  }
  for (const std::vector<std::string>& bad : std::vector<std::vector<std::string>>{
           {"make", "x.grd", "--rows", "4"},
           {"make", "x.grd", "--rows", "4", "--cols", "4", "--holes", "1.5"},
           {"make", "x.grd", "--rows", "-1", "--cols", "4"},
           // One more than a float32 header count holds exactly: the header
           // could not state the grid's own shape.
           {"make", "x.grd", "--rows", "16777217", "--cols", "1"},
           {"make", "x.grd", "--rows", "1", "--cols", "16777217"},
           {"make", "x.grd", "--rows", "4", "--cols", "4", "--scale", "nan"},
           {"make", "x.grd", "--rows", "4", "--cols", "4", "--scale", "inf"},
           {"make", "x.grd", "--rows", "4", "--cols", "4", "--scale", "1e39"},
           {"make", "x.grd", "--rows", "4", "--cols", "4", "--scale", "high"},
       }) {
    std::string line;
    for (const std::string& word : bad) line += word + " ";
    EXPECT_EQ(gridtool(bad).status, 2) << line;
    EXPECT_FALSE(fs::exists(path("x.grd"))) << line;
  }
}

// --scale multiplies the terrain's heights: doubling it doubles every height
// exactly (a power of two), leaves the holes where they were, and a scale of
// 1 rounded to whole numbers gives a 0/1 mask.
TEST_F(Gridtool, MakeScalesTheHeights) {
  const std::vector<std::string> shape = {"--rows", "40", "--cols", "30", "--seed", "3", "--holes", "0.5"};
  const auto make = [&](const std::string& out, std::vector<std::string> extra) {
    std::vector<std::string> args = {"make", out};
    args.insert(args.end(), shape.begin(), shape.end());
    args.insert(args.end(), extra.begin(), extra.end());
    return gridtool(args).status;
  };
  ASSERT_EQ(make("plain.grd", {}), 0);
  ASSERT_EQ(make("thousand.grd", {"--scale", "1000"}), 0);
  ASSERT_EQ(make("double.grd", {"--scale", "2000"}), 0);
  ASSERT_EQ(make("mask.grd", {"--scale", "1", "--integer"}), 0);
  EXPECT_EQ(read_file(path("plain.grd")), read_file(path("thousand.grd"))) << "1000 is the default";

  const loaded_grid plain = load("plain.grd"), twice = load("double.grd"), mask = load("mask.grd");
  const std::vector<float> p = grid_cells(plain), d = grid_cells(twice), m = grid_cells(mask);
  ASSERT_EQ(p.size(), d.size());
  ASSERT_EQ(p.size(), m.size());
  size_t valid = 0;
  for (size_t i = 0; i < p.size(); ++i) {
    const bool is_valid = cell_is_valid(p[i], plain.header.nodata);
    valid += is_valid ? 1 : 0;
    EXPECT_EQ(cell_is_valid(d[i], twice.header.nodata), is_valid) << i;
    EXPECT_EQ(cell_is_valid(m[i], mask.header.nodata), is_valid) << i;
    if (!is_valid) continue;
    EXPECT_EQ(d[i], 2.0f * p[i]) << i;
    EXPECT_TRUE(m[i] == 0.0f || m[i] == 1.0f) << i << ": " << m[i];
  }
  EXPECT_GT(valid, 0u);
  const grid_stats s = raster_stats(twice.raster, twice.header.nodata);
  EXPECT_EQ(header_value(twice.header, 9), s.sum) << "the statistics are the scaled grid's";
}

// On a terminal the long subcommands draw a bar on standard error, and
// --progress-lines puts its lines in the bar's place. The terminal is
// script(1)'s, which copies what was written to it to its own output.
TEST_F(Gridtool, LongWorkShowsAProgressBarOnATerminal) {
  ASSERT_TRUE(write_raster(path("src.tif"), {"GTiff", 40, 30, {terrain(1200)}, ND}));
  write_grid("g.grd", 40, 30, ND, terrain(1200));
  write_grid("h.grd", 40, 30, ND, terrain(1200, 1));
  const std::string bar = "0...10...20...30...40...50...60...70...80...90...100 - done.";
  const std::vector<std::string> commands = {
      "filter src.tif out.tif --window 3",
      "import src.tif out.grd",
      "export g.grd out.tif",
      "render g.grd out.png",
      "diff g.grd h.grd",
  };
  for (const std::string& command : commands) {
    for (const bool lines : {false, true}) {
      SCOPED_TRACE(command + (lines ? ", --progress-lines" : ""));
      for (const char* out : {"out.tif", "out.grd", "out.png"}) std::filesystem::remove(path(out));
      // Standard output goes elsewhere: what reaches the terminal is
      // standard error's.
      const std::string line =
          std::string(GRIDTOOL_BIN) + (lines ? " --progress-lines " : " ") + command + " >/dev/null";
      const tool_result t = run_tool(dir_, {"/usr/bin/script", "-qec", line, "/dev/null"}, "");
      EXPECT_NE(t.out.find(lines ? "progress 100\r\n" : bar), std::string::npos) << t.out;
      EXPECT_EQ(t.out.find(lines ? bar : "progress "), std::string::npos) << t.out;
    }
  }
}

// Each subcommand's help names it and lists an option of its own.
TEST_F(Gridtool, EverySubcommandHasHelp) {
  struct help_case {
    const char* subcommand;
    const char* option;
  };
  const help_case cases[] = {
      {"import", "--band"},   {"export", "--like"},    {"filter", "--window"}, {"info", "IN"},
      {"render", "--beside"}, {"diff", "--positions"}, {"make", "--scale"},
  };
  for (const help_case& c : cases) {
    const tool_result t = gridtool({c.subcommand, "--help"});
    EXPECT_EQ(t.status, 0) << c.subcommand;
    EXPECT_NE(t.out.find(std::string("gridtool ") + c.subcommand), std::string::npos) << t.out;
    EXPECT_NE(t.out.find(c.option), std::string::npos) << c.subcommand << ": " << t.out;
  }
  const tool_result none = gridtool({});
  EXPECT_EQ(none.status, 2);
  EXPECT_NE(none.err.find("subcommand"), std::string::npos) << none.err;
}

}  // namespace
