// gridtool filter end to end: rasters made through GDAL in the test are
// filtered in one command and through import, wavgrid and export --like,
// and the two results are compared bit for bit and reopened through GDAL.
#include <cpl_string.h>
#include <gdal.h>
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "compute/definition/focal_mean.h"
#include "compute/definition/mean_once.h"
#include "gridtool_fixture.h"

namespace fs = std::filesystem;

namespace {

// The statistics GDAL holds for band 1 without computing any.
struct stored_statistics {
  bool complete = false;  // minimum, maximum, mean and standard deviation
  double minimum = 0, maximum = 0, mean = 0, std_dev = 0;
  std::optional<double> mean_item;  // STATISTICS_MEAN alone
  std::optional<double> valid_percent;
};

stored_statistics band_statistics(const std::string& path) {
  stored_statistics s;
  GDALDatasetH ds = GDALOpen(path.c_str(), GA_ReadOnly);
  if (ds == nullptr) return s;
  GDALRasterBandH band = GDALGetRasterBand(ds, 1);
  s.complete =
      GDALGetRasterStatistics(band, FALSE, FALSE, &s.minimum, &s.maximum, &s.mean, &s.std_dev) == CE_None;
  if (const char* v = GDALGetMetadataItem(band, "STATISTICS_MEAN", nullptr)) s.mean_item = CPLAtof(v);
  if (const char* v = GDALGetMetadataItem(band, "STATISTICS_VALID_PERCENT", nullptr))
    s.valid_percent = CPLAtof(v);
  GDALClose(ds);
  return s;
}

// A source with holes: no-data cells in the edge rows and columns and
// inside, and a cell just above the no-data value.
std::vector<float> with_holes(int columns, int rows, float nodata, float offset = 0) {
  std::vector<float> v = terrain(columns * rows, offset);
  for (size_t i = 0; i < v.size(); i += 7) v[i] = nodata;
  v[1] = nodata;
  v[static_cast<size_t>(columns) + 3] = std::nextafter(nodata, 0.0f);
  return v;
}

std::set<std::string> files_in(const std::string& dir) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
  return names;
}

struct filter_case {
  const char* name;
  raster_recipe source;
  const char* src;  // its file name
  const char* dst;  // the output's
  std::string window;
  std::vector<std::string> options;   // given to both paths (import or filter)
  std::vector<std::string> creation;  // --co, given to export and filter
  const char* driver;                 // of the output
  std::vector<std::string> env;
  // Whether import keeps the source's no-data value (it is below every valid
  // cell), so that the two outputs agree in their missing cells' value too.
  bool same_nodata = true;
};

