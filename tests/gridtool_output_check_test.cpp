// gridtool filter's outputs hold the cells computed: every driver and
// option it writes without reading back is written through and read back
// here, and what changes cells is refused with nothing left at DST.
#include <dirent.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "gis_rasters.h"
#include "gridtool_fixture.h"
#include "raster/output_check.h"

namespace {

constexpr int COLUMNS = 23, ROWS = 17;

// A Float32 source with no-data cells and values no filter can round
// alike, in `bands` bands; true when it was written.
bool make_source(const std::string& path, int bands) {
  typed_raster s;
  s.columns = COLUMNS;
  s.rows = ROWS;
  s.nodata = -9999.0;
  s.transform = {500000, 10, 0, 4000000, 0, -10};
  for (int b = 0; b < bands; ++b)
    s.bands.push_back(with(pattern(COLUMNS * ROWS, -300.0, 3000.0, false, 7 + b), -9999.0, COLUMNS));
  return make_raster(path, s);
}

// The raster GDAL opens at `name` (a file or subdataset name), band by band
// against the definition on the source's bands.
void expect_cells_of(const std::string& name, const std::string& source, GDALDataType type) {
  GDALDatasetH in = GDALOpen(source.c_str(), GA_ReadOnly);
  GDALDatasetH out = GDALOpen(name.c_str(), GA_ReadOnly);
  ASSERT_NE(in, nullptr);
  ASSERT_NE(out, nullptr) << name;
  ASSERT_EQ(GDALGetRasterCount(out), GDALGetRasterCount(in));
  for (int b = 1; b <= GDALGetRasterCount(in); ++b) {
    SCOPED_TRACE("band " + std::to_string(b));
    expect_filtered(read_band(in, b, GDT_Float32),
                    read_band(out, b, type == GDT_Float32 ? type : GDT_Float64), ROWS, COLUMNS, 1, type);
  }
  GDALClose(out);
  GDALClose(in);
}

std::map<std::string, std::string> files_of(const std::string& dir) {
  std::map<std::string, std::string> files;
  DIR* d = opendir(dir.c_str());
  while (const dirent* e = d == nullptr ? nullptr : readdir(d)) {
    const std::string name = e->d_name;
    if (name != "." && name != ".." && name != ".stdout" && name != ".stderr")
      files[name] = read_file(dir + "/" + name);
  }
  if (d != nullptr) closedir(d);
  return files;
}

const char* extension_of(const std::string& driver) {
  if (driver == "HFA") return "img";
  if (driver == "ENVI") return "bin";
  if (driver == "netCDF") return "nc";
  return "tif";
}

}  // namespace

// Every entry of the list of drivers and options written without a read-back
// (output_check.h), in float and integer types: what GDAL reads back is the
// mean as the type stores it, with the same cells missing, and the stored
// statistics are those of the cells stored.
TEST_F(Gridtool, OutputCheckEveryExactChoiceStoresTheComputedCells) {
  // Two bands where the format keeps several in one raster (pixel
  // interleaving only means something then); netCDF would make two
  // variables of them.
  ASSERT_TRUE(make_source(path("one.tif"), 1));
  ASSERT_TRUE(make_source(path("two.tif"), 2));
  const std::vector<exact_choice> choices = exact_choices();
  ASSERT_FALSE(choices.empty());
  for (const exact_choice& c : choices) {
    for (GDALDataType type : {GDT_Float32, GDT_Int16, GDT_Float64}) {
      std::string what = c.driver;
      for (const std::string& o : c.options) what += " " + o;
      SCOPED_TRACE(what + ", " + GDALGetDataTypeName(type));
      const bool float_predictor =
          std::find(c.options.begin(), c.options.end(), "PREDICTOR=3") != c.options.end();
      if (float_predictor && type == GDT_Int16) continue;  // GDAL takes it for float cells only
      const std::string source = c.driver == "GTiff" ? "two.tif" : "one.tif";
      const std::string out = std::string("out.") + extension_of(c.driver);
      std::vector<std::string> args = {
          "filter", source, out, "--window", "3", "--of", c.driver, "--ot", GDALGetDataTypeName(type)};
      for (const std::string& o : c.options) args.insert(args.end(), {"--co", o});
      const tool_result r = gridtool(args);
      ASSERT_EQ(r.status, 0) << r.err;
      expect_cells_of(path(out), path(source), type);
      // netCDF keeps no statistics of a variable; the others must keep those
      // of the cells as stored.
      if (c.driver != "netCDF") expect_gdal_statistics(path(out));
      std::filesystem::remove_all(dir_);
      std::filesystem::create_directory(dir_);
      ASSERT_TRUE(make_source(path("one.tif"), 1));
      ASSERT_TRUE(make_source(path("two.tif"), 2));
    }
  }
}

