#include "raster/raster_metadata.h"

#include <cpl_error.h>
#include <cpl_string.h>

#include <cstring>
#include <ctime>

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

void copy_dataset_metadata(GDALDatasetH from, GDALDatasetH to) {
  copy_georeferencing(from, to);
  char** items = metadata_without_statistics(from);
  if (items != nullptr) GDALSetMetadata(to, items, nullptr);
  CSLDestroy(items);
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
  const GDALColorInterp colour = GDALGetRasterColorInterpretation(from);
  if (colour != GCI_PaletteIndex && colour != GCI_Undefined &&
      colour != GDALGetRasterColorInterpretation(to)) {
    CPLPushErrorHandler(CPLQuietErrorHandler);
    GDALSetRasterColorInterpretation(to, colour);
    CPLPopErrorHandler();
  }
}