// One command gives the bits of three where the source's no-data value is
// below every valid cell (import keeps it then), keeps georeferencing and
// no-data, and stores statistics.
TEST_F(Gridtool, FilterMatchesImportWavgridExport) {
  const float NaN = std::nanf("");
  const std::vector<double> utm = {440720, 30, 0, 3751320, 0, -30};
  // Wide enough that its rows stream in several bands of tiles.
  const int wide = 20000, tall = 130;
  std::vector<float> below = terrain(40, -12000);
  below[5] = NaN;
  const filter_case cases[] = {
      {"GeoTIFF with no-data holes",
       {"GTiff", 23, 17, {with_holes(23, 17, -32768)}, -32768, utm, 26711},
       "src.tif",
       "dst.tif",
       "3",
       {},
       {},
       "GTiff"},
      {"same on 3 threads, window 9",
       {"GTiff", 23, 17, {with_holes(23, 17, -32768)}, -32768, utm, 26711},
       "src.tif",
       "dst.tif",
       "9",
       {},
       {},
       "GTiff",
       {"WAVGRID_THREADS=3"}},
      {"tiled, compressed GeoTIFF in several bands",
       {"GTiff",
        wide,
        tall,
        {with_holes(wide, tall, -9999)},
        -9999,
        {0, 1, 0, 0, 0, -1},
        3857,
        {"TILED=YES", "BLOCKXSIZE=256", "BLOCKYSIZE=16", "COMPRESS=DEFLATE"}},
       "src.tif",
       "dst.tif",
       "5",
       {},
       {"TILED=YES", "BLOCKXSIZE=256", "BLOCKYSIZE=16", "COMPRESS=DEFLATE"},
       "GTiff"},
      {"ESRI ASCII grid",
       {"AAIGrid", 19, 11, {with_holes(19, 11, -9999)}, -9999, {100, 2, 0, 60, 0, -2}, 4326},
       "src.asc",
       "dst.asc",
       "5",
       {},
       {},
       "AAIGrid"},
      {"second band, no-data asked for",
       {"GTiff", 8, 5, {terrain(40), terrain(40, 50)}, -9999, utm, 26711},
       "src.tif",
       "dst.tif",
       "3",
       {"--band", "2", "--nodata", "55"},
       {},
       "GTiff",
       {},
       false},
      {"no source no-data, cells below -9998",
       {"GTiff", 8, 5, {below}, {}, utm, 26711},
       "src.tif",
       "dst.tif",
       "3",
       {},
       {},
       "GTiff",
       {},
       false},
      {"into another format",
       {"GTiff", 23, 17, {with_holes(23, 17, -32768)}, -32768, utm, 26711},
       "src.tif",
       "dst.img",
       "3",
       {"--of", "HFA"},
       {},
       "HFA"},
  };
  for (const filter_case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& f : files_in(dir_)) fs::remove(path(f));
    ASSERT_TRUE(write_raster(path(c.src), c.source));

    std::vector<std::string> args = {"filter", c.src, c.dst, "--window", c.window};
    args.insert(args.end(), c.options.begin(), c.options.end());
    for (const std::string& co : c.creation) args.insert(args.end(), {"--co", co});
    const tool_result t = gridtool(args, c.env);
    ASSERT_EQ(t.status, 0) << t.err;

    // The three commands; --of is export's --format.
    std::vector<std::string> import = {"import", c.src, "in.grd"}, format;
    for (size_t i = 0; i < c.options.size(); i += 2) {
      if (c.options[i] == "--of")
        format = {"--format", c.options[i + 1]};
      else
        import.insert(import.end(), {c.options[i], c.options[i + 1]});
    }
    ASSERT_EQ(gridtool(import).status, 0);
    ASSERT_EQ(wavgrid("in.grd", "out.grd", c.window).status, 0);
    const std::string three = std::string("three.") + fs::path(c.dst).extension().string().substr(1);
    std::vector<std::string> exp = {"export", "out.grd", three, "--like", c.src};
    exp.insert(exp.end(), format.begin(), format.end());
    for (const std::string& co : c.creation) exp.insert(exp.end(), {"--co", co});
    ASSERT_EQ(gridtool(exp).status, 0);

    const std::optional<gdal_raster> one = read_raster(path(c.dst)), expected = read_raster(path(three)),
                                     source = read_raster(path(c.src));
    ASSERT_TRUE(one && expected && source);
    EXPECT_EQ(driver_of(path(c.dst)), c.driver);
    EXPECT_EQ(one->columns, source->columns);
    EXPECT_EQ(one->rows, source->rows);
    EXPECT_EQ(one->bands, 1);
    ASSERT_TRUE(one->has_nodata && expected->has_nodata);
    // The same valid cells to the bit, and the same missing ones, each
    // written as its own file's no-data value (NaN where the source
    // declares none).
    ASSERT_EQ(one->cells.size(), expected->cells.size());
    int64_t differing = 0;
    for (size_t i = 0; i < one->cells.size(); ++i) {
      const bool missing_one = std::isnan(one->cells[i]) || one->cells[i] == static_cast<float>(one->nodata);
      const bool missing_three = expected->cells[i] == static_cast<float>(expected->nodata);
      if (missing_one != missing_three || (!missing_one && std::bit_cast<uint32_t>(one->cells[i]) !=
                                                               std::bit_cast<uint32_t>(expected->cells[i])))
        ++differing;
    }
    EXPECT_EQ(differing, 0);
    ASSERT_TRUE(one->has_transform);
    for (int i = 0; i < 6; ++i) EXPECT_EQ(one->transform[i], source->transform[i]) << i;
    EXPECT_TRUE(same_projection(one->wkt, epsg_wkt(c.source.epsg))) << one->wkt;
    if (c.same_nodata) {
      EXPECT_EQ(one->nodata, expected->nodata);
    }

    // The statistics themselves are checked against GDAL's in the GIS tests.
    EXPECT_TRUE(band_statistics(path(c.dst)).complete) << "gdalinfo shows them without computing";
    if (c.driver == std::string("AAIGrid") && c.same_nodata) {
      EXPECT_EQ(read_file(path(c.dst)), read_file(path(three))) << "the same text, digit for digit";
    }
  }
}

