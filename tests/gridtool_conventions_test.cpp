// Where GDAL's conventions meet the filter's: each output must read back,
// through GDAL's own mask, with every missing cell missing and every valid
// cell the exact mean, whatever the source's no-data values, masks and
// alpha bands and whatever the output's format and type. Sources are small
// rasters built here; where GDAL has an answer of its own (gdal_translate's
// cut of a part, its layer names), the output is held against it.
#include <gdal_utils.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "gis_rasters.h"
#include "gridtool_fixture.h"
#include "raster/output_type.h"

namespace {

// The integer rounding GDAL 3.6 gets wrong, and the clamping at each end.
TEST(OutputType, RoundsToNearestHalvesAwayFromZeroAndClamps) {
  const double NaN = std::nan("");
  // Each case pairs a float32 mean and an output type with the value stored_mean must give. The
  // expected value is a double so that one column serves every type. The 64-bit extremes cannot be
  // told apart as doubles, so they are checked again bit for bit after the loop.
  struct rounding_case {
    float mean;
    GDALDataType type;
    double stored;
  } cases[] = {
      {8388609.0f, GDT_Int32, 8388609},  // float32 adds 0.5 to this as 8388610
      {0.49999997f, GDT_Int32, 0},
      {0.5f, GDT_Byte, 1},
      {-0.5f, GDT_Int16, -1},
      {2.5f, GDT_Int16, 3},
      {-2.5f, GDT_Int32, -3},
      {254.5f, GDT_Byte, 255},
      {300.0f, GDT_Byte, 255},
      {-1.0f, GDT_Byte, 0},
      {-0.4f, GDT_UInt16, 0},
      {32767.5f, GDT_Int16, 32767},
      {-32768.6f, GDT_Int16, -32768},
      {4294967040.0f, GDT_UInt32, 4294967040.0},
      {1e30f, GDT_UInt32, 4294967295.0},
      {16777216.0f, GDT_Int64, 16777216},
      {1e30f, GDT_Int64, 9223372036854775807.0},
      {-1e30f, GDT_Int64, -9223372036854775808.0},
      {1e30f, GDT_UInt64, 18446744073709551615.0},
      {-7.5f, GDT_UInt64, 0},
      {INFINITY, GDT_Int32, 2147483647},
      {0.1f, GDT_Float64, static_cast<double>(0.1f)},
      {-0.0f, GDT_Float32, -0.0},
  };
  // Each case checks two things: the mean as the type stores it, and that a NaN mean in the same
  // type is written as the no-data value given.
  for (const rounding_case& c : cases) {
    // The type name and the mean label a failing case among the rows, since the loop goes on after
    // a failure.
    SCOPED_TRACE(std::string(GDALGetDataTypeName(c.type)) + " " + std::to_string(c.mean));
    // Halves go away from zero and out-of-range means clamp. For example, 2.5 gives 3 and -2.5
    // gives -3 in Int16, 254.5 gives 255 in Byte, 300 clamps to 255, and -0.4 gives 0 in UInt16.
    // EXPECT_EQ on doubles takes -0.0 as equal to 0.0, so the last row checks the value and not
    // its sign.
    EXPECT_EQ(stored_mean(c.mean, c.type), c.stored);
    // A missing cell holds the no-data value given.
    unsigned char cell[8];
    // A NaN mean stands for a missing cell, which convert_means must write as the no-data value.
    const float missing = NaN;
    // The no-data value 7 fits every type in the table, from Byte to UInt64 and the floats, so it
    // can come back exactly.
    convert_means(&missing, 1, c.type, 7.0, cell);
    double back = 0;
    // GDALCopyWords64 widens the stored cell to a double whatever its type, so a single comparison
    // covers every case.
    GDALCopyWords64(cell, c.type, 0, &back, GDT_Float64, 8, 1);
    EXPECT_EQ(back, 7.0);
  }
  // The 64-bit extremes, bit for bit rather than through a double.
  const float huge[] = {1e30f, -1e30f};
  // The int64 maximum does not fit a double exactly: 9223372036854775807.0 rounds to 2^63. The
  // loop's comparison therefore cannot tell a clamped value from an overflowed one, while these
  // raw int64 cells can.
  int64_t out[2];
  // Both 1e30 and -1e30 lie beyond the int64 range, so they must land on its two ends.
  convert_means(huge, 2, GDT_Int64, 0, out);
  EXPECT_EQ(out[0], std::numeric_limits<int64_t>::max());
  EXPECT_EQ(out[1], std::numeric_limits<int64_t>::min());
  uint64_t top = 0;
  // Only the first value, 1e30, is converted here, into the single uint64 cell.
  convert_means(huge, 1, GDT_UInt64, 0, &top);
  EXPECT_EQ(top, std::numeric_limits<uint64_t>::max());
}

// Stacks single-band rasters into a VRT of several bands, as gdalbuildvrt
// -separate does, each band keeping its own no-data value.
bool stack(const std::string& vrt, const std::vector<std::string>& files) {
  // With -separate, each input file becomes a band of its own in the VRT, instead of all inputs
  // being mosaicked into one band.
  char** argv = CSLAddString(nullptr, "-separate");
  GDALBuildVRTOptions* options = GDALBuildVRTOptionsNew(argv, nullptr);
  // The argument list is freed once the options have been built from it.
  CSLDestroy(argv);
  std::vector<const char*> names;
  for (const std::string& f : files) names.push_back(f.c_str());
  // The usage-error flag is required by the call but is not read: a null dataset alone decides
  // failure.
  int usage = 0;
  GDALDatasetH ds =
      GDALBuildVRT(vrt.c_str(), static_cast<int>(names.size()), nullptr, names.data(), options, &usage);
  GDALBuildVRTOptionsFree(options);
  // Closing the dataset writes the VRT to disk. The result tells only whether a dataset was built.
  if (ds != nullptr) GDALClose(ds);
  return ds != nullptr;
}

// gdal_translate SRC DST ARGS...
bool translate(const std::string& src, const std::string& dst, const std::vector<std::string>& args) {
  char** argv = nullptr;
  // The arguments are gathered into a null-terminated list, as on a command line, before being
  // parsed into options.
  for (const std::string& a : args) argv = CSLAddString(argv, a.c_str());
  GDALTranslateOptions* options = GDALTranslateOptionsNew(argv, nullptr);
  CSLDestroy(argv);
  GDALDatasetH in = GDALOpen(src.c_str(), GA_ReadOnly);
  int usage = 0;
  // When the source cannot be opened, GDALTranslate is not called and the function returns false.
  GDALDatasetH out = in != nullptr ? GDALTranslate(dst.c_str(), in, options, &usage) : nullptr;
  GDALTranslateOptionsFree(options);
  // Only the handles that were actually opened are closed. Success means GDALTranslate returned a
  // dataset.
  if (out != nullptr) GDALClose(out);
  if (in != nullptr) GDALClose(in);
  return out != nullptr;
}

// The source of a case, in `dir`: one raster as src.tif, or several
// single-band ones stacked into src.vrt. Empty when it could not be made.
std::string make_source(const std::string& dir, const std::vector<typed_raster>& sources) {
  // The name returned is relative to dir. The tests pass it to gridtool as it is and join it with
  // path() to open it through GDAL.
  if (sources.size() == 1) return make_raster(dir + "/src.tif", sources[0]) ? "src.tif" : "";
  std::vector<std::string> files;
  // Each source becomes partN.tif. The first part that cannot be written ends the call with an
  // empty name, and the next case's remove_all clears the parts left behind.
  for (size_t i = 0; i < sources.size(); ++i) {
    files.push_back(dir + "/part" + std::to_string(i) + ".tif");
    if (!make_raster(files.back(), sources[i])) return "";
  }
  // The VRT refers to the part files, so they stay on disk for as long as src.vrt is read.
  return stack(dir + "/src.vrt", files) ? "src.vrt" : "";
}

// One row of the table below. Trailing fields have defaults so that short rows can leave them out.
struct marking_case {
  const char* name;
  std::vector<typed_raster> sources;  // several: stacked into src.vrt, one band each
  std::vector<std::string> args;      // after SRC DST
  const char* dst = "dst.tif";
  GDALDataType type = GDT_Float32;  // of the output
  // Entry k is the source band whose filtered cells are expected in output band k + 1. In the
  // gray-and-alpha case, "--band 2 --band 1" leaves data band 1 alone, because the alpha band is
  // checked separately.
  std::vector<int> bands;           // of the source, filtered, in the output's order
  // What the output's bands declare: a no-data value for each, or none.
  std::vector<std::optional<double>> nodata;
  int mask_flags = 0;        // of every data band; 0: not checked beyond the cells
  // The alpha band's number counts among the output's bands, which is why the band-count check
  // below adds one for it.
  int alpha_band = 0;        // the output's alpha band, 0: none
  const char* summary = "";  // what the summary line must say of it
};

// Every filtered band against the definition on the cells GDAL reports
// valid in the source, and the missing ones, through the output's mask.
TEST_F(Gridtool, FilterOutputsReadBackMissingWhereTheSourceIsMissing) {
  const double NaN = std::nan("");
  // The grid has 247 cells; the masks below mark cells by their index in row order.
  const int w = 19, h = 13, n = w * h;
  // The geotransform puts the origin at 500000, 4200000 with 10-unit cells, and the negative row
  // step makes it north up.
  const std::vector<double> north_up = {500000, 10, 0, 4200000, 0, -10};
  std::vector<double> alpha(n, 255);
  // Cells 0, 4, 8 and so on are fully transparent, so GDAL's mask made from the alpha band marks
  // them missing.
  for (int i = 0; i < n; i += 4) alpha[static_cast<size_t>(i)] = 0;
  alpha[7] = 128;  // partly transparent: still valid to GDAL
  std::vector<uint8_t> mask(n, 255);
  // Cells 1, 7, 13 and so on are masked out by the source's own mask band.
  for (int i = 1; i < n; i += 6) mask[static_cast<size_t>(i)] = 0;
  // Every band built by single has its own no-data value and seed, so stacked bands differ both in
  // their cells and in their no-data values.
  const auto single = [&](double nodata, uint32_t seed) {
    return typed_raster{"GTiff", w,     h, GDT_Float32, {with(pattern(n, -500, 500, false, seed), nodata, w)},
                        {},      nodata};
  };
  // The three no-data values, -9999, -32768 and 0, are all different. This is what forces the
  // first three cases to choose between NaN, one --dst-nodata value, and a value per band.
  const std::vector<typed_raster> three = {single(-9999, 1), single(-32768, 2), single(0, 3)};
  // Four Byte bands, the last being the alpha vector, marked as red, green, blue and alpha both by
  // creation options and by colour interpretation.
  const typed_raster rgba{
      "GTiff",
      w,
      h,
      GDT_Byte,
      {pattern(n, 0, 255, true, 4), pattern(n, 0, 255, true, 5), pattern(n, 0, 255, true, 6), alpha},
      {},
      {},
      {},
      north_up,
      1,
      0,
      "",
      "",
      {},
      {"PHOTOMETRIC=RGB", "ALPHA=YES"},
      {GCI_RedBand, GCI_GreenBand, GCI_BlueBand, GCI_AlphaBand}};
  std::vector<double> alpha16 = alpha;
  // The alpha values are scaled to the UInt16 range: 255 becomes 65535, 128 becomes 32896, and 0
  // stays 0.
  for (double& a : alpha16) a = a * 257;
  const typed_raster gray_alpha{"GTiff",
                                w,
                                h,
                                GDT_UInt16,
                                {pattern(n, 0, 65535, true, 7), alpha16},
                                {},
                                {},
                                {},
                                {},
                                1,
                                0,
                                "",
                                "",
                                {},
                                {"ALPHA=YES"},
                                {GCI_GrayIndex, GCI_AlphaBand}};
  // An Int16 band with no no-data value, whose missing cells come only from the mask vector.
  const typed_raster masked{"GTiff", w, h, GDT_Int16, {pattern(n, -300, 300, true, 8)}, {}, {}, mask};
  // This band has missing cells of two kinds: NaN in its cells and the cells the mask covers.
  const std::vector<double> with_nan = with(pattern(n, -300, 300, false, 10), NaN, w);
  const typed_raster masked_nan{"GTiff", w, h, GDT_Float32, {with_nan}, {}, {}, mask};
  // The second band runs from 0 to 1 with no NaN, but shares the dataset mask. That is why no
  // single mask can mark both bands' missing cells, and NaN no-data values are expected instead.
  const typed_raster masked_nan_bands{"GTiff", w,  h,   GDT_Float32, {with_nan, pattern(n, 0, 1, false, 11)},
                                      {},      {}, mask};
  const marking_case cases[] = {
      {"bands with different no-data values, Float32 GeoTIFF: NaN for all",
       three,
       {},
       "dst.tif",
       GDT_Float32,
       {1, 2, 3},
       {NaN, NaN, NaN}},
      {"the same as Int16 with --dst-nodata",
       three,
       {"--ot", "Int16", "--dst-nodata", "-1000"},
       "dst.tif",
       GDT_Int16,
       {1, 2, 3},
       {-1000.0, -1000.0, -1000.0}},
      {"the same into a format with a value per band: each keeps its own",
       three,
       {},
       "dst.img",
       GDT_Float32,
       {1, 2, 3},
       {-9999.0, -32768.0, 0.0}},
      {"RGBA as Float32: three bands and a mask made of the alpha band",
       {rgba},
       {},
       "dst.tif",
       GDT_Float32,
       {1, 2, 3},
       {std::nullopt, std::nullopt, std::nullopt},
       GMF_PER_DATASET,
       0,
       "3 band(s), GTiff Float32, window 3, missing cells in a mask band made of the source's alpha band 4 "
       "(one "
       "band fewer)"},
      {"RGBA as Byte: the alpha band kept as such, 0 or 255",
       {rgba},
       {"--ot", "Byte"},
       "dst.tif",
       GDT_Byte,
       {1, 2, 3},
       {std::nullopt, std::nullopt, std::nullopt},
       GMF_PER_DATASET | GMF_ALPHA,
       4},
      {"gray and alpha as UInt16: the alpha band 0 or 65535",
       {gray_alpha},
       {"--ot", "UInt16", "--band", "2", "--band", "1"},
       "dst.tif",
       GDT_UInt16,
       {1},
       {std::nullopt},
       GMF_PER_DATASET | GMF_ALPHA,
       2},
      {"a mask band of the source: the output's mask",
       {masked},
       {},
       "dst.tif",
       GDT_Float32,
       {1},
       {std::nullopt},
       GMF_PER_DATASET},
      {"a mask and NaN in one band: the mask marks both",
       {masked_nan},
       {},
       "dst.tif",
       GDT_Float32,
       {1},
       {std::nullopt},
       GMF_PER_DATASET},
      {"the same as Int16: the mask marks both",
       {masked_nan},
       {"--ot", "Int16"},
       "dst.tif",
       GDT_Int16,
       {1},
       {std::nullopt},
       GMF_PER_DATASET},
      {"a mask shared by bands with NaN beyond it: NaN no-data instead",
       {masked_nan_bands},
       {},
       "dst.tif",
       GDT_Float32,
       {1, 2},
       {NaN, NaN},
       GMF_NODATA},
      {"the same as Int16: -9999 instead, in both bands",
       {masked_nan_bands},
       {"--ot", "Int16"},
       "dst.tif",
       GDT_Int16,
       {1, 2},
       {-9999.0, -9999.0},
       GMF_NODATA},
      {"a mask band into Erdas Imagine: no-data values instead, -9999 where a GeoTIFF would have NaN",
       {masked},
       {},
       "dst.img",
       GDT_Float32,
       {1},
       {-9999.0},
       GMF_NODATA},
      {"--dst-nodata nan",
       {single(-9999, 12)},
       {"--dst-nodata", "nan"},
       "dst.tif",
       GDT_Float32,
       {1},
       {NaN},
       GMF_NODATA},
      {"a mask band with --dst-nodata: the value instead",
       {masked},
       {"--ot", "Int16", "--dst-nodata", "-32768"},
       "dst.tif",
       GDT_Int16,
       {1},
       {-32768.0},
       GMF_NODATA},
      {"Int64, which GDAL 3.5 and later write to GeoTIFF",
       {single(-9999, 9)},
       {"--ot", "Int64"},
       "dst.tif",
       GDT_Int64,
       {1},
       {-9999.0}},
  };
  for (const marking_case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts in an empty directory, because all cases reuse the names src and dst.
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directory(dir_);
    const std::string src = make_source(dir_, c.sources);
    ASSERT_FALSE(src.empty());
    // Every case filters with a 3-cell window; the case's own arguments are appended after it.
    std::vector<std::string> args = {"filter", src, c.dst, "--window", "3"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const tool_result t = gridtool(args);
    ASSERT_EQ(t.status, 0) << t.err;
    // The standard error must not mention a partial output, even on success.
    EXPECT_EQ(t.err.find("partial"), std::string::npos) << t.err;
    // An empty summary is found in any output, so only cases that set one actually check it.
    EXPECT_NE(t.out.find(c.summary), std::string::npos) << t.out;

    GDALDatasetH in = GDALOpen(path(src).c_str(), GA_ReadOnly);
    GDALDatasetH out = GDALOpen(path(c.dst).c_str(), GA_ReadOnly);
    ASSERT_TRUE(in != nullptr && out != nullptr);
    // The output has its data bands, plus one when an alpha band is expected. RGBA written as
    // Float32 has 3 bands, with the alpha folded into a mask; written as Byte it keeps 4.
    ASSERT_EQ(GDALGetRasterCount(out), static_cast<int>(c.bands.size()) + (c.alpha_band != 0 ? 1 : 0));
    for (size_t k = 0; k < c.bands.size(); ++k) {
      SCOPED_TRACE("band " + std::to_string(k + 1));
      GDALRasterBandH ob = GDALGetRasterBand(out, static_cast<int>(k) + 1);
      EXPECT_EQ(GDALGetRasterDataType(ob), c.type);
      EXPECT_TRUE(same_nodata(nodata_of(ob), c.nodata[k]));
      if (c.mask_flags != 0) {
        // The flags must match exactly. GMF_PER_DATASET on every band means one mask is shared;
        // GMF_NODATA means the mask comes from the no-data value.
        EXPECT_EQ(GDALGetMaskFlags(ob), c.mask_flags);
      }
      const band_cells source = read_band(in, c.bands[k], GDT_Float32);
      // The output is read as Float64, so every output type, Int64 included, comes back in one
      // wide type for comparison.
      const band_cells result = read_band(out, static_cast<int>(k) + 1, GDT_Float64);
      // The result is held against the definition computed from the source cells GDAL reports,
      // with the output type passed so that rounding and clamping are accounted for.
      expect_filtered(source, result, h, w, 1, c.type);
      // Missing to GDAL itself, not only by holding NaN.
      int64_t unmasked = 0;
      // This counts the cells that are missing in the source but that GDAL's mask of the output
      // still calls valid. Any such cell fails the case, even if it holds NaN.
      for (size_t i = 0; i < source.missing.size(); ++i)
        unmasked += source.missing[i] && !result.masked[i] ? 1 : 0;
      EXPECT_EQ(unmasked, 0);
    }
    if (c.alpha_band != 0) {
      GDALRasterBandH a = GDALGetRasterBand(out, c.alpha_band);
      EXPECT_EQ(GDALGetRasterColorInterpretation(a), GCI_AlphaBand);
      // The alpha band is compared with the missing cells of the first filtered band. With a
      // per-dataset mask, every band's missing cells are the same.
      const band_cells source = read_band(in, c.bands[0], GDT_Float32);
      const band_cells opacity = read_band(out, c.alpha_band, GDT_Float64);
      // Full opacity depends on the output type: 65535 for the UInt16 case, and 255 for Byte.
      const double opaque = c.type == GDT_UInt16 ? 65535 : 255;
      for (size_t i = 0; i < opacity.values.size(); ++i)
        ASSERT_EQ(opacity.values[i], source.missing[i] ? 0.0 : opaque) << i;
    }
    GDALClose(in);
    GDALClose(out);
    // GDAL's statistics are checked on the output file only after both handles are closed.
    expect_gdal_statistics(path(c.dst));
  }
}

// What the output cannot hold is refused, with what to do instead, and
// nothing is written.
TEST_F(Gridtool, FilterRefusesOutputsThatWouldLoseMissingCellsOrBits) {
  const int w = 9, h = 7, n = w * h;
  // holes has missing cells holding -9999. whole declares the same no-data value, but its case
  // names treat it as having no missing cell.
  const typed_raster holes{"GTiff", w,      h, GDT_Float32, {with(pattern(n, 0, 9, false), -9999, w)},
                           {},      -9999.0};
  const typed_raster whole{"GTiff", w, h, GDT_Float32, {pattern(n, 0, 9, false)}, {}, -9999.0};
  const auto single = [&](double nodata) {
    return typed_raster{"GTiff", w, h, GDT_Float32, {with(pattern(n, 0, 9, false), nodata, w)}, {}, nodata};
  };
  typed_raster signed_bytes{"GTiff", w, h, GDT_Byte, {pattern(n, 0, 255, true)}};
  // With PIXELTYPE=SIGNEDBYTE, the Byte cells are read as -128 to 127, so their means can fall
  // below 0.
  signed_bytes.options = {"PIXELTYPE=SIGNEDBYTE"};
  struct refusal_case {
    const char* name;
    std::vector<typed_raster> sources;
    // The first argument is the output's name; the rest are options.
    std::vector<std::string> args;  // after SRC
    int status;
    const char* err_has;  // "" for none
    const char* dst;      // exists afterwards only when the status is 0
  } cases[] = {
      {"integer output of bands with different no-data values",
       {single(-9999), single(0)},
       {"dst.tif", "--window", "3", "--ot", "Int16"},
       1,
       "give --dst-nodata V, or --ot Float32",
       "dst.tif"},
      {"XYZ holds no no-data value: missing cells refused",
       {holes},
       {"dst.xyz", "--window", "3"},
       1,
       "--dst-nodata",
       "dst.xyz"},
      {"XYZ with the value to write",
       {holes},
       {"dst.xyz", "--window", "3", "--dst-nodata", "-5"},
       0,
       "",
       "dst.xyz"},
      {"XYZ with no missing cell", {whole}, {"dst.xyz", "--window", "3"}, 0, "", "dst.xyz"},
      {"JPEG", {whole}, {"dst.jpg", "--window", "3", "--ot", "Byte"}, 1, "loss", "dst.jpg"},
      {"GeoTIFF with JPEG compression",
       {whole},
       {"dst.tif", "--window", "3", "--ot", "Byte", "-co", "COMPRESS=JPEG"},
       1,
       "loss",
       "dst.tif"},
      {"lossy WebP", {whole}, {"dst.webp", "--window", "3", "--ot", "Byte"}, 1, "loss", "dst.webp"},
      {"--dst-nodata the type cannot hold",
       {holes},
       {"dst.tif", "--window", "3", "--ot", "Byte", "--dst-nodata", "-1"},
       1,
       "cannot be stored in Byte",
       "dst.tif"},
      {".grd names wavgrid's grid files: refused without --of",
       {whole},
       {"dst.grd", "--window", "3"},
       1,
       "gridtool import turns a raster into one); for a Golden Software grid, give --of GSBG",
       "dst.grd"},
      {"--of GSBG: a Golden Software grid as asked",
       {whole},
       {"dst.grd", "--window", "3", "--of", "GSBG"},
       0,
       "",
       "dst.grd"},
      {"XYZ writes band 1 alone: several bands refused",
       {whole, whole},
       {"dst.xyz", "--window", "3"},
       1,
       "the XYZ format holds 1 band(s), and 2 bands of src.vrt are to be filtered (GDAL would write band 1 "
       "alone): choose one with --band N",
       "dst.xyz"},
      {"XYZ, one band of several",
       {whole, whole},
       {"dst.xyz", "--window", "3", "--band", "2"},
       0,
       "",
       "dst.xyz"},
      {"signed bytes as Byte: their means reach below 0",
       {signed_bytes},
       {"dst.tif", "--window", "3", "--ot", "Byte"},
       1,
       "holds signed bytes (-128 to 127), and --ot Byte holds 0 to 255 only: give --ot Int16",
       "dst.tif"},
      {"--dst-nodata not a number",
       {holes},
       {"dst.tif", "--window", "3", "--dst-nodata", "x"},
       2,
       "nan",
       "dst.tif"},
  };
  // Status 1 is a refusal, status 2 is an argument that cannot be parsed, and status 0 means the
  // output was written.
  for (const refusal_case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directory(dir_);
    const std::string src = make_source(dir_, c.sources);
    ASSERT_FALSE(src.empty());
    // Only the source is fixed here; each case supplies its own output name and window.
    std::vector<std::string> args = {"filter", src};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const tool_result t = gridtool(args);
    EXPECT_EQ(t.status, c.status) << t.err;
    // An empty err_has is found in any message, so accepted cases check nothing in the error text.
    EXPECT_NE(t.err.find(c.err_has), std::string::npos) << t.err;
    // A refusal must leave no output behind, and an accepted case must leave exactly one.
    EXPECT_EQ(std::filesystem::exists(path(c.dst)), c.status == 0);
    // No file with "partial" in its name may remain in the directory, whether the run was refused
    // or not.
    for (const auto& e : std::filesystem::directory_iterator(dir_))
      EXPECT_EQ(e.path().filename().string().find("partial"), std::string::npos) << e.path();
  }
  // The value asked for is what the missing cells hold.
  ASSERT_TRUE(make_raster(path("src.tif"), holes));
  ASSERT_EQ(gridtool({"filter", "src.tif", "dst.xyz", "--window", "3", "--dst-nodata", "-5"}).status, 0);
  const std::string text = read_file(path("dst.xyz"));
  // Each XYZ line ends with its value, so a missing cell shows up as " -5" at the end of a line.
  EXPECT_NE(text.find(" -5\n"), std::string::npos) << text.substr(0, 200);
}

// No temporary name is left inside the file or in what it says.
TEST_F(Gridtool, FilterWritesNoTemporaryNameIntoTheOutput) {
  const int w = 9, h = 7, n = w * h;
  // A 9 by 7 Float32 source with a no-data value and a north-up geotransform of 10-unit cells.
  const typed_raster source{"GTiff",
                            w,
                            h,
                            GDT_Float32,
                            {pattern(n, 0, 9, false)},
                            {},
                            -9999.0,
                            {},
                            {500000, 10, 0, 4200000, 0, -10}};
  ASSERT_TRUE(make_raster(path("src.tif"), source));
  // A GeoPackage names its table after the file, as gdal_translate does.
  tool_result t = gridtool({"filter", "src.tif", "dem.gpkg", "--window", "3"});
  ASSERT_EQ(t.status, 0) << t.err;
  // gdal_translate makes the reference: its GeoPackage is named after copy.gpkg, just as ours must
  // be named after dem.gpkg.
  ASSERT_TRUE(translate(path("src.tif"), path("copy.gpkg"), {}));
  GDALDatasetH ours = GDALOpen(path("dem.gpkg").c_str(), GA_ReadOnly);
  GDALDatasetH theirs = GDALOpen(path("copy.gpkg").c_str(), GA_ReadOnly);
  ASSERT_TRUE(ours != nullptr && theirs != nullptr);
  // The identifier is the file name without its extension: dem for ours and copy for GDAL's own.
  EXPECT_STREQ(GDALGetMetadataItem(ours, "IDENTIFIER", nullptr), "dem");
  EXPECT_STREQ(GDALGetMetadataItem(theirs, "IDENTIFIER", nullptr), "copy");
  GDALClose(ours);
  GDALClose(theirs);
  // netCDF records the name it was created under in its history.
  t = gridtool({"filter", "src.tif", "dem.nc", "--window", "3"});
  ASSERT_EQ(t.status, 0) << t.err;
  GDALDatasetH nc = GDALOpen(path("dem.nc").c_str(), GA_ReadOnly);
  ASSERT_NE(nc, nullptr);
  // netCDF global attributes appear as dataset metadata under the NC_GLOBAL# prefix.
  const char* history = GDALGetMetadataItem(nc, "NC_GLOBAL#history", nullptr);
  ASSERT_NE(history, nullptr);
  EXPECT_NE(std::string(history).find("dem.nc"), std::string::npos) << history;
  // The history must name the final file, never a temporary one.
  EXPECT_EQ(std::string(history).find("partial"), std::string::npos) << history;
  GDALClose(nc);
  // Erdas Imagine: the statistics gdalinfo -stats computes and nothing more.
  t = gridtool({"filter", "src.tif", "dem.img", "--window", "3"});
  ASSERT_EQ(t.status, 0) << t.err;
  // Kept beside the file, where gdalinfo -stats puts them, before anything
  // here has opened it.
  EXPECT_NE(read_file(path("dem.img.aux.xml")).find("STATISTICS_MEAN"), std::string::npos);
  GDALDatasetH img = GDALOpen(path("dem.img").c_str(), GA_ReadOnly);
  ASSERT_NE(img, nullptr);
  // The band's metadata list ends in a null entry; a band with no metadata gives a null list,
  // which the loop skips.
  for (char** item = GDALGetMetadata(GDALGetRasterBand(img, 1), nullptr); item != nullptr && *item != nullptr;
       ++item) {
    // Only the five STATISTICS_ keys that gdalinfo -stats writes are allowed; any other metadata
    // item is ignored.
    if (!STARTS_WITH(*item, "STATISTICS_")) continue;
    EXPECT_TRUE(STARTS_WITH(*item, "STATISTICS_MINIMUM=") || STARTS_WITH(*item, "STATISTICS_MAXIMUM=") ||
                STARTS_WITH(*item, "STATISTICS_MEAN=") || STARTS_WITH(*item, "STATISTICS_STDDEV=") ||
                STARTS_WITH(*item, "STATISTICS_VALID_PERCENT="))
        << *item;
  }
  GDALClose(img);
  expect_gdal_statistics(path("dem.img"));
}

// A part filtered alone holds what the same cells hold in the whole raster
// filtered, placed as gdal_translate places the part.
TEST_F(Gridtool, FilterOfAPartEqualsThatPartOfTheWhole) {
  // Neither dimension, 41 by 33, is a multiple of the 7-cell window.
  const int w = 41, h = 33, n = w * h;
  // Cells are 30 units wide, with the origin at 300000, 5000000; the projwin case below is
  // measured from this origin.
  const typed_raster source{"GTiff",
                            w,
                            h,
                            GDT_Float32,
                            {with(pattern(n, -50, 50, false), -9999, w)},
                            {},
                            -9999.0,
                            {},
                            {300000, 30, 0, 5000000, 0, -30}};
  ASSERT_TRUE(make_raster(path("src.tif"), source));
  // The whole raster is filtered once; each case's part is then held against gdal_translate's cut
  // of this same output.
  ASSERT_EQ(gridtool({"filter", "src.tif", "whole.tif", "--window", "7"}).status, 0);
  struct part_case {
    const char* name;
    std::vector<std::string> ours;    // after --window 7
    std::vector<std::string> theirs;  // gdal_translate's
  } cases[] = {
      {"inside", {"--srcwin", "5", "4", "20", "11"}, {"-srcwin", "5", "4", "20", "11"}},
      {"at the corner", {"--srcwin", "0", "0", "3", "2"}, {"-srcwin", "0", "0", "3", "2"}},
      {"to the far edges", {"--srcwin", "30", "20", "11", "13"}, {"-srcwin", "30", "20", "11", "13"}},
      {"by coordinates, off the cell edges",
       {"--projwin", "300095", "4999880", "300640", "4999500"},
       {"-projwin", "300095", "4999880", "300640", "4999500"}},
  };
  // "to the far edges" reaches the last column and row (30 + 11 = 41, 20 + 13 = 33). The projwin
  // case starts at column (300095 - 300000) / 30 = 3.17 and row (5000000 - 4999880) / 30 = 4, so
  // it lies off the cell edges on x.
  for (const part_case& c : cases) {
    SCOPED_TRACE(c.name);
    // The part is written over part.tif in each case, so every case reads back only its own cut.
    std::vector<std::string> args = {"filter", "src.tif", "part.tif", "--window", "7"};
    args.insert(args.end(), c.ours.begin(), c.ours.end());
    const tool_result t = gridtool(args);
    ASSERT_EQ(t.status, 0) << t.err;
    ASSERT_TRUE(translate(path("whole.tif"), path("cut.tif"), c.theirs));
    const std::optional<gdal_raster> part = read_raster(path("part.tif")), cut = read_raster(path("cut.tif"));
    ASSERT_TRUE(part && cut);
    EXPECT_EQ(part->columns, cut->columns);
    EXPECT_EQ(part->rows, cut->rows);
    // Both the size and the cells must match gdal_translate's part exactly.
    EXPECT_TRUE(same_bits(part->cells, cut->cells));
    // All six geotransform terms must be equal exactly, not within a tolerance, so the part is
    // placed where GDAL places it.
    for (int i = 0; i < 6; ++i) EXPECT_EQ(part->transform[i], cut->transform[i]) << i;
    expect_gdal_statistics(path("part.tif"));
  }
  const tool_result outside =
      gridtool({"filter", "src.tif", "part2.tif", "--window", "3", "--srcwin", "30", "20", "12", "1"});
  EXPECT_EQ(outside.status, 1);
  EXPECT_NE(outside.err.find("not all within"), std::string::npos) << outside.err;
  // A refused part leaves no file behind.
  EXPECT_FALSE(std::filesystem::exists(path("part2.tif")));
}

// A Cloud-Optimized GeoTIFF: tiled, with overviews of the filtered values.
TEST_F(Gridtool, FilterWritesACloudOptimizedGeoTiff) {
  // At 600 by 520 cells, the raster spans several 256-cell blocks each way, which gives the COG
  // driver a size worth building overviews for.
  const int w = 600, h = 520, n = w * h;
  const typed_raster source{"GTiff", w,      h, GDT_Float32, {with(pattern(n, 0, 100, false), -9999, w)},
                            {},      -9999.0};
  ASSERT_TRUE(make_raster(path("src.tif"), source));
  const tool_result t =
      gridtool({"filter", "src.tif", "cog.tif", "--of", "COG", "--window", "5", "-co", "BLOCKSIZE=256"});
  ASSERT_EQ(t.status, 0) << t.err;
  // A plain GeoTIFF of the same filter is the reference for the full-resolution cells.
  ASSERT_EQ(gridtool({"filter", "src.tif", "plain.tif", "--window", "5"}).status, 0);
  GDALDatasetH ds = GDALOpen(path("cog.tif").c_str(), GA_ReadOnly);
  ASSERT_NE(ds, nullptr);
  // The COG driver records its layout as LAYOUT=COG in the IMAGE_STRUCTURE domain.
  EXPECT_STREQ(GDALGetMetadataItem(ds, "LAYOUT", "IMAGE_STRUCTURE"), "COG");
  GDALRasterBandH band = GDALGetRasterBand(ds, 1);
  EXPECT_GT(GDALGetOverviewCount(band), 0);
  int bx = 0, by = 0;
  GDALGetBlockSize(band, &bx, &by);
  EXPECT_EQ(bx, 256);
  EXPECT_EQ(by, 256);
  GDALClose(ds);
  const std::optional<gdal_raster> cog = read_raster(path("cog.tif")), plain = read_raster(path("plain.tif"));
  ASSERT_TRUE(cog && plain);
  // The full-resolution cells of the COG must equal those of the plain output exactly; only the
  // layout and overviews differ.
  EXPECT_TRUE(same_bits(cog->cells, plain->cells));
  expect_gdal_statistics(path("cog.tif"));
}

}  // namespace

// A Byte band marked PIXELTYPE=SIGNEDBYTE holds -128 to 127, as gdalinfo
// -stats reads it, and its no-data value is compared with the signed cells
// (GDAL 3.6's own mask of such a band calls every cell valid for a negative
// value). Filter and import read it so; GDAL's statistics of the source are
// the ground the cells taken as valid are held against.
TEST_F(Gridtool, SignedBytesAreReadAsGdalsStatisticsReadThem) {
  // An 11 by 7 grid: cell w + 7 = 18 lies in row 1, column 7.
  const int w = 11, h = 7, n = w * h;
  struct signed_case {
    const char* name;
    std::optional<double> nodata;     // the source's
    std::vector<std::string> args;    // more arguments of filter
    GDALDataType type = GDT_Float32;  // of the output
    // When set, the cells holding this value are the missing ones, replacing the source's no-data
    // value; that is what --nodata does.
    std::optional<double> missing;    // the value of the cells missing; default: the source's no-data value
  } cases[] = {
      {"no-data -1", -1.0},
      {"no-data -128", -128.0},
      {"no-data 100", 100.0},
      {"no no-data value, as Int16", std::nullopt, {"--ot", "Int16"}, GDT_Int16},
      {"--nodata -100 in place of the source's -1", -1.0, {"--nodata", "-100"}, GDT_Float32, -100.0},
  };
  for (const signed_case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directory(dir_);
    // In the Int16 case, with no no-data value and no --nodata, nothing is missing.
    const std::optional<double> missing = c.missing ? c.missing : c.nodata;
    // The bytes as stored: -v is 256 - v.
    std::vector<double> raw = pattern(n, 0, 255, true);
    // Negative values are stored as their byte: -1 becomes 255 and -128 becomes 128, while 100
    // stays 100.
    const auto byte_of = [](double v) { return v < 0 ? v + 256 : v; };
    if (c.nodata) raw = with(raw, byte_of(*c.nodata), w);
    // Two cells, 5 and 18, are set to the missing value, so every case with one has missing cells.
    // In the --nodata -100 case, cells holding the source's -1 then count as valid.
    if (missing) raw[5] = raw[w + 7] = byte_of(*missing);
    typed_raster source{"GTiff", w, h, GDT_Byte, {raw}, {}, c.nodata};
    source.options = {"PIXELTYPE=SIGNEDBYTE"};
    ASSERT_TRUE(make_raster(path("src.tif"), source));

    band_cells expected;
    for (double b : raw) {
      // Each stored byte is read back as a signed byte: 255 becomes -1, 128 becomes -128, and 100
      // stays 100.
      const double v = static_cast<double>(static_cast<int8_t>(static_cast<uint8_t>(b)));
      expected.values.push_back(v);
      // A cell is missing only where its signed value equals the missing value; without one, every
      // cell is valid.
      expected.missing.push_back(missing && v == *missing);
    }
    // This check runs only when the source's own no-data value decides which cells are missing,
    // since GDAL's statistics know nothing of --nodata.
    if (!c.missing) {
      // GDAL's statistics of the source take the same cells as valid.
      double min = 0, max = 0, mean = 0, sd = 0, sum = 0, lo = INFINITY, hi = -INFINITY;
      int valid = 0;
      for (size_t i = 0; i < raw.size(); ++i)
        if (!expected.missing[i]) {
          sum += expected.values[i], ++valid;
          lo = std::min(lo, expected.values[i]), hi = std::max(hi, expected.values[i]);
        }
      GDALDatasetH in = GDALOpen(path("src.tif").c_str(), GA_ReadOnly);
      ASSERT_NE(in, nullptr);
      // Passing FALSE asks for exact statistics over every cell rather than an approximation.
      ASSERT_EQ(GDALComputeRasterStatistics(GDALGetRasterBand(in, 1), FALSE, &min, &max, &mean, &sd, nullptr,
                                            nullptr),
                CE_None);
      GDALClose(in);
      EXPECT_EQ(min, lo);
      EXPECT_EQ(max, hi);
      // GDAL may add the values in another order, so the mean is compared within a tolerance,
      // while the minimum and maximum are compared exactly.
      EXPECT_NEAR(mean, sum / valid, 1e-9);
      // The .aux.xml that computing statistics leaves beside the source is removed, so filter
      // reads the source as it was made.
      std::filesystem::remove(path("src.tif.aux.xml"));
    }

    std::vector<std::string> args = {"filter", "src.tif", "dst.tif", "--window", "3"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const tool_result t = gridtool(args);
    ASSERT_EQ(t.status, 0) << t.err;
    GDALDatasetH out = GDALOpen(path("dst.tif").c_str(), GA_ReadOnly);
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(GDALGetRasterDataType(GDALGetRasterBand(out, 1)), c.type);
    const band_cells result = read_band(out, 1, GDT_Float64);
    GDALClose(out);
    // The output type is passed so that Int16 means are checked as rounded integers.
    expect_filtered(expected, result, h, w, 1, c.type);

    // import takes the same cells, as they are.
    const tool_result imported = gridtool({"import", "src.tif", "out.grd"});
    ASSERT_EQ(imported.status, 0) << imported.err;
    // Cells are compared only for cases without filter arguments, since --ot and --nodata apply to
    // filter and not to import.
    if (!c.args.empty()) continue;
    const loaded_grid g = load("out.grd");
    const std::vector<float> cells = grid_cells(g);
    ASSERT_EQ(cells.size(), raw.size());
    // Missing cells are compared with the value the loaded header gives, as a float.
    const float empty = header_value(g.header, 5);
    int64_t wrong = 0;
    for (size_t i = 0; i < cells.size(); ++i)
      wrong += expected.missing[i] ? cells[i] != empty : cells[i] != static_cast<float>(expected.values[i]);
    EXPECT_EQ(wrong, 0);
  }
}
