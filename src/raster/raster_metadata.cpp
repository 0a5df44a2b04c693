#include "raster/raster_metadata.h"

#include <cpl_error.h>
#include <cpl_string.h>

#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "raster/gdal_support.h"
#include "raster/raster_cells.h"

namespace {

// The default domain's items, without the stored statistics.
char** metadata_without_statistics(GDALMajorObjectH from) {
  char** kept = nullptr;
  for (char** item = GDALGetMetadata(from, nullptr); item != nullptr && *item != nullptr; ++item)
    if (!STARTS_WITH_CI(*item, "STATISTICS_")) kept = CSLAddString(kept, *item);
  return kept;
}

}  // namespace

namespace {

// Domains that describe the file GDAL read rather than what it holds (its
// layout, its subdatasets, a VRT's own XML and sources, where a cell is
// read from), or that are copied on their own terms.
bool domain_copied_as_is(const char* domain) {
  static const char* const not_as_is[] = {
      "",        "IMAGE_STRUCTURE", "SUBDATASETS",  "DERIVED_SUBDATASETS", "RPC",      "GEOLOCATION",
      "xml:VRT", "vrt_sources",     "LocationInfo", "TILING_SCHEME",       "__DEBUG__"};
  if (domain == nullptr) return false;
  for (const char* d : not_as_is)
    if (EQUAL(domain, d)) return false;
  return true;
}

void copy_other_domains(GDALMajorObjectH from, GDALMajorObjectH to) {
  char** domains = GDALGetMetadataDomainList(from);
  for (char** d = domains; d != nullptr && *d != nullptr; ++d)
    if (domain_copied_as_is(*d) && GDALGetMetadata(from, *d) != nullptr)
      GDALSetMetadata(to, GDALGetMetadata(from, *d), *d);
  CSLDestroy(domains);
}

// GDAL 3.6's GeoTIFF driver, creating a raster of point cells
// (AREA_OR_POINT=Point), stores its ground control points a whole cell off
// (it shifts them half a cell the wrong way; its CreateCopy is right). How
// far the driver at hand moves them is asked of a tiny raster in memory, so
// that the points set can be moved back by as much.
double gcp_drift(GDALDatasetH to) {
  const char* cells = GDALGetMetadataItem(to, "AREA_OR_POINT", nullptr);
  GDALDriverH driver = GDALGetDatasetDriver(to);
  if (cells == nullptr || !EQUAL(cells, "Point") || driver == nullptr) return 0.0;
  const std::string probe = CPLSPrintf("/vsimem/gcp_drift_%p", static_cast<void*>(&driver));
  double drift = 0.0;
  CPLPushErrorHandler(CPLQuietErrorHandler);
  if (GDALDatasetH ds = GDALCreate(driver, probe.c_str(), 2, 2, 1, GDT_Byte, nullptr)) {
    GDALSetMetadataItem(ds, "AREA_OR_POINT", "Point", nullptr);
    GDAL_GCP gcp;
    GDALInitGCPs(1, &gcp);
    gcp.dfGCPPixel = gcp.dfGCPLine = 0.5;
    GDALSetGCPs(ds, 1, &gcp, "");
    GDALDeinitGCPs(1, &gcp);
    GDALClose(ds);
    if (GDALDatasetH back = GDALOpen(probe.c_str(), GA_ReadOnly)) {
      if (GDALGetGCPCount(back) == 1) drift = GDALGetGCPs(back)[0].dfGCPPixel - 0.5;
      GDALClose(back);
    }
    GDALDeleteDataset(driver, probe.c_str());
  }
  CPLPopErrorHandler();
  CPLErrorReset();
  return drift;
}

// Ground control points name cells of the source: a part's are shifted to
// its own cells, as gdal_translate shifts them.
void copy_gcps(GDALDatasetH from, GDALDatasetH to, int64_t column, int64_t row) {
  const int n = GDALGetGCPCount(from);
  if (n == 0) return;
  const double drift = gcp_drift(to);
  GDAL_GCP* gcps = GDALDuplicateGCPs(n, GDALGetGCPs(from));
  for (int i = 0; i < n; ++i) {
    gcps[i].dfGCPPixel -= static_cast<double>(column) + drift;
    gcps[i].dfGCPLine -= static_cast<double>(row) + drift;
  }
  GDALSetGCPs2(to, n, gcps, GDALGetGCPSpatialRef(from));
  GDALDeinitGCPs(n, gcps);
  CPLFree(gcps);
}

// An RPC model's line and sample offsets count cells of the source: a
// part's are shifted as gdal_translate shifts them (its scale stays, the
// part's cells being the source's).
void copy_rpc(GDALDatasetH from, GDALDatasetH to, int64_t column, int64_t row) {
  char** rpc = CSLDuplicate(GDALGetMetadata(from, "RPC"));
  if (rpc == nullptr) return;
  const auto shift = [&](const char* name, int64_t by) {
    if (by == 0) return;
    const double v = CPLAtof(CSLFetchNameValueDef(rpc, name, "0")) - static_cast<double>(by);
    rpc = CSLSetNameValue(rpc, name, CPLSPrintf("%.15g", v));
  };
  shift("SAMP_OFF", column);
  shift("LINE_OFF", row);
  GDALSetMetadata(to, rpc, "RPC");
  CSLDestroy(rpc);
}

}  // namespace