// Creation options reach the driver: the output is tiled and compressed as
// asked, and a BigTIFF when asked.
TEST_F(Gridtool, FilterPassesCreationOptions) {
  ASSERT_TRUE(write_raster(path("src.tif"), {"GTiff", 40, 30, {terrain(1200)}, -9999}));
  const tool_result t = gridtool({"filter", "src.tif", "dst.tif", "--window", "3", "--co", "TILED=YES",
                                  "--co", "COMPRESS=LZW", "--co", "BIGTIFF=YES"});
  ASSERT_EQ(t.status, 0) << t.err;
  GDALDatasetH ds = GDALOpen(path("dst.tif").c_str(), GA_ReadOnly);
  ASSERT_NE(ds, nullptr);
  int bx = 0, by = 0;
  GDALGetBlockSize(GDALGetRasterBand(ds, 1), &bx, &by);
  EXPECT_EQ(bx, 256);
  EXPECT_EQ(by, 256);
  const char* compression = GDALGetMetadataItem(ds, "COMPRESSION", "IMAGE_STRUCTURE");
  EXPECT_STREQ(compression, "LZW");
  GDALClose(ds);
  EXPECT_EQ(read_file(path("dst.tif")).substr(2, 2), std::string("\x2b\x00", 2)) << "BigTIFF magic 43";

  // BIGTIFF=IF_SAFER unless a BIGTIFF option is given: a compressed output
  // whose cells take 2 GB uncompressed is a BigTIFF, though the file is
  // small (GDAL's own default, IF_NEEDED, would write a classic TIFF that a
  // less compressible raster of the size could overflow). The source is a
  // VRT band with no sources, all zeros, that costs nothing to read.
  write_file(path("zeros.vrt"),
             "<VRTDataset rasterXSize=\"16400\" rasterYSize=\"16400\">"
             "<VRTRasterBand dataType=\"Float32\" band=\"1\"/></VRTDataset>\n");
  struct bigtiff_case {
    std::vector<std::string> options;
    std::string magic;
  } sizes[] = {
      {{}, std::string("\x2b\x00", 2)},
      {{"--co", "BIGTIFF=NO"}, std::string("\x2a\x00", 2)},
  };
  for (const bigtiff_case& c : sizes) {
    SCOPED_TRACE(c.options.empty() ? "default" : c.options[1]);
    std::vector<std::string> args = {"filter", "zeros.vrt", "zeros.tif", "--window",        "3",
                                     "--ot",   "Float64",   "--co",      "COMPRESS=DEFLATE"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    const tool_result r = gridtool(args);
    ASSERT_EQ(r.status, 0) << r.err;
    std::ifstream f(path("zeros.tif"), std::ios::binary);
    std::string head(4, '\0');
    f.read(head.data(), 4);
    EXPECT_EQ(head.substr(2, 2), c.magic);
    fs::remove(path("zeros.tif"));
  }

  // Several bands go band after band unless the options say otherwise.
  ASSERT_TRUE(write_raster(path("two.tif"), {"GTiff", 40, 30, {terrain(1200), terrain(1200, 5)}, -9999}));
  struct interleave_case {
    std::vector<std::string> options;
    const char* interleave;
  } layouts[] = {
      {{}, "BAND"},
      {{"-co", "INTERLEAVE=PIXEL"}, "PIXEL"},
  };
  for (const interleave_case& c : layouts) {
    SCOPED_TRACE(c.interleave);
    std::vector<std::string> args = {"filter", "two.tif", "two-mean.tif", "--window", "3"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    const tool_result r = gridtool(args);
    ASSERT_EQ(r.status, 0) << r.err;
    GDALDatasetH two = GDALOpen(path("two-mean.tif").c_str(), GA_ReadOnly);
    ASSERT_NE(two, nullptr);
    EXPECT_STREQ(GDALGetMetadataItem(two, "INTERLEAVE", "IMAGE_STRUCTURE"), c.interleave);
    GDALClose(two);
  }
}

// --progress-lines (before or after the subcommand) puts rising "progress P"
// lines up to 100 on stderr, and nothing else changes: without it, stderr
// that is not a terminal stays empty, and the summary and output are the same.
TEST_F(Gridtool, ProgressLinesRiseToOneHundredAndChangeNothingElse) {
  // Two bands in several stream bands each, so that the run reports often.
  ASSERT_TRUE(
      write_raster(path("src.tif"), {"GTiff", 3000, 400, {terrain(1200000), terrain(1200000, 7)}, -9999}));
  const tool_result plain = gridtool({"filter", "src.tif", "dst.tif", "--window", "5"});
  ASSERT_EQ(plain.status, 0) << plain.err;
  EXPECT_EQ(plain.err, "");
  fs::rename(path("dst.tif"), path("plain.tif"));
  const std::vector<std::vector<std::string>> commands = {
      {"--progress-lines", "filter", "src.tif", "dst.tif", "--window", "5"},
      {"filter", "src.tif", "dst.tif", "--window", "5", "--progress-lines"},
  };
  for (const std::vector<std::string>& args : commands) {
    SCOPED_TRACE(args.front());
    fs::remove(path("dst.tif"));
    const tool_result t = gridtool(args);
    ASSERT_EQ(t.status, 0) << t.err;
    EXPECT_EQ(t.out, plain.out);
    std::istringstream lines(t.err);
    std::string line;
    int last = -1, count = 0;
    while (std::getline(lines, line)) {
      ASSERT_EQ(line.rfind("progress ", 0), 0u) << line;
      const int percent = std::stoi(line.substr(9));
      EXPECT_GT(percent, last) << line;
      last = percent;
      ++count;
    }
    EXPECT_EQ(last, 100);
    EXPECT_GT(count, 2) << "the run reports on its way, not only at the end";
    const std::optional<gdal_raster> with_lines = read_raster(path("dst.tif"));
    const std::optional<gdal_raster> without = read_raster(path("plain.tif"));
    ASSERT_TRUE(with_lines && without);
    EXPECT_TRUE(same_bits(with_lines->cells, without->cells));
  }
}

// Cells whose float32 sums round differently in different orders: values
// of several magnitudes, with a fraction float32 cannot hold, and holes
// (the no-data value) in the edge rows and columns and inside.
std::vector<float> mixed_magnitudes(int columns, int rows, float nodata) {
  std::vector<float> v(static_cast<size_t>(columns) * static_cast<size_t>(rows));
  for (size_t i = 0; i < v.size(); ++i) {
    const float scale = i % 3 == 0 ? 4096.0f : i % 3 == 1 ? 1.0f : 1.0f / 64.0f;
    v[i] = (static_cast<float>((i * 37) % 101) * 0.1f - 4.9f) * scale;
  }
  for (size_t i = 0; i < v.size(); i += 11) v[i] = nodata;
  v[static_cast<size_t>(columns) + 2] = nodata;
  return v;
}

// The source's cells as the kernel takes them (missing: NaN), and the
// means one rounding gives every valid cell of the part from (row,
// column), its windows reaching the cells around it; NaN where missing.
std::vector<float> expected_part(const std::vector<float>& source, float nodata, int columns, int rows,
                                 int64_t half_width, bool once, int row, int column, int part_columns,
                                 int part_rows) {
  std::vector<float> cells = source;
  for (float& c : cells)
    if (c == nodata) c = NAN;
  const row_band band{cells.data(), 0, rows, columns, rows};
  std::vector<float> means(static_cast<size_t>(rows) * static_cast<size_t>(columns));
  if (once)
    focal_mean_once_band(band, means.data(), 0, rows, -INFINITY, half_width);
  else
    focal_mean_band(band, means.data(), 0, rows, -INFINITY, half_width);
  std::vector<float> part;
  for (int r = row; r < row + part_rows; ++r)
    for (int c = column; c < column + part_columns; ++c) {
      const size_t i = static_cast<size_t>(r) * columns + c;
      part.push_back(std::isnan(cells[i]) ? NAN : means[i]);
    }
  return part;
}

// --rounding once writes, cell for cell, the window's exact sum over its
// count rounded once (the definition, computed here on the same cells);
// without it, or with --rounding sequential, the output is the sequential
// mean as before. The source is chosen so that the two differ, so that
// neither check passes on the other's output.
TEST_F(Gridtool, FilterRoundsOnceWhenAsked) {
  const int columns = 37, rows = 29;
  const float nodata = -32768;
  const std::vector<float> source = mixed_magnitudes(columns, rows, nodata);
  ASSERT_TRUE(write_raster(path("src.tif"), {"GTiff", columns, rows, {source}, nodata}));
  struct rounding_case {
    const char* name;
    std::vector<std::string> options;
    bool once;
    std::vector<std::string> env = {};
    std::vector<int> srcwin = {};  // XOFF YOFF XSIZE YSIZE; empty: all
  } cases[] = {
      {"once, window 3", {"--window", "3", "--rounding", "once"}, true},
      {"once, window 9 on 3 threads", {"--window", "9", "--rounding", "once"}, true, {"WAVGRID_THREADS=3"}},
      {"once, window 5, a part away from the edges",
       {"--window", "5", "--rounding", "once", "--srcwin", "4", "3", "25", "20"},
       true,
       {},
       {4, 3, 25, 20}},
      {"once, the scalar kernel", {"--window", "7", "--rounding", "once"}, true, {"WAVGRID_KERNEL=scalar"}},
      {"no option, window 5", {"--window", "5"}, false},
      {"sequential named, window 5", {"--window", "5", "--rounding", "sequential"}, false},
      {"sequential named, window 9 on 3 threads",
       {"--window", "9", "--rounding", "sequential"},
       false,
       {"WAVGRID_THREADS=3"}},
  };
  for (const rounding_case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {"filter", "src.tif", "dst.tif"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    const tool_result t = gridtool(args, c.env);
    ASSERT_EQ(t.status, 0) << t.err;
    const std::optional<gdal_raster> out = read_raster(path("dst.tif"));
    ASSERT_TRUE(out);
    const std::vector<int> part = c.srcwin.empty() ? std::vector<int>{0, 0, columns, rows} : c.srcwin;
    ASSERT_EQ(out->columns, part[2]);
    ASSERT_EQ(out->rows, part[3]);
    const int64_t half_width = std::stoi(c.options[1]) / 2;
    const std::vector<float> asked =
        expected_part(source, nodata, columns, rows, half_width, c.once, part[1], part[0], part[2], part[3]);
    const std::vector<float> other =
        expected_part(source, nodata, columns, rows, half_width, !c.once, part[1], part[0], part[2], part[3]);
    int64_t wrong = 0, wrongly_missing = 0, unlike_other = 0;
    for (size_t i = 0; i < asked.size(); ++i) {
      const float v = out->cells[i];
      const bool missing = std::isnan(v) || (out->has_nodata && v == static_cast<float>(out->nodata));
      if (missing != std::isnan(asked[i])) {
        ++wrongly_missing;
      } else if (!missing) {
        if (std::bit_cast<uint32_t>(v) != std::bit_cast<uint32_t>(asked[i])) ++wrong;
        if (std::bit_cast<uint32_t>(asked[i]) != std::bit_cast<uint32_t>(other[i])) ++unlike_other;
      }
    }
    EXPECT_EQ(wrongly_missing, 0);
    EXPECT_EQ(wrong, 0);
    EXPECT_GT(unlike_other, 0) << "the two roundings agree on every cell: the source shows no difference";
    fs::remove(path("dst.tif"));
  }
}

// Every failure: a message, a non-zero status, and neither DST nor a
// partial file left behind; a DST that was there before stays as it was.
TEST_F(Gridtool, FilterFailsCleanly) {
  ASSERT_TRUE(write_raster(path("src.tif"), {"GTiff", 6, 4, {terrain(24)}, -9999}));
  fs::create_directory(path("dir.tif"));
  struct failure_case {
    const char* name;
    std::vector<std::string> args;
    int status;
    const char* stderr_has;
    const char* dst = "dst.tif";
    bool dst_existed = false;
    std::vector<std::string> env = {};
  } cases[] = {
      {"missing source", {"filter", "missing.tif", "dst.tif", "--window", "3"}, 1, "cannot read missing.tif"},
      {"source not a raster",
       {"filter", "notes.txt", "dst.tif", "--window", "3"},
       1,
       "cannot read notes.txt"},
      {"no such band", {"filter", "src.tif", "dst.tif", "--window", "3", "--band", "2"}, 1, "no band 2"},
      {"band 0",
       {"filter", "src.tif", "dst.tif", "--window", "3", "--band", "0"},
       2,
       "the band must be at least 1"},
      {"unknown output type",
       {"filter", "src.tif", "dst.tif", "--window", "3", "--ot", "Float16"},
       2,
       "--ot Float16"},
      {"complex output type",
       {"filter", "src.tif", "dst.tif", "--window", "3", "--ot", "CFloat32"},
       2,
       "--ot"},
      {"a VRT output", {"filter", "src.tif", "dst.vrt", "--window", "3"}, 1, "holds no cells", "dst.vrt"},
      {"a complex source", {"filter", "complex.tif", "dst.tif", "--window", "3"}, 1, "give --real-part"},
      {"unknown rounding",
       {"filter", "src.tif", "dst.tif", "--window", "3", "--rounding", "nearest"},
       2,
       "--rounding nearest is no rounding filter knows: give sequential (the default) or once"},
      {"rounding named in capitals",
       {"filter", "src.tif", "dst.tif", "--window", "3", "--rounding", "ONCE"},
       2,
       "--rounding ONCE"},
      {"even window", {"filter", "src.tif", "dst.tif", "--window", "4"}, 2, "a whole odd number, at least 3"},
      {"window 1", {"filter", "src.tif", "dst.tif", "--window", "1"}, 2, "a whole odd number, at least 3"},
      {"window 3.0",
       {"filter", "src.tif", "dst.tif", "--window", "3.0"},
       2,
       "a whole odd number, at least 3: 3.0"},
      {"no window", {"filter", "src.tif", "dst.tif"}, 2, "--window"},
      {"a part by cells and by coordinates at once",
       {"filter", "src.tif", "dst.tif", "--window", "3", "--srcwin", "0", "0", "2", "2", "--projwin", "0",
        "4", "6", "0"},
       2,
       "--srcwin excludes --projwin"},
      {"directory missing",
       {"filter", "src.tif", "no/dst.tif", "--window", "3"},
       1,
       "cannot write no/dst.tif",
       "no/dst.tif"},
      {"DST a directory", {"filter", "src.tif", "dir.tif", "--window", "3"}, 1, "directory", "dir.tif", true},
      {"format without float32",
       {"filter", "src.tif", "dst.png", "--window", "3", "--of", "PNG"},
       1,
       "cannot store Float32",
       "dst.png"},
      {"extension without float32",
       {"filter", "src.tif", "dst.png", "--window", "3"},
       1,
       "give --ot",
       "dst.png"},
      {"unknown format", {"filter", "src.tif", "dst.tif", "--window", "3", "--of", "NoSuch"}, 1, "NoSuch"},
      {"no thread to be had",
       {"filter", "src.tif", "dst.tif", "--window", "3"},
       1,
       "cannot start a thread to filter src.tif",
       "dst.tif",
       false,
       {"WAVGRID_FAIL_THREAD_START=1"}},
      {"failure leaves an old DST alone",
       {"filter", "src.tif", "old.tif", "--window", "3", "--band", "2"},
       1,
       "no band 2",
       "old.tif",
       true},
  };
  write_file(path("notes.txt"), "not a raster\n");
  GDALDatasetH complex =
      GDALCreate(GDALGetDriverByName("GTiff"), path("complex.tif").c_str(), 4, 3, 1, GDT_CFloat32, nullptr);
  ASSERT_NE(complex, nullptr);
  GDALClose(complex);
  write_file(path("old.tif"), "an old result\n");
  const std::set<std::string> before = files_in(dir_);
  for (const failure_case& c : cases) {
    SCOPED_TRACE(c.name);
    const tool_result t = gridtool(c.args, c.env);
    EXPECT_EQ(t.status, c.status) << t.err;
    EXPECT_NE(t.err.find(c.stderr_has), std::string::npos) << t.err;
    EXPECT_EQ(fs::exists(path(c.dst)), c.dst_existed);
    // Only the two streams run_tool keeps may have appeared.
    std::set<std::string> after = files_in(dir_);
    after.erase(".stdout");
    after.erase(".stderr");
    EXPECT_EQ(after, before);
  }
  EXPECT_EQ(read_file(path("old.tif")), "an old result\n");
}

// A source that fails to decode halfway: rows have been written by then,
// and they must go again.
TEST_F(Gridtool, FilterRemovesWhatItWroteWhenTheSourceFailsHalfway) {
  const int columns = 20000, rows = 130;
  ASSERT_TRUE(
      write_raster(path("src.tif"), {"GTiff",
                                     columns,
                                     rows,
                                     {terrain(columns * rows)},
                                     -9999,
                                     {},
                                     0,
                                     {"TILED=YES", "BLOCKXSIZE=256", "BLOCKYSIZE=16", "COMPRESS=DEFLATE"}}));
  // Garbage over the first tile of the last tile row.
  GDALDatasetH ds = GDALOpen(path("src.tif").c_str(), GA_ReadOnly);
  ASSERT_NE(ds, nullptr);
  const int tiles_across = (columns + 255) / 256, last_row = (rows - 1) / 16;
  const char* offset =
      GDALGetMetadataItem(GDALGetRasterBand(ds, 1), CPLSPrintf("BLOCK_OFFSET_0_%d", last_row), "TIFF");
  ASSERT_NE(offset, nullptr);
  const long at = std::atol(offset);
  GDALClose(ds);
  ASSERT_GT(tiles_across, 1);
  {
    std::fstream f(path("src.tif"), std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(at);
    const std::string garbage(64, '\x5a');
    f.write(garbage.data(), static_cast<std::streamsize>(garbage.size()));
  }
  const std::set<std::string> before = files_in(dir_);
  const tool_result t = gridtool({"filter", "src.tif", "dst.tif", "--window", "3"});
  EXPECT_EQ(t.status, 1);
  EXPECT_NE(t.err.find("cannot read the cells of src.tif"), std::string::npos) << t.err;
  std::set<std::string> after = files_in(dir_);
  after.erase(".stdout");
  after.erase(".stderr");
  EXPECT_EQ(after, before);
}

}  // namespace
