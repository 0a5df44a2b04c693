// gdal_translate as the oracle of what gridtool filter keeps: each source is
// copied by gdal_translate and filtered by gridtool with the same options
// into the same format, and everything gdalinfo -json reports of
// gdal_translate's output (metadata of every domain, georeferencing, ground
// control points, band descriptions, units, scale, offset, colour
// interpretation, no-data, mask flags) must be reported the same of
// gridtool's, but for what filtering changes on purpose: the cells, their
// statistics and checksums, and the file's own name. The cells must be
// those of wavgrid's kernel on the cells GDAL calls valid.
#include <cpl_conv.h>
#include <cpl_json.h>
#include <cpl_string.h>
#include <gdal.h>
#include <gdal_utils.h>
#include <gtest/gtest.h>
#include <ogr_srs_api.h>

#include <cmath>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "gis_rasters.h"
#include "gridtool_fixture.h"

namespace {

constexpr int W = 23, H = 17, N = W * H;

// The sources of the table, each made once per case in the test's folder.
enum class source_kind {
  gcps_rpc_domains,  // GeoTIFF, 2 bands, GCPs only, RPC, geolocation, a domain of its own, band facts
  rgb_alpha,         // GeoTIFF, red, green, blue and alpha, Byte
  masked,            // GeoTIFF, Float32, an internal mask, north-up
  per_band_nodata,   // Erdas Imagine, 2 bands of different no-data values, scale and offset
  netcdf_time,       // netCDF, temp(time, lat, lon)
  plain_float,       // GeoTIFF, Float32, NaN cells and a NaN no-data value, EPSG:32631
  whole_float,       // GeoTIFF, Float32, no cell missing, no no-data value, EPSG:32631
  palette,           // GeoTIFF, Byte class codes with a colour table
};

void set_metadata(GDALMajorObjectH o, const std::map<std::string, std::string>& items, const char* domain) {
  char** list = nullptr;
  for (const auto& [k, v] : items) list = CSLSetNameValue(list, k.c_str(), v.c_str());
  GDALSetMetadata(o, list, domain);
  CSLDestroy(list);
}

std::string twenty(const char* first) {
  std::string s = first;
  for (int i = 1; i < 20; ++i) s += " 0";
  return s;
}

// The source of `kind` written at `path`.
bool make_source(source_kind kind, const std::string& path) {
  const char* driver = "GTiff";
  int bands = 2;
  GDALDataType type = GDT_Float32;
  switch (kind) {
    case source_kind::rgb_alpha:
      bands = 4, type = GDT_Byte;
      break;
    case source_kind::palette:
      bands = 1, type = GDT_Byte;
      break;
    case source_kind::masked:
    case source_kind::plain_float:
    case source_kind::whole_float:
      bands = 1;
      break;
    case source_kind::per_band_nodata:
      driver = "HFA";
      break;
    case source_kind::netcdf_time:
      driver = "netCDF";
      break;
    default:
      break;
  }
  GDALDatasetH mem = GDALCreate(GDALGetDriverByName("MEM"), "", W, H, bands, type, nullptr);
  if (mem == nullptr) return false;
  bool ok = true;
  for (int b = 1; b <= bands; ++b) {
    GDALRasterBandH band = GDALGetRasterBand(mem, b);
    std::vector<double> v = pattern(N, type == GDT_Byte ? 0 : -50, type == GDT_Byte ? 255 : 250,
                                    type == GDT_Byte, static_cast<uint32_t>(b));
    if (kind == source_kind::plain_float) v = with(v, std::nan(""), W);
    if (kind == source_kind::per_band_nodata) v = with(v, b == 1 ? -7.0 : 99.0, W);
    if (kind == source_kind::gcps_rpc_domains || kind == source_kind::netcdf_time) v = with(v, -9999, W);
    if (kind == source_kind::palette)
      for (double& code : v) code = std::fmod(code, 4.0);
    if (kind == source_kind::rgb_alpha && b == 4)
      for (size_t i = 0; i < v.size(); ++i) v[i] = i % 6 == 0 ? 0 : 255;
    ok = ok && GDALRasterIO(band, GF_Write, 0, 0, W, H, v.data(), W, H, GDT_Float64, 0, 0) == CE_None;
  }
  const double north_up[6] = {440720, 30, 0, 3751320, 0, -30};
  switch (kind) {
    case source_kind::gcps_rpc_domains: {
      OGRSpatialReferenceH wgs84 = OSRNewSpatialReference(nullptr);
      OSRImportFromEPSG(wgs84, 4326);
      GDAL_GCP gcps[3];
      GDALInitGCPs(3, gcps);
      const double at[3][4] = {{0.5, 0.5, 10, 20}, {22.5, 0.5, 12, 20}, {0.5, 16.5, 10, 18}};
      for (int i = 0; i < 3; ++i) {
        gcps[i].dfGCPPixel = at[i][0], gcps[i].dfGCPLine = at[i][1];
        gcps[i].dfGCPX = at[i][2], gcps[i].dfGCPY = at[i][3];
      }
      GDALSetGCPs2(mem, 3, gcps, wgs84);
      GDALDeinitGCPs(3, gcps);
      OSRDestroySpatialReference(wgs84);
      set_metadata(mem, {{"SENSOR", "test"}, {"AREA_OR_POINT", "Point"}}, nullptr);
      set_metadata(mem,
                   {{"LINE_OFF", "8"},
                    {"SAMP_OFF", "11"},
                    {"LINE_SCALE", "8"},
                    {"SAMP_SCALE", "11"},
                    {"LAT_OFF", "19"},
                    {"LONG_OFF", "11"},
                    {"HEIGHT_OFF", "0"},
                    {"LAT_SCALE", "1"},
                    {"LONG_SCALE", "1"},
                    {"HEIGHT_SCALE", "1"},
                    {"LINE_NUM_COEFF", twenty("0")},
                    {"LINE_DEN_COEFF", twenty("1")},
                    {"SAMP_NUM_COEFF", twenty("0")},
                    {"SAMP_DEN_COEFF", twenty("1")}},
                   "RPC");
      for (int b = 1; b <= bands; ++b) {
        GDALRasterBandH band = GDALGetRasterBand(mem, b);
        GDALSetDescription(band, b == 1 ? "radiance" : "reflectance");
        GDALSetRasterUnitType(band, b == 1 ? "W/m2/sr/um" : "1");
        GDALSetRasterScale(band, 0.5 * b);
        GDALSetRasterOffset(band, -1.0 * b);
        GDALSetRasterNoDataValue(band, -9999);
        GDALSetRasterColorInterpretation(band, b == 1 ? GCI_GrayIndex : GCI_Undefined);
        set_metadata(band, {{"WAVELENGTH", b == 1 ? "850" : "660"}}, nullptr);
      }
      break;
    }
    case source_kind::rgb_alpha: {
      const GDALColorInterp colours[] = {GCI_RedBand, GCI_GreenBand, GCI_BlueBand, GCI_AlphaBand};
      for (int b = 1; b <= 4; ++b)
        GDALSetRasterColorInterpretation(GDALGetRasterBand(mem, b), colours[b - 1]);
      GDALSetGeoTransform(mem, const_cast<double*>(north_up));
      break;
    }
    case source_kind::masked: {
      GDALSetGeoTransform(mem, const_cast<double*>(north_up));
      ok = ok && GDALCreateDatasetMaskBand(mem, GMF_PER_DATASET) == CE_None;
      std::vector<uint8_t> mask(N, 255);
      for (int i = 0; i < N; i += 4) mask[static_cast<size_t>(i)] = 0;
      ok = ok && GDALRasterIO(GDALGetMaskBand(GDALGetRasterBand(mem, 1)), GF_Write, 0, 0, W, H, mask.data(),
                              W, H, GDT_Byte, 0, 0) == CE_None;
      break;
    }
    case source_kind::per_band_nodata:
      GDALSetGeoTransform(mem, const_cast<double*>(north_up));
      GDALSetProjection(mem, epsg_wkt(32631).c_str());
      for (int b = 1; b <= bands; ++b) {
        GDALRasterBandH band = GDALGetRasterBand(mem, b);
        GDALSetRasterNoDataValue(band, b == 1 ? -7.0 : 99.0);
        GDALSetDescription(band, b == 1 ? "depth" : "height");
      }
      break;
    case source_kind::netcdf_time: {
      const double lonlat[6] = {10, 0.25, 0, 50, 0, -0.25};
      GDALSetGeoTransform(mem, const_cast<double*>(lonlat));
      GDALSetProjection(mem, epsg_wkt(4326).c_str());
      set_metadata(mem,
                   {{"NETCDF_DIM_EXTRA", "{time}"},
                    {"NETCDF_DIM_time_DEF", "{2,6}"},
                    {"NETCDF_DIM_time_VALUES", "{0,24}"},
                    {"time#units", "hours since 2000-01-01"},
                    {"time#standard_name", "time"},
                    {"temp#units", "K"}},
                   nullptr);
      for (int b = 1; b <= bands; ++b) {
        GDALRasterBandH band = GDALGetRasterBand(mem, b);
        set_metadata(band, {{"NETCDF_VARNAME", "temp"}, {"NETCDF_DIM_time", b == 1 ? "0" : "24"}}, nullptr);
        GDALSetRasterNoDataValue(band, -9999);
      }
      break;
    }
    case source_kind::palette: {
      GDALSetGeoTransform(mem, const_cast<double*>(north_up));
      GDALColorTableH colours = GDALCreateColorTable(GPI_RGB);
      const GDALColorEntry entries[] = {
          {0, 0, 255, 255}, {0, 128, 0, 255}, {255, 255, 0, 255}, {255, 0, 0, 255}};
      for (int i = 0; i < 4; ++i) GDALSetColorEntry(colours, i, &entries[i]);
      GDALSetRasterColorTable(GDALGetRasterBand(mem, 1), colours);
      GDALDestroyColorTable(colours);
      break;
    }
    case source_kind::plain_float:
    case source_kind::whole_float:
      GDALSetGeoTransform(mem, const_cast<double*>(north_up));
      GDALSetProjection(mem, epsg_wkt(32631).c_str());
      if (kind == source_kind::plain_float) GDALSetRasterNoDataValue(GDALGetRasterBand(mem, 1), std::nan(""));
      break;
  }
  ok = ok && copy_to_file(mem, driver, path, {});
  GDALClose(mem);
  if (!ok || kind != source_kind::gcps_rpc_domains) return ok;
  // Set on the file itself: the GeoTIFF driver copies neither of these from
  // another raster, but keeps them in a raster it writes.
  GDALDatasetH ds = GDALOpen(path.c_str(), GA_Update);
  if (ds == nullptr) return false;
  set_metadata(ds, {{"PROCESSING_LEVEL", "L1B"}}, "MISSION");
  set_metadata(ds,
               {{"X_DATASET", "lon.tif"},
                {"Y_DATASET", "lat.tif"},
                {"X_BAND", "1"},
                {"Y_BAND", "1"},
                {"PIXEL_OFFSET", "0"},
                {"LINE_OFFSET", "0"},
                {"PIXEL_STEP", "1"},
                {"LINE_STEP", "1"}},
               "GEOLOCATION");
  GDALClose(ds);
  return true;
}

// gdalinfo -json -mdd all of the raster at `path`, flattened into
// "/key/key/index" paths and their values as JSON text.
std::map<std::string, std::string> info_of(const std::string& path) {
  std::map<std::string, std::string> flat;
  GDALDatasetH ds = GDALOpen(path.c_str(), GA_ReadOnly);
  if (ds == nullptr) return flat;
  char** argv = nullptr;
  for (const char* a : {"-json", "-mdd", "all", "-nofl"}) argv = CSLAddString(argv, a);
  GDALInfoOptions* options = GDALInfoOptionsNew(argv, nullptr);
  CSLDestroy(argv);
  char* text = GDALInfo(ds, options);
  GDALInfoOptionsFree(options);
  GDALClose(ds);
  CPLJSONDocument doc;
  const bool parsed = text != nullptr && doc.LoadMemory(std::string(text));
  CPLFree(text);
  if (!parsed) return flat;
  std::function<void(const CPLJSONObject&, const std::string&)> walk = [&](const CPLJSONObject& o,
                                                                           const std::string& at) {
    if (o.GetType() == CPLJSONObject::Type::Object) {
      for (const CPLJSONObject& child : o.GetChildren()) walk(child, at + "/" + child.GetName());
    } else if (o.GetType() == CPLJSONObject::Type::Array) {
      const CPLJSONArray a = o.ToArray();
      for (int i = 0; i < a.Size(); ++i) walk(a[i], at + "/" + std::to_string(i));
    } else {
      flat[at] = o.Format(CPLJSONObject::PrettyFormat::Plain);
    }
  };
  walk(doc.GetRoot(), "");
  return flat;
}

// What filtering changes on purpose, or what names the file rather than
// its contents: never compared.
bool changed_on_purpose(const std::string& key) {
  static const char* const parts[] = {"/checksum",
                                      "/minimum",
                                      "/maximum",
                                      "/mean",
                                      "/stdDev",
                                      "/STATISTICS_",
                                      "/histogram",
                                      "/files",
                                      "/DERIVED_SUBDATASETS/",
                                      "NC_GLOBAL#history",
                                      "/IMAGE_STRUCTURE/INTERLEAVE"};
  // The file's name, which an ENVI header records too, and a GeoPackage's
  // table is named after.
  if (key == "/description" || key == "/metadata/ENVI/description" || key == "/metadata//IDENTIFIER")
    return true;
  for (const char* p : parts)
    if (key.find(p) != std::string::npos) return true;
  return false;
}

struct oracle_case {
  const char* name;
  source_kind source;
  const char* src;
  const char* dst;                          // the extension names the format
  std::vector<std::string> args;            // gridtool filter's, after SRC DST --window 3
  std::vector<std::string> translate_args;  // the same asked of gdal_translate
  int part_column = 0, part_row = 0;        // --srcwin's offset
  // Keys of gdal_translate's output (or the start of them) that gridtool's
  // must not have or has otherwise, each with the reason the two differ on
  // purpose.
  std::vector<std::pair<std::string, std::string>> differ;
};

TEST_F(Gridtool, FilterKeepsWhatGdalTranslateKeeps) {
  const oracle_case cases[] = {
      {"GeoTIFF: GCPs, RPC, geolocation, domains, band facts", source_kind::gcps_rpc_domains, "gcps.tif",
       "dst.tif"},
      {"GeoTIFF part: GCPs and RPC shifted",
       source_kind::gcps_rpc_domains,
       "gcps.tif",
       "dst.tif",
       {"--srcwin", "3", "2", "15", "11"},
       {"-srcwin", "3", "2", "15", "11"},
       3,
       2},
      {"GeoTIFF with creation options",
       source_kind::gcps_rpc_domains,
       "gcps.tif",
       "dst.tif",
       {"--co", "COMPRESS=DEFLATE", "--co", "TILED=YES", "--co", "BLOCKXSIZE=16", "--co", "BLOCKYSIZE=16"},
       {"-co", "COMPRESS=DEFLATE", "-co", "TILED=YES", "-co", "BLOCKXSIZE=16", "-co", "BLOCKYSIZE=16"}},
      {"ENVI: band names, GCPs",
       source_kind::gcps_rpc_domains,
       "gcps.tif",
       "dst.envi",
       {"--of", "ENVI"},
       {"-of", "ENVI"},
       0,
       0,
       {{"/metadata/ENVI/interleave",
         "gridtool writes band after band (bsq), each band filtered in turn; gdal_translate follows the "
         "source's pixel interleaving (bip)"}}},
      {"red, green, blue and alpha: the alpha band becomes the output's mask",
       source_kind::rgb_alpha,
       "rgba.tif",
       "dst.tif",
       {},
       // gdal_translate's own way to the same output: three bands, the
       // fourth their mask.
       {"-b", "1", "-b", "2", "-b", "3", "-mask", "4"}},
      {"internal mask", source_kind::masked, "masked.tif", "dst.tif"},
      {"internal mask, part",
       source_kind::masked,
       "masked.tif",
       "dst.tif",
       {"--srcwin", "5", "4", "10", "9"},
       {"-srcwin", "5", "4", "10", "9"},
       5,
       4},
      {"internal mask, part by --projwin",
       source_kind::masked,
       "masked.tif",
       "dst.tif",
       {"--projwin", "440870", "3751200", "441170", "3750930"},
       {"-projwin", "440870", "3751200", "441170", "3750930"},
       5,
       4},
      {"Erdas Imagine: a no-data value per band", source_kind::per_band_nodata, "bands.img", "dst.img"},
      {"Erdas Imagine to GeoTIFF: one no-data value for both bands",
       source_kind::per_band_nodata,
       "bands.img",
       "dst.tif",
       {},
       {},
       0,
       0,
       {{"/bands/0/noDataValue",
         "a GeoTIFF holds one no-data value for all bands: gdal_translate keeps band 1's (-7), and band 2's "
         "missing cells (99) read as data; gridtool writes NaN into both bands' missing cells instead"},
        {"/bands/1/noDataValue", "the same, for band 2"},
        {"/stac/raster:bands/0/nodata", "the same, as gdalinfo's STAC items say it"},
        {"/stac/raster:bands/1/nodata", "the same, for band 2"}}},
      {"class codes filtered as numbers",
       source_kind::palette,
       "classes.tif",
       "dst.tif",
       {"--as-numbers"},
       {},
       0,
       0,
       {{"/bands/0/colorTable",
         "the means of class codes are no classes: --as-numbers writes no colour table, where gdal_translate "
         "keeps it (beside a Float32 GeoTIFF, which cannot hold one)"},
        {"/bands/0/colorInterpretation", "Palette, for the colour table gdal_translate keeps"},
        {"/stac/eo:bands/0/description", "the colour interpretation, as gdalinfo's STAC items say it"}}},
      {"netCDF, one band of two",
       source_kind::netcdf_time,
       "temp.nc",
       "dst.nc",
       {"--band", "2"},
       {"-b", "2"}},
      {"netCDF: temp(time, lat, lon) stays one variable", source_kind::netcdf_time, "temp.nc", "dst.nc"},
      {"netCDF part",
       source_kind::netcdf_time,
       "temp.nc",
       "dst.nc",
       {"--srcwin", "2", "3", "12", "10"},
       {"-srcwin", "2", "3", "12", "10"},
       2,
       3},
      {"GeoPackage from float cells", source_kind::whole_float, "whole.tif", "dst.gpkg"},
      {"GeoTIFF, NaN no-data", source_kind::plain_float, "float.tif", "dst.tif"},
  };
  for (const oracle_case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directory(dir_);
    ASSERT_TRUE(make_source(c.source, path(c.src)));
    std::vector<std::string> args = {"filter", c.src, c.dst, "--window", "3"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const tool_result t = gridtool(args);
    ASSERT_EQ(t.status, 0) << t.err;
    // Geolocation arrays name the source's cells: a part keeps none, and
    // says so.
    const bool part_of_geolocated = c.source == source_kind::gcps_rpc_domains && c.part_column != 0;
    EXPECT_EQ(t.err.find("the geolocation arrays of gcps.tif name its own cells, not the part's") !=
                  std::string::npos,
              part_of_geolocated)
        << t.err;

    // gdal_translate, into the type gridtool writes by default.
    const std::string oracle = "oracle" + std::string(c.dst).substr(3);
    std::vector<std::string> targs = {"-ot", "Float32"};
    targs.insert(targs.end(), c.translate_args.begin(), c.translate_args.end());
    char** argv = nullptr;
    for (const std::string& a : targs) argv = CSLAddString(argv, a.c_str());
    GDALTranslateOptions* options = GDALTranslateOptionsNew(argv, nullptr);
    CSLDestroy(argv);
    GDALDatasetH in = GDALOpen(path(c.src).c_str(), GA_ReadOnly);
    ASSERT_NE(in, nullptr);
    CPLPushErrorHandler(CPLQuietErrorHandler);
    GDALDatasetH translated = GDALTranslate(path(oracle).c_str(), in, options, nullptr);
    CPLPopErrorHandler();
    GDALTranslateOptionsFree(options);
    ASSERT_NE(translated, nullptr);
    GDALClose(translated);

    const std::map<std::string, std::string> expected = info_of(path(oracle));
    const std::map<std::string, std::string> got = info_of(path(c.dst));
    ASSERT_FALSE(expected.empty());
    int compared = 0;
    for (const auto& [key, value] : expected) {
      if (changed_on_purpose(key)) continue;
      bool listed = false;
      for (const auto& [k, why] : c.differ) listed = listed || key.rfind(k, 0) == 0;
      const auto found = got.find(key);
      const std::string mine = found == got.end() ? "(missing)" : found->second;
      if (listed) {
        EXPECT_NE(mine, value) << key << " is listed as differing, but does not";
        continue;
      }
      ++compared;
      EXPECT_EQ(mine, value) << key;
    }
    EXPECT_GT(compared, 20);
    // More than gdal_translate keeps in a GeoTIFF (its copy of the virtual
    // raster it makes drops them): a domain of the source's own, and the
    // geolocation arrays of the whole.
    if (c.source == source_kind::gcps_rpc_domains && std::string(c.dst) == "dst.tif") {
      EXPECT_EQ(got.count("/metadata/MISSION/PROCESSING_LEVEL") == 1
                    ? got.at("/metadata/MISSION/PROCESSING_LEVEL")
                    : "",
                "\"L1B\"");
      EXPECT_EQ(got.count("/metadata/GEOLOCATION/X_DATASET"), part_of_geolocated ? 0u : 1u);
    }
    // Nor does anything name the folder the output was written in.
    for (const auto& [key, value] : got) EXPECT_EQ(value.find(".partial"), std::string::npos) << key;

    // The cells: the kernel's means on the cells GDAL calls valid, of the
    // whole source, in the part written.
    GDALDatasetH src = GDALOpen(path(c.src).c_str(), GA_ReadOnly);
    GDALDatasetH out = GDALOpen(path(c.dst).c_str(), GA_ReadOnly);
    ASSERT_TRUE(src != nullptr && out != nullptr);
    const int ow = GDALGetRasterXSize(out), oh = GDALGetRasterYSize(out);
    std::vector<int> chosen;  // --band's, else every band in turn
    for (size_t a = 0; a + 1 < c.args.size(); ++a)
      if (c.args[a] == "--band") chosen.push_back(std::stoi(c.args[a + 1]));
    for (int b = 1; b <= GDALGetRasterCount(out); ++b) {
      SCOPED_TRACE("band " + std::to_string(b));
      const int from = chosen.empty() ? b : chosen[static_cast<size_t>(b - 1)];
      const band_cells source = read_band(src, from, GDT_Float32);
      const std::vector<float> means = expected_means(source, H, W, 1);
      const band_cells result = read_band(out, b, GDT_Float32);
      int64_t wrong = 0;
      for (int r = 0; r < oh; ++r)
        for (int col = 0; col < ow; ++col) {
          const size_t i = static_cast<size_t>(r + c.part_row) * W + static_cast<size_t>(col + c.part_column);
          const size_t o = static_cast<size_t>(r) * ow + static_cast<size_t>(col);
          if (source.missing[i] != result.missing[o] ||
              (!source.missing[i] && static_cast<double>(means[i]) != result.values[o]))
            ++wrong;
        }
      EXPECT_EQ(wrong, 0);
    }
    GDALClose(src);
    GDALClose(out);
  }
}

}  // namespace