void copy_dataset_metadata(GDALDatasetH from, GDALDatasetH to, int64_t column, int64_t row) {
  // AREA_OR_POINT first: where ground control points lie on their cells
  // depends on it.
  char** items = metadata_without_statistics(from);
  if (items != nullptr) GDALSetMetadata(to, items, nullptr);
  CSLDestroy(items);
  copy_georeferencing(from, to);
  copy_gcps(from, to, column, row);
  copy_rpc(from, to, column, row);
  char** geolocation = GDALGetMetadata(from, "GEOLOCATION");
  if (geolocation != nullptr && column == 0 && row == 0) GDALSetMetadata(to, geolocation, "GEOLOCATION");
  copy_other_domains(from, to);
}

bool part_drops_geolocation(GDALDatasetH from, int64_t column, int64_t row) {
  return (column != 0 || row != 0) && GDALGetMetadata(from, "GEOLOCATION") != nullptr;
}

bool driver_keeps_metadata_on_copy_only(GDALDriverH driver, GDALDatasetH from) {
  if (!EQUAL(GDALGetDriverShortName(driver), "netCDF")) return false;
  if (GDALGetMetadataItem(from, "NETCDF_DIM_EXTRA", nullptr) != nullptr) return true;
  for (int b = 1; b <= GDALGetRasterCount(from); ++b)
    if (GDALGetMetadataItem(GDALGetRasterBand(from, b), "NETCDF_VARNAME", nullptr) != nullptr) return true;
  return false;
}

std::string categorical_reason(GDALRasterBandH band) {
  GDALColorTableH palette = GDALGetRasterColorTable(band);
  if (palette != nullptr)
    return "it has a colour table (palette) of " + std::to_string(GDALGetColorEntryCount(palette)) +
           " entries, so its values are class codes";
  // Continuous rasters carry tables too (Erdas Imagine's athematic ones, of
  // histogram bins): only a thematic table with rows names classes.
  GDALRasterAttributeTableH table = GDALGetDefaultRAT(band);
  if (table != nullptr && GDALRATGetRowCount(table) > 0 && GDALRATGetTableType(table) == GRTT_THEMATIC)
    return "it has a raster attribute table of " + std::to_string(GDALRATGetRowCount(table)) +
           " classes, so its values are class codes";
  return "";
}

std::vector<subdataset> raster_subdatasets(GDALDatasetH ds) {
  char** list = GDALGetMetadata(ds, "SUBDATASETS");
  std::vector<subdataset> found;
  for (int i = 1;; ++i) {
    const char* name = CSLFetchNameValue(list, CPLSPrintf("SUBDATASET_%d_NAME", i));
    if (name == nullptr) break;
    const char* what = CSLFetchNameValue(list, CPLSPrintf("SUBDATASET_%d_DESC", i));
    found.push_back({name, what != nullptr ? what : ""});
  }
  return found;
}

