// gridtool filter on rasters as GIS software makes them: every data type's
// no-data value, NaN, mask bands, several bands, scale and offset, other
// output types. Each result is checked cell for cell against the definition
// computed on the cells GDAL itself reports as valid, and its statistics
// against those GDAL computes from the written file.
#include <cpl_conv.h>
#include <cpl_string.h>
#include <gdal.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "gis_rasters.h"
#include "gridtool_fixture.h"

namespace {

// One run of gridtool filter. The source raster is built from source. The run takes the window and
// any extra args, and expects the output's no-data (nullopt: none declared), its data type, its
// band order and its driver to follow from the dst name. window/2 is the half-width handed to
// expect_filtered: 3 gives 1, 5 gives 2, 9 gives 4.
struct gis_case {
  const char* name;
  typed_raster source;
  int window = 3;
  std::vector<std::string> args;  // more arguments of filter
  std::optional<double> nodata;   // the output's, expected
  GDALDataType type = GDT_Float32;
  std::vector<int> bands;  // of the source, filtered; empty: all
  const char* dst = "dst.tif";
  std::vector<std::string> env;
};

// Each case writes its source, runs filter, and reopens both files through GDAL. It then checks
// geotransform, metadata, per-band type, no-data, scale, offset, unit, description and cells, and
// finally the output's statistics.
TEST_F(Gridtool, FilterTakesGdalsValidCellsAndKeepsWhatGdalTranslateKeeps) {
  // NaN is both a cell value and a no-data value here; NaN never equals itself under ==, so a
  // plain EXPECT_EQ on a NaN no-data would always fail.
  const double NaN = std::nan("");
  // 23 x 17 gives 391 cells.
  const int w = 23, h = 17, n = w * h;
  // GDAL geotransform order: origin x, pixel width, row rotation, origin y, column rotation, pixel
  // height; the negative last term makes rows run southward.
  const std::vector<double> north_up = {440720, 30, 0, 3751320, 0, -30};
  // The nonzero third and fifth terms (4 and 3) are rotation terms, so this grid is not north-up.
  const std::vector<double> rotated = {1000, 25, 4, 2000, 3, -25};
  // 255 marks a valid cell in the mask. Every fifth cell from 0 to 390 is set to 0, which masks
  // out 79 of the 391.
  std::vector<uint8_t> mask(n, 255);
  for (int i = 0; i < n; i += 5) mask[static_cast<size_t>(i)] = 0;
  // Shared by the bathymetry and Float64 cases, both of which declare 0 as no-data.
  std::vector<double> depths = with(pattern(n, -40, 25, false), 0, w);
  // Reused by four cases: NaN declared as no-data, no no-data at all, --ot Int16 and --ot UInt16.
  std::vector<double> nan_cells = with(pattern(n, 100, 900, false), NaN, w);
  // 20000 x 40 is 800000 cells. With 256 x 16 tiles that makes 79 tiles across and 3 tile rows,
  // the last only half full, for the threaded case.
  const int wide = 20000, tall = 40;
  // Positional initialisers follow gis_case's field order: name, source, window, args, expected
  // no-data, expected type, bands, dst, env. Later fields fall back to their defaults (Float32,
  // all bands, dst.tif, no env).
  const gis_case cases[] = {
      {"Byte, no-data 255",
       {"GTiff", w, h, GDT_Byte, {with(pattern(n, 0, 255, true), 255, w)}, {}, 255},
       3,
       {},
       255},
      {"UInt16, no-data 65535",
       {"GTiff", w, h, GDT_UInt16, {with(pattern(n, 0, 65535, true), 65535, w)}, {}, 65535},
       5,
       {},
       65535},
      {"Int16, no-data 32767, scale, offset, unit",
       {"GTiff",
        w,
        h,
        GDT_Int16,
        {with(pattern(n, -32768, 32767, true), 32767, w)},
        {},
        32767,
        {},
        north_up,
        0.01,
        -10,
        "m",
        "depth "},
       3,
       {},
       32767},
      {"Float32 bathymetry, no-data 0", {"GTiff", w, h, GDT_Float32, {depths}, {}, 0.0}, 3, {}, 0.0},
      {"Float32, NaN no-data", {"GTiff", w, h, GDT_Float32, {nan_cells}, {}, NaN}, 3, {}, NaN},
      {"Float32 without no-data, NaN cells: NaN, never -9999",
       {"GTiff", w, h, GDT_Float32, {nan_cells}},
       3,
       {},
       NaN},
      {"Float32 without no-data, constant: NaN, never -9999",
       {"GTiff", w, h, GDT_Float32, {std::vector<double>(n, 12.5)}},
       3,
       {},
       NaN},
      {"Int16 without no-data: nothing missing",
       {"GTiff", w, h, GDT_Int16, {pattern(n, -500, 500, true)}},
       3,
       {},
       std::nullopt},
      {"mask band: kept as a mask, no no-data value",
       {"GTiff", w, h, GDT_Float32, {pattern(n, -9000, 9000, false)}, {}, {}, mask},
       3,
       {},
       std::nullopt},
      {"three bands, rotated, dataset metadata",
       {"GTiff",
        w,
        h,
        GDT_Int16,
        {pattern(n, 0, 99, true, 1), pattern(n, 0, 99, true, 2), pattern(n, 0, 99, true, 3)},
        {},
        0.0,
        {},
        rotated,
        1,
        0,
        "",
        "",
        {"AREA_OR_POINT=Point", "SOURCE=test"}},
       5,
       {},
       0.0},
      {"bands picked in the order given",
       {"GTiff",
        w,
        h,
        GDT_Int16,
        {pattern(n, 0, 99, true, 1), pattern(n, 0, 99, true, 2), pattern(n, 0, 99, true, 3)},
        {},
        0.0},
       3,
       {"--band", "3", "--band", "1"},
       0.0,
       GDT_Float32,
       {3, 1}},
      {"no-data declared though no cell holds it: kept",
       {"GTiff", w, h, GDT_Int16, {pattern(n, -500, 500, true)}, {}, 32767},
       3,
       {},
       32767},
      {"as Int16 from NaN cells without no-data: -9999",
       {"GTiff", w, h, GDT_Float32, {nan_cells}},
       3,
       {"--ot", "Int16"},
       -9999.0,
       GDT_Int16},
      {"second band only, no-data asked for",
       {"GTiff",
        w,
        h,
        GDT_Float32,
        {pattern(n, 0, 99, true, 4), with(pattern(n, 0, 99, true, 5), -5, w)},
        {},
        7.0},
       3,
       {"--band", "2", "--nodata", "-5"},
       -5.0,
       GDT_Float32,
       {2}},
      {"tiled, compressed, several bands of rows, 3 threads",
       {"GTiff",
        wide,
        tall,
        GDT_Float32,
        {with(pattern(wide * tall, -50, 50, false), -9999, wide)},
        {},
        -9999,
        {},
        {},
        1,
        0,
        "",
        "",
        {},
        {"TILED=YES", "BLOCKXSIZE=256", "BLOCKYSIZE=16", "COMPRESS=DEFLATE"}},
       9,
       {"--co", "TILED=YES", "--co", "BLOCKYSIZE=16", "--co", "COMPRESS=DEFLATE"},
       -9999.0,
       GDT_Float32,
       {},
       "dst.tif",
       {"WAVGRID_THREADS=3"}},
      {"ESRI ASCII grid",
       {"AAIGrid", w, h, GDT_Float32, {with(pattern(n, 0, 50, false), -9999, w)}, {}, -9999},
       5,
       {},
       -9999.0,
       GDT_Float32,
       {},
       "dst.asc"},
      {"as Int16: rounded, no-data kept",
       {"GTiff", w, h, GDT_Float32, {with(pattern(n, -300, 300, false), -32768, w)}, {}, -32768},
       3,
       {"--ot", "Int16"},
       -32768,
       GDT_Int16},
      {"as Byte: no-data 255 kept",
       {"GTiff", w, h, GDT_Byte, {with(pattern(n, 0, 255, true), 255, w)}, {}, 255},
       3,
       {"--ot", "byte"},
       255,
       GDT_Byte},
      {"as UInt16 from NaN no-data: the largest value",
       {"GTiff", w, h, GDT_Float32, {nan_cells}, {}, NaN},
       3,
       {"--ot", "UInt16"},
       65535,
       GDT_UInt16},
      {"as Float64",
       {"GTiff", w, h, GDT_Float32, {depths}, {}, 0.0},
       3,
       {"--ot", "Float64"},
       0.0,
       GDT_Float64},
      {"every cell missing: no statistics but the valid share",
       {"GTiff", 4, 3, GDT_Float32, {std::vector<double>(12, -1.0)}, {}, -1.0},
       3,
       {},
       -1.0},
      {"one valid cell",
       {"GTiff", 4, 3, GDT_Int16, {{0, 0, 0, 0, 0, 7, 0, 0, 0, 0, 0, 0}}, {}, 0.0},
       3,
       {},
       0.0},
  };
  // The directory is emptied at the end of each pass, so every case starts with no src or dst left
  // over from the last.
  for (const gis_case& c : cases) {
    SCOPED_TRACE(c.name);
    // An ASCII grid source gets the .asc extension; every other driver writes src.tif.
    const std::string src = c.source.driver == std::string("AAIGrid") ? "src.asc" : "src.tif";
    // ASSERT returns from the whole test, so a failing case stops every case after it.
    ASSERT_TRUE(make_raster(path(src), c.source));
    std::vector<std::string> args = {"filter", src, c.dst, "--window", std::to_string(c.window)};
    args.insert(args.end(), c.args.begin(), c.args.end());
    // env carries per-run environment such as WAVGRID_THREADS=3 for the tiled case.
    const tool_result t = gridtool(args, c.env);
    ASSERT_EQ(t.status, 0) << t.err;

    // Both files are read back through GDAL itself, so the expected cells do not depend on how
    // gridtool reads them.
    GDALDatasetH in = GDALOpen(path(src).c_str(), GA_ReadOnly);
    GDALDatasetH out = GDALOpen(path(c.dst).c_str(), GA_ReadOnly);
    ASSERT_TRUE(in != nullptr && out != nullptr);
    // Output band k+1 comes from source band bands[k]: with {3, 1}, output band 1 is source band 3
    // and output band 2 is source band 1.
    std::vector<int> bands = c.bands;
    if (bands.empty())
      for (int b = 1; b <= GDALGetRasterCount(in); ++b) bands.push_back(b);
    // The output must hold exactly the bands picked, no more.
    ASSERT_EQ(GDALGetRasterCount(out), static_cast<int>(bands.size()));
    double tin[6], tout[6];
    // Transforms are compared exactly, term for term, and only for recipes that set one.
    if (!c.source.transform.empty()) {
      ASSERT_EQ(GDALGetGeoTransform(out, tout), CE_None);
      ASSERT_EQ(GDALGetGeoTransform(in, tin), CE_None);
      for (int i = 0; i < 6; ++i) EXPECT_EQ(tout[i], tin[i]);
    }
    // Each entry is KEY=VALUE split at the first '='; AREA_OR_POINT=Point expects the item
    // AREA_OR_POINT to read Point. The loop runs only where the recipe lists metadata.
    for (const std::string& m : c.source.metadata) {
      const size_t eq = m.find('=');
      const char* v = GDALGetMetadataItem(out, m.substr(0, eq).c_str(), nullptr);
      EXPECT_STREQ(v, m.substr(eq + 1).c_str()) << m;
    }
    for (size_t k = 0; k < bands.size(); ++k) {
      SCOPED_TRACE("band " + std::to_string(bands[k]));
      GDALRasterBandH sb = GDALGetRasterBand(in, bands[k]),
                      ob = GDALGetRasterBand(out, static_cast<int>(k) + 1);
      // c.type defaults to Float32; only the --ot cases expect another type.
      EXPECT_EQ(GDALGetRasterDataType(ob), c.type);
      EXPECT_TRUE(same_nodata(nodata_of(ob), c.nodata));
      // Scale, offset, unit and description are carried from source band to output band unchanged.
      EXPECT_EQ(GDALGetRasterScale(ob, nullptr), GDALGetRasterScale(sb, nullptr));
      EXPECT_EQ(GDALGetRasterOffset(ob, nullptr), GDALGetRasterOffset(sb, nullptr));
      EXPECT_STREQ(GDALGetRasterUnitType(ob), GDALGetRasterUnitType(sb));
      EXPECT_STREQ(GDALGetDescription(ob), GDALGetDescription(sb));

      // The source is read as Float32 and the result as Float64 at 443, so an Int16, Byte or
      // Float64 output is compared without first narrowing it. With --nodata V the missing flags
      // are then recomputed as cells equal to V or NaN, replacing those the source declared, as in
      // the case that asks for -5 where the source declares 7.
      band_cells source = read_band(in, bands[k], GDT_Float32);
      // --nodata V: cells equal to V are missing in place of the source's.
      for (size_t a = 0; a + 1 < c.args.size(); ++a)
        if (c.args[a] == "--nodata")
          for (size_t i = 0; i < source.values.size(); ++i)
            source.missing[i] = source.values[i] == std::stod(c.args[a + 1]) || std::isnan(source.values[i]);
      const band_cells result = read_band(out, static_cast<int>(k) + 1, GDT_Float64);
      // rows and columns come from the recipe, not the file, so they equal the source's size.
      expect_filtered(source, result, c.source.rows, c.source.columns, c.window / 2, c.type);
    }
    // The datasets are closed before the statistics check reopens the written file.
    GDALClose(in);
    GDALClose(out);
    expect_gdal_statistics(path(c.dst));
    // Cleared and recreated so the next case's src and dst cannot meet files from this one, such
    // as dst.asc beside dst.tif.
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directory(dir_);
  }
}

// What a user sees: warnings for values that change or cannot be held, the
// output format from DST's name, and the summary line or none.
TEST_F(Gridtool, FilterSaysWhatItChangedAndWritesTheFormatDstNames) {
  // Twelve cells for the 4 x 3 rasters every case here uses.
  const std::vector<double> plain = pattern(12, 0, 50, true);
  std::vector<double> beyond = plain;
  beyond[4] = 16777217;  // 2^24 + 1: float32 holds its neighbours only
  // -16777219 is -(2^24 + 3); beyond 2^24 float32 steps by 2, so this odd value is rounded too.
  // Together with the cell above that makes the 2 cell(s) the warnings count.
  beyond[9] = -16777219;
  std::vector<double> infinite = plain;
  // A single -infinity cell, matching "1 cell(s) ... hold -infinity".
  infinite[2] = -INFINITY;
  std::vector<double> fractions = plain;
  fractions[3] = 0.1;  // float32 holds none of these exactly
  // 1/3 is also inexact in float32, giving the two changed cells the Float64 warning counts.
  fractions[7] = 1.0 / 3.0;
  // status is the expected exit code. err_has and out_has are substrings of standard error and
  // output. driver is what GDAL reports for the output ("" when it opens none). In the no-data
  // case, {6, 8, 0} with no-data 7 expects one cell: with the window cut at the row's ends, the
  // first cell's mean is (6 + 8) / 2 = 7.
  struct message_case {
    const char* name;
    typed_raster source;
    std::vector<std::string> args;  // after SRC
    int status;
    const char* err_has;  // "" for an empty standard error
    const char* out_has;  // "" for an empty standard output
    const char* dst = "dst.tif";
    const char* driver = "GTiff";          // of the output; "": there is none
    std::vector<std::string> before = {};  // gridtool's own options, before the subcommand
    const char* subcommand = "filter";
  } cases[] = {
      {"Int32 beyond 2^24",
       {"GTiff", 4, 3, GDT_Int32, {beyond}},
       {"dst.tif", "--window", "3"},
       0,
       "2 cell(s) of band 1 of src.tif (Int32) changed when read as float32",
       "dst.tif: 3 rows x 4 columns"},
      {"Int32 beyond 2^24: what float32 holds of whole numbers",
       {"GTiff", 4, 3, GDT_Int32, {beyond}},
       {"dst.tif", "--window", "3"},
       0,
       "(float32 holds whole numbers exactly only up to 2^24: those beyond were rounded)",
       "dst.tif"},
      {"Float64 fractions: rounded, not whole numbers",
       {"GTiff", 4, 3, GDT_Float64, {fractions}},
       {"dst.tif", "--window", "3"},
       0,
       "2 cell(s) of band 1 of src.tif (Float64) changed when read as float32 (float32 cannot hold every "
       "Float64 value exactly: those it cannot were rounded to the nearest float32)",
       "dst.tif"},
      {"a GeoPackage's float tiles declare no no-data value, and the summary says so",
       {"GTiff", 4, 3, GDT_Float32, {plain}, {}, std::nullopt, {}, {500, 10, 0, 900, 0, -10}},
       {"dst.gpkg", "--window", "3"},
       0,
       "",
       "no no-data value (the GPKG file declares none; its missing cells hold nan, which GDAL reads as "
       "missing)",
       "dst.gpkg",
       "GPKG"},
      {"Int32 within 2^24: no warning",
       {"GTiff", 4, 3, GDT_Int32, {plain}},
       {"dst.tif", "--window", "3"},
       0,
       "",
       "dst.tif"},
      {"complex without --real-part",
       {"GTiff", 4, 3, GDT_CFloat32, {plain}, {plain}},
       {"dst.tif", "--window", "3"},
       1,
       "is complex (CFloat32): give --real-part",
       "",
       "dst.tif",
       ""},
      {"complex, real part asked for",
       {"GTiff", 4, 3, GDT_CFloat32, {plain}, {std::vector<double>{0, 0, 1, 0, 0, 0, 0, 0, 0, 2.5, 0, 0}}},
       {"dst.tif", "--window", "3", "--real-part"},
       0,
       "2 cell(s) of band 1 of src.tif (CFloat32) changed",
       "dst.tif"},
      {"-infinity",
       {"GTiff", 4, 3, GDT_Float32, {infinite}},
       {"dst.tif", "--window", "3"},
       0,
       "1 cell(s) of band 1 of src.tif hold -infinity",
       "dst.tif"},
      {"a mean equal to the no-data value",
       {"GTiff", 3, 1, GDT_Int16, {{6, 8, 0}}, {}, 7.0},
       {"dst.tif", "--window", "3"},
       0,
       "1 filtered cell(s) of band 1 of src.tif equal the no-data value 7",
       "dst.tif"},
      {"quiet", {"GTiff", 4, 3, GDT_Float32, {plain}}, {"dst.tif", "--window", "3", "-q"}, 0, "", ""},
      // import reads as filter reads, and says the same.
      {"import: Int32 beyond 2^24",
       {"GTiff", 4, 3, GDT_Int32, {beyond}},
       {"out.grd"},
       0,
       "2 cell(s) of src.tif (Int32) changed when read as float32 (float32 holds whole numbers exactly only "
       "up "
       "to 2^24: those beyond were rounded)",
       "out.grd: 3 rows x 4 columns",
       "out.grd",
       "",
       {},
       "import"},
      {"import: complex without --real-part",
       {"GTiff", 4, 3, GDT_CFloat32, {plain}, {plain}},
       {"out.grd"},
       1,
       "band 1 of src.tif is complex (CFloat32): give --real-part",
       "",
       "out.grd",
       "",
       {},
       "import"},
      {"import: complex, real part asked for",
       {"GTiff", 4, 3, GDT_CFloat32, {plain}, {std::vector<double>{0, 0, 1, 0, 0, 0, 0, 0, 0, 2.5, 0, 0}}},
       {"out.grd", "--real-part"},
       0,
       "2 cell(s) of src.tif (CFloat32) changed when read as float32",
       "out.grd: 3 rows x 4 columns",
       "out.grd",
       "",
       {},
       "import"},
      {"quiet before the subcommand: no summary, the warning still",
       {"GTiff", 4, 3, GDT_Int32, {beyond}},
       {"dst.tif", "--window", "3"},
       0,
       "2 cell(s) of band 1 of src.tif (Int32) changed when read as float32",
       "",
       "dst.tif",
       "GTiff",
       {"-q"}},
      {"format by DST's extension",
       {"GTiff", 4, 3, GDT_Float32, {plain}},
       {"dst.img", "--window", "3"},
       0,
       "",
       "HFA Float32",
       "dst.img",
       "HFA"},
      {"an extension no driver writes: refused, naming --of",
       {"AAIGrid", 4, 3, GDT_Float32, {plain}},
       {"dst.grid", "--window", "3"},
       1,
       "no GDAL driver writes rasters with the extension .grid (give --of DRIVER)",
       "",
       "dst.grid",
       ""},
      {"no extension: GeoTIFF, as gdal_translate writes",
       {"AAIGrid", 4, 3, GDT_Float32, {plain}},
       {"dst", "--window", "3"},
       0,
       "",
       "GTiff Float32",
       "dst",
       "GTiff"},
      {"--of against the extension",
       {"GTiff", 4, 3, GDT_Float32, {plain}},
       {"dst.img", "--window", "3", "--of", "GTiff"},
       0,
       "dst.img has the extension of the HFA format, but --of GTiff",
       "GTiff",
       "dst.img",
       "GTiff"},
      {"--of a driver of the same extension",
       {"GTiff", 4, 3, GDT_Float32, {plain}},
       {"dst.tif", "--window", "3", "--of", "COG"},
       0,
       "",
       "COG",
       "dst.tif",
       "GTiff"},
  };
  // Unlike the test above, the directory is cleared at the start of each pass. The source is
  // always named src.tif, whichever driver writes it.
  for (const message_case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directory(dir_);
    ASSERT_TRUE(make_raster(path("src.tif"), c.source));
    // Arguments are laid out as before, then the subcommand, src.tif, then the rest, e.g. -q
    // filter src.tif dst.tif --window 3.
    std::vector<std::string> args = c.before;
    args.insert(args.end(), {c.subcommand, "src.tif"});
    args.insert(args.end(), c.args.begin(), c.args.end());
    const tool_result t = gridtool(args);
    EXPECT_EQ(t.status, c.status) << t.err;
    // find("") always succeeds, so an empty expectation is checked as an entirely empty stream
    // rather than as a substring.
    if (*c.err_has == '\0') {
      EXPECT_EQ(t.err, "");
    } else {
      EXPECT_NE(t.err.find(c.err_has), std::string::npos) << t.err;
    }
    if (*c.out_has == '\0') {
      EXPECT_EQ(t.out, "");
    } else {
      EXPECT_NE(t.out.find(c.out_has), std::string::npos) << t.out;
    }
    // For import the .grd output is not a GDAL raster, so "" is expected even on success; whether
    // the file exists is checked separately below.
    EXPECT_EQ(driver_of(path(c.dst)), c.driver) << "an empty name: no output";
    // c.subcommand is a const char*, so it is turned into a std::string to compare text rather
    // than pointers.
    if (c.subcommand == std::string("import")) {
      // A grid file, which GDAL does not read.
      EXPECT_EQ(std::filesystem::exists(path(c.dst)), c.status == 0);
    }
  }
}

// A band of class codes (a colour table, or a raster attribute table of
// classes) is refused, for a mean of codes is no class; --as-numbers
// filters the codes as numbers and writes no colour table. A table of an
// athematic raster (histogram bins) says nothing of classes.
TEST_F(Gridtool, FilterRefusesClassCodesUnlessAskedToTakeThemAsNumbers) {
  // 8 x 6 gives 48 cells.
  const int w = 8, h = 6, n = w * h;
  // palette sets a colour table. thematic and athematic each set a raster attribute table that
  // differs only in table type and second column.
  enum class table { palette, thematic, athematic };
  struct categorical_case {
    const char* name;
    table kind;
    // refusal is checked as a substring of standard error.
    const char* refusal;  // "" when the band is filtered without --as-numbers
  } cases[] = {
      {"colour table", table::palette,
       "band 1 of src.tif is categorical: it has a colour table (palette) of"},
      {"raster attribute table of classes", table::thematic,
       "band 1 of src.tif is categorical: it has a raster attribute table of 4 classes"},
      {"athematic table: numbers", table::athematic, ""},
  };
  for (const categorical_case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directory(dir_);
    std::vector<double> codes;
    // Since 7 and 4 share no factor, (i * 7) % 4 cycles through 0, 3, 2, 1, so each of the four
    // codes holds exactly 12 of the 48 cells.
    for (int i = 0; i < n; ++i) codes.push_back((i * 7) % 4);
    ASSERT_TRUE(make_raster(path("src.tif"), {"GTiff", w, h, GDT_Byte, {codes}}));
    {
      // Set on the file as GIS software sets them (a colour table in the
      // GeoTIFF, a table in the .aux.xml beside it).
      GDALDatasetH ds = GDALOpen(path("src.tif").c_str(), GA_Update);
      // Open for update so the tables are written onto the GeoTIFF just made.
      ASSERT_NE(ds, nullptr);
      GDALRasterBandH band = GDALGetRasterBand(ds, 1);
      if (c.kind == table::palette) {
        GDALColorTableH palette = GDALCreateColorTable(GPI_RGB);
        const GDALColorEntry colours[] = {
            {0, 0, 0, 255}, {255, 0, 0, 255}, {0, 255, 0, 255}, {0, 0, 255, 255}};
        // Entries 0 to 3, one for each code the band holds.
        for (int i = 0; i < 4; ++i) GDALSetColorEntry(palette, i, &colours[i]);
        ASSERT_EQ(GDALSetRasterColorTable(band, palette), CE_None);
        // GDALSetRasterColorTable copies the table, so the local one is freed at once.
        GDALDestroyColorTable(palette);
      } else {
        GDALRasterAttributeTableH rat = GDALCreateRasterAttributeTable();
        // Column 0 holds the value of each row. Column 1 holds class names for the thematic table,
        // or pixel counts for the athematic one.
        GDALRATCreateColumn(rat, "Value", GFT_Integer, GFU_MinMax);
        GDALRATCreateColumn(rat, c.kind == table::thematic ? "Class" : "Count",
                            c.kind == table::thematic ? GFT_String : GFT_Integer,
                            c.kind == table::thematic ? GFU_Name : GFU_PixelCount);
        // The table type is what tells a table of classes from a histogram.
        GDALRATSetTableType(rat, c.kind == table::thematic ? GRTT_THEMATIC : GRTT_ATHEMATIC);
        const char* names[] = {"water", "forest", "field", "town"};
        for (int i = 0; i < 4; ++i) {
          GDALRATSetValueAsInt(rat, i, 0, i);
          if (c.kind == table::thematic) {
            GDALRATSetValueAsString(rat, i, 1, names[i]);
          } else {
            // 12 per value, four values: 48, the whole band, as the codes above make it.
            GDALRATSetValueAsInt(rat, i, 1, 12);
          }
        }
        ASSERT_EQ(GDALSetDefaultRAT(band, rat), CE_None);
        GDALDestroyRasterAttributeTable(rat);
      }
      // Closing writes the colour table or table out before gridtool reads the file.
      GDALClose(ds);
    }
    // First run without --as-numbers: refused for the two class kinds, filtered silently for the
    // athematic table.
    const tool_result refused = gridtool({"filter", "src.tif", "dst.tif", "--window", "3"});
    if (*c.refusal != '\0') {
      EXPECT_EQ(refused.status, 1);
      EXPECT_NE(refused.err.find(c.refusal), std::string::npos) << refused.err;
      EXPECT_NE(refused.err.find("a mean of class codes is no class"), std::string::npos) << refused.err;
      EXPECT_NE(refused.err.find("give --as-numbers"), std::string::npos) << refused.err;
      // A refusal writes no output at all.
      EXPECT_FALSE(std::filesystem::exists(path("dst.tif")));
    } else {
      EXPECT_EQ(refused.status, 0) << refused.err;
      EXPECT_EQ(refused.err, "");
    }
    // Every kind is then filtered with --as-numbers; for the athematic case this overwrites the
    // dst.tif of the first run.
    const tool_result t = gridtool({"filter", "src.tif", "dst.tif", "--window", "3", "--as-numbers"});
    ASSERT_EQ(t.status, 0) << t.err;
    // Only kinds that were refused are told the colour table is dropped.
    if (*c.refusal != '\0') {
      EXPECT_NE(t.err.find("filtered as numbers (--as-numbers), so the output has no colour table"),
                std::string::npos)
          << t.err;
    }
    GDALDatasetH in = GDALOpen(path("src.tif").c_str(), GA_ReadOnly);
    GDALDatasetH out = GDALOpen(path("dst.tif").c_str(), GA_ReadOnly);
    ASSERT_TRUE(in != nullptr && out != nullptr);
    // No kind leaves a colour table or a palette interpretation on the output.
    EXPECT_EQ(GDALGetRasterColorTable(GDALGetRasterBand(out, 1)), nullptr);
    EXPECT_NE(GDALGetRasterColorInterpretation(GDALGetRasterBand(out, 1)), GCI_PaletteIndex);
    // Half-width 1 for the window of 3, with the codes compared as plain Float32 numbers.
    expect_filtered(read_band(in, 1, GDT_Float32), read_band(out, 1, GDT_Float64), h, w, 1, GDT_Float32);
    GDALClose(in);
    GDALClose(out);
  }
}

// A file of several variables has no bands of its own: every command that
// opens a raster names the subdatasets to give instead, in GDAL's form,
// and that form is taken.
TEST_F(Gridtool, RastersOfSeveralVariablesNameTheirSubdatasets) {
  const int w = 5, h = 4;
  {
    // A multidimensional netCDF with two 4 x 5 variables has no bands of its own. GDAL exposes it
    // as two subdatasets instead.
    GDALDatasetH ds =
        GDALCreateMultiDimensional(GDALGetDriverByName("netCDF"), path("multi.nc").c_str(), nullptr, nullptr);
    ASSERT_NE(ds, nullptr);
    GDALGroupH root = GDALDatasetGetRootGroup(ds);
    GDALDimensionH dims[2] = {GDALGroupCreateDimension(root, "y", nullptr, nullptr, h, nullptr),
                              GDALGroupCreateDimension(root, "x", nullptr, nullptr, w, nullptr)};
    // Both variables get the same Float32 values 0 to 19, row by row.
    GDALExtendedDataTypeH f = GDALExtendedDataTypeCreate(GDT_Float32);
    std::vector<float> values(static_cast<size_t>(w * h));
    for (size_t i = 0; i < values.size(); ++i) values[i] = static_cast<float>(i);
    for (const char* name : {"temp", "salt"}) {
      GDALMDArrayH a = GDALGroupCreateMDArray(root, name, 2, dims, f, nullptr);
      ASSERT_NE(a, nullptr);
      // start {0, 0} and count {h, w} write each whole array in one call.
      const GUInt64 start[2] = {0, 0};
      const size_t count[2] = {static_cast<size_t>(h), static_cast<size_t>(w)};
      EXPECT_TRUE(GDALMDArrayWrite(a, start, count, nullptr, nullptr, f, values.data(), nullptr, 0));
      GDALMDArrayRelease(a);
    }
    // Handles are released before GDALClose, so the file is complete when gridtool opens it.
    GDALExtendedDataTypeRelease(f);
    for (GDALDimensionH d : dims) GDALDimensionRelease(d);
    GDALGroupRelease(root);
    GDALClose(ds);
  }
  // A grid of ones, for export to take its raster shape from multi.nc through --like.
  write_grid("in.grd", w, h, ND, std::vector<float>(static_cast<size_t>(w * h), 1.0f));
  const std::vector<std::vector<std::string>> commands = {
      {"filter", "multi.nc", "dst.tif", "--window", "3"},
      {"import", "multi.nc", "out.grd"},
      {"export", "in.grd", "out.tif", "--like", "multi.nc"},
  };
  // Every command that opens multi.nc must refuse with status 1. Each must name the subdataset
  // count and both variables in GDAL's NETCDF:"file":variable form.
  for (const std::vector<std::string>& args : commands) {
    SCOPED_TRACE(args[0]);
    const tool_result t = gridtool(args);
    EXPECT_EQ(t.status, 1);
    EXPECT_NE(t.err.find("multi.nc has no raster bands; it holds 2 subdataset(s)"), std::string::npos)
        << t.err;
    EXPECT_NE(t.err.find("NETCDF:\"multi.nc\":temp"), std::string::npos) << t.err;
    EXPECT_NE(t.err.find("NETCDF:\"multi.nc\":salt"), std::string::npos) << t.err;
  }
  // The escaped quotes give the argument NETCDF:"multi.nc":salt, exactly the form the refusal
  // offers.
  const tool_result t = gridtool({"filter", "NETCDF:\"multi.nc\":salt", "dst.tif", "--window", "3"});
  ASSERT_EQ(t.status, 0) << t.err;
  // The subdataset opens as a 4-row, 5-column raster of one band.
  EXPECT_NE(t.out.find("4 rows x 5 columns, 1 band(s)"), std::string::npos) << t.out;
}

TEST_F(Gridtool, SaysItsVersion) {
  const tool_result t = gridtool({"--version"});
  EXPECT_EQ(t.status, 0);
  // rfind from position 0 returns 0 only when the output starts with "gridtool ", so this is a
  // prefix check.
  EXPECT_EQ(t.out.rfind("gridtool ", 0), 0u) << t.out;
  // The version line must include the release name of the GDAL library the test itself is linked
  // to.
  EXPECT_NE(t.out.find(GDALVersionInfo("RELEASE_NAME")), std::string::npos) << t.out;
}

}  // namespace