// Outside that list the output is read back before the run may succeed:
// what changed cells is refused, naming the option, a changed cell and
// the count, and an older DST stays as it was with nothing beside it;
// what kept them succeeds with the cells right.
TEST_F(Gridtool, OutputCheckRefusesCreationOptionsThatChangeCells) {
  ASSERT_TRUE(make_source(path("dem.tif"), 1));
  struct check_case {
    const char* what;
    std::vector<std::string> args;
    const char* out;
    const char* blamed;  // null: the output keeps the cells, and the run succeeds
    GDALDataType type = GDT_Float32;
  } cases[] = {
      {"NBITS=16 on Float32 (-9999 stored as -9992)", {"--co", "NBITS=16"}, "out.tif", "NBITS=16"},
      {"DISCARD_LSB", {"--co", "DISCARD_LSB=12"}, "out.tif", "DISCARD_LSB=12"},
      {"GeoPackage PNG tiles on Float32", {"--co", "TILE_FORMAT=PNG"}, "out.gpkg", "TILE_FORMAT=PNG"},
      {"NBITS=12 clips UInt16", {"--ot", "UInt16", "--co", "NBITS=12"}, "out.tif", "NBITS=12"},
      {"GeoTIFF LERC with no error allowed",
       {"--co", "COMPRESS=LERC", "--co", "MAX_Z_ERROR=0"},
       "out.tif",
       nullptr},
      {"GeoPackage float tiles", {}, "out.gpkg", nullptr},
      {"ASCII grid (rows turned north-up)", {}, "out.asc", nullptr},
      {"an option outside the list that keeps cells", {"--co", "PROFILE=GDALGeoTIFF"}, "out.tif", nullptr},
  };
  for (const check_case& c : cases) {
    SCOPED_TRACE(c.what);
    // An older output of the same name, which a refused run must keep.
    ASSERT_TRUE(make_source(path(c.out), 1));
    const auto before = files_of(dir_);
    std::vector<std::string> args = {"filter", "dem.tif", c.out, "--window", "3"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const tool_result r = gridtool(args);
    if (c.blamed == nullptr) {
      ASSERT_EQ(r.status, 0) << r.err;
      expect_cells_of(path(c.out), path("dem.tif"), c.type);
    } else {
      EXPECT_EQ(r.status, 1) << r.err;
      EXPECT_NE(r.err.find(c.blamed), std::string::npos) << r.err;
      EXPECT_NE(r.err.find("changed"), std::string::npos) << r.err;
      EXPECT_NE(r.err.find("row "), std::string::npos) << "one changed cell is shown: " << r.err;
      EXPECT_NE(r.err.find(std::string("nothing was written to ") + c.out +
                           ": leave the option out, or write a format that keeps the cells as computed"),
                std::string::npos)
          << r.err;
      EXPECT_EQ(files_of(dir_), before) << "the older output as it was, nothing beside it";
    }
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directory(dir_);
    ASSERT_TRUE(make_source(path("dem.tif"), 1));
  }
}