std::string subdatasets_hint(GDALDatasetH ds, const std::string& path) {
  const std::vector<subdataset> found = raster_subdatasets(ds);
  if (found.empty()) return "";
  std::vector<std::string> lines;
  for (const subdataset& s : found)
    lines.push_back("\n  " + s.name + (s.description.empty() ? "" : "    " + s.description));
  // A file of many variables is listed in part: the form is what matters.
  // Its names hold double quotes, which a shell takes away unless the name
  // is quoted whole.
  constexpr size_t SHOWN = 12;
  std::string text = "; it holds " + std::to_string(lines.size()) +
                     " subdataset(s), each a raster of its own: give one by its name in place of " + path +
                     ", quoted whole in a shell ('" + found.front().name + "'):";
  for (size_t i = 0; i < lines.size() && i < SHOWN; ++i) text += lines[i];
  if (lines.size() > SHOWN) text += "\n  ... and " + std::to_string(lines.size() - SHOWN) + " more";
  return text;
}

namespace {

bool writes_netcdf_history(GDALDriverH driver) { return EQUAL(GDALGetDriverShortName(driver), "netCDF"); }

}  // namespace

std::vector<std::string> without_temporary_history(GDALDriverH driver, std::vector<std::string> options) {
  if (writes_netcdf_history(driver) && option_value(options, "WRITE_GDAL_HISTORY").empty())
    options.push_back("WRITE_GDAL_HISTORY=NO");
  return options;
}

void record_history(GDALDriverH driver, const std::vector<std::string>& options, GDALDatasetH to,
                    const std::string& final_name) {
  // The ENVI driver writes the name it creates a raster under into its
  // header's description, when it closes the raster: the final one then.
  // (Where the raster's own side files go was settled as it was created.)
  if (EQUAL(GDALGetDriverShortName(driver), "ENVI")) GDALSetDescription(to, final_name.c_str());
  if (!writes_netcdf_history(driver) || !option_value(options, "WRITE_GDAL_HISTORY").empty()) return;
  char when[64] = {};
  const time_t now = time(nullptr);
  struct tm local;
  localtime_r(&now, &local);
  strftime(when, sizeof when, "%a %b %d %H:%M:%S %Y", &local);
  std::string history = std::string(when) + ": GDAL Create( " + final_name + ", ... )";
  const char* before = GDALGetMetadataItem(to, "NC_GLOBAL#history", nullptr);
  if (before != nullptr && *before != '\0') history += std::string("\n") + before;
  GDALSetMetadataItem(to, "NC_GLOBAL#history", history.c_str(), nullptr);
}

void copy_band_metadata(GDALRasterBandH from, GDALRasterBandH to) {
  // Drivers that cannot hold one of these say so in a warning; the filtered
  // cells are what matters, so such a warning does not end the run.
  const char* description = GDALGetDescription(from);
  if (description != nullptr && *description != '\0') GDALSetDescription(to, description);
  const char* unit = GDALGetRasterUnitType(from);
  if (unit != nullptr && *unit != '\0') GDALSetRasterUnitType(to, unit);
  int has_scale = FALSE, has_offset = FALSE;
  const double scale = GDALGetRasterScale(from, &has_scale);
  const double offset = GDALGetRasterOffset(from, &has_offset);
  if (has_scale != FALSE && scale != 1.0) GDALSetRasterScale(to, scale);
  if (has_offset != FALSE && offset != 0.0) GDALSetRasterOffset(to, offset);
  char** items = metadata_without_statistics(from);
  if (items != nullptr) GDALSetMetadata(to, items, nullptr);
  CSLDestroy(items);
  copy_other_domains(from, to);
  const GDALColorInterp colour = GDALGetRasterColorInterpretation(from);
  if (colour != GCI_PaletteIndex && colour != GCI_Undefined &&
      colour != GDALGetRasterColorInterpretation(to)) {
    CPLPushErrorHandler(CPLQuietErrorHandler);
    GDALSetRasterColorInterpretation(to, colour);
    CPLPopErrorHandler();
  }
}
