/*
 * Picks and vets the GDAL driver an output is written with, and learns what that driver keeps.
 * choose_output_driver settles the driver from --of or the destination's extension, then refuses
 * one that holds no cells or cannot store the type. lossy_reason, most_bands_written and
 * driver_holds_masks answer from driver names and creation options alone. probe_nodata_support
 * instead writes a tiny raster to a scratch directory and reads it back.
 */
#include "raster/output_format.h"

#include <cpl_conv.h>
#include <cpl_error.h>
#include <cpl_string.h>
#include <cpl_vsi.h>

#include <cmath>
#include <cstring>
#include <optional>

#include "raster/gdal_support.h"
#include "raster/output_type.h"
#include "raster/raster_cells.h"

namespace {

bool is(GDALDriverH driver, const char* name) { return EQUAL(GDALGetDriverShortName(driver), name); }

// While pushed, it takes all of GDAL's messages, so none reach the user; only warnings are
// counted, into the int given as user data.
void CPL_STDCALL count_warnings(CPLErr level, CPLErrorNum, const char*) {
  if (level == CE_Warning) ++*static_cast<int*>(CPLGetErrorHandlerUserData());
}

}  // namespace

GDALDriverH choose_output_driver(const std::string& dst, const std::string& format, GDALDataType type,
                                 std::string& why, std::string& warning) {
  GDALDriverH d = nullptr;
  const std::string extension = CPLGetExtension(dst.c_str());
  if (!format.empty()) {
    // The empty path makes the lookup by name alone.
    d = output_driver("", format, why);
    if (d == nullptr) return nullptr;
    GDALDriverH by_name = driver_for_extension(dst);
    // Only a warning: the file is still written with the driver asked for.
    if (by_name != nullptr && by_name != d && !driver_lists_extension(d, dst))
      warning = dst + " has the extension of the " + GDALGetDriverShortName(by_name) + " format, but --of " +
                format + " writes it";
  } else if (extension.empty()) {
    // As gdal_translate does for a name without an extension.
    d = GDALGetDriverByName("GTiff");
  } else if (EQUAL(extension.c_str(), "grd")) {
    // GDAL's Golden Software drivers take .grd, which names wavgrid's own
    // grid files too; wavgrid would read a Golden Software grid as an empty
    // one.
    why = dst +
          " would be written as a Golden Software grid, the format GDAL gives .grd, but .grd names "
          "wavgrid's own grid files, which wavgrid would take it for: for a wavgrid grid, filter with "
          "wavgrid (gridtool import turns a raster into one); for a Golden Software grid, give --of "
          "GSBG (or GS7BG)";
    // Reached only without --of, so --of GSBG still writes a .grd.
    return nullptr;
  } else {
    d = driver_for_extension(dst);
    if (d == nullptr) {
      why = "no GDAL driver writes rasters with the extension ." + extension + " (give --of DRIVER)";
      return nullptr;
    }
  }
  const std::string name = GDALGetDriverShortName(d);
  // Checked after either route, so --of VRT is refused as well.
  if (EQUAL(name.c_str(), "VRT")) {
    why = "a VRT holds no cells of its own (name DST with the extension of a format that does)";
    return nullptr;
  }
  if (!driver_stores(d, type)) {
    why = "the " + name + " driver cannot store " + GDALGetDataTypeName(type) +
          " cells (give --ot, or another format)";
    return nullptr;
  }
  return d;
}

int most_bands_written(GDALDriverH driver) {
  // GDAL's XYZ driver writes band 1 and drops the others with a warning.
  return is(driver, "XYZ") ? 1 : 0;
}

// Empty when no loss is found. Tiled formats are judged by the option naming their compression:
// TILE_FORMAT for GPKG, COMPRESS for GTiff and COG.
std::string lossy_reason(GDALDriverH driver, const std::vector<std::string>& options) {
  const char* name = GDALGetDriverShortName(driver);
  if (is(driver, "JPEG")) return "JPEG compresses with loss and cannot hold the exact means";
  if (is(driver, "WEBP") && !option_is_true(options, "LOSSLESS"))
    return "WebP compresses with loss unless given --co LOSSLESS=YES";
  if (is(driver, "JP2OpenJPEG") && !option_is_true(options, "REVERSIBLE"))
    return "JPEG 2000 compresses with loss unless given --co REVERSIBLE=YES";
  if (is(driver, "GTiff") || is(driver, "COG") || is(driver, "GPKG")) {
    const std::string compress = option_value(options, is(driver, "GPKG") ? "TILE_FORMAT" : "COMPRESS");
    if (EQUAL(compress.c_str(), "JPEG")) return std::string(name) + " with JPEG tiles compresses with loss";
    if (EQUAL(compress.c_str(), "WEBP") && !option_is_true(options, "WEBP_LOSSLESS"))
      return std::string(name) + " with WebP tiles compresses with loss unless given --co WEBP_LOSSLESS=YES";
    // A prefix match, so LERC_DEFLATE and LERC_ZSTD are caught. A MAX_Z_ERROR that is absent, or
    // that CPLAtof reads as 0, counts as exact.
    if (STARTS_WITH_CI(compress.c_str(), "LERC")) {
      const std::string error = option_value(options, "MAX_Z_ERROR");
      if (!error.empty() && CPLAtof(error.c_str()) != 0.0)
        return std::string(name) + " with LERC and MAX_Z_ERROR above 0 compresses with loss";
    }
  }
  return "";
}

bool driver_holds_masks(GDALDriverH driver) { return is(driver, "GTiff") || is(driver, "COG"); }

nodata_support probe_nodata_support(GDALDriverH driver, GDALDataType type, int bands,
                                    const std::string& scratch_dir, const std::string& name) {
  // GeoTIFF keeps one no-data value in one tag for all bands.
  if (is(driver, "GTiff") || is(driver, "COG")) return {nodata_holding::one_per_dataset, true};
  // Band 1 asks about NaN in a float type, band 2 (where there are several)
  // whether a second value is kept apart from the first.
  const bool floating = GDALDataTypeIsFloating(type) != 0;
  // 1 differs from band 2's 2.0, so a value carried from one band to the other shows.
  const double first_value = floating ? std::nan("") : 1.0;
  const int n = bands > 1 ? 2 : 1;
  // Two by two: some formats (XYZ) tell their cell size from neighbours.
  dataset_ptr mem(GDALCreate(GDALGetDriverByName("MEM"), "", 2, 2, n, type, nullptr));
  if (!mem) return {};
  set_band_nodata(GDALGetRasterBand(mem.get(), 1), first_value);
  if (n == 2) set_band_nodata(GDALGetRasterBand(mem.get(), 2), 2.0);
  const std::string probe = CPLFormFilename(scratch_dir.c_str(), ("probe-" + name).c_str(), nullptr);
  std::optional<double> first, second;
  int count = 0;
  // A value GDAL complains about whenever the raster is read is no value
  // to declare: the warnings are counted while it is read back.
  int warnings = 0;
  CPLPushErrorHandlerEx(count_warnings, &warnings);
  // The temporary closes the copy within the condition, so the file is complete before it is
  // reopened. Warnings from writing are then zeroed: only reading counts.
  if (dataset_ptr(GDALCreateCopy(driver, probe.c_str(), mem.get(), FALSE, nullptr, nullptr, nullptr))) {
    warnings = 0;
    dataset_ptr back(GDALOpenEx(probe.c_str(), GDAL_OF_RASTER | GDAL_OF_READONLY, nullptr, nullptr, nullptr));
    if (back) {
      count = GDALGetRasterCount(back.get());
      if (count >= 1) first = band_nodata(GDALGetRasterBand(back.get(), 1));
      if (n == 2 && count >= 2) second = band_nodata(GDALGetRasterBand(back.get(), 2));
      float cell = 0;
      // A failed read counts as a warning.
      if (count >= 1)
        warnings += GDALRasterIO(GDALGetRasterBand(back.get(), 1), GF_Read, 0, 0, 1, 1, &cell, 1, 1,
                                 GDT_Float32, 0, 0) != CE_None;
    }
  }
  // The .aux.xml beside it may hold the no-data values too, so it is removed as well.
  if (GDALDeleteDataset(driver, probe.c_str()) != CE_None) VSIUnlink(probe.c_str());
  VSIUnlink((probe + ".aux.xml").c_str());
  CPLPopErrorHandler();
  CPLErrorReset();
  if (count == 0) return {};
  nodata_support s;
  // Integer types pass. A float type needs band 1's NaN read back with no warning; a NaN that
  // warns on read gives warnings 1 and nan false.
  s.nan = !floating || (first && std::isnan(*first) && warnings == 0);
  if (!first && (n == 1 || !second)) {
    s.holding = nodata_holding::none;
  } else if (n == 2 &&
             (!second || *second != 2.0 || !first || (floating && !std::isnan(*first) && *first == 2.0))) {
    // Band 2's value lost or changed, band 1's lost, or band 1 showing band 2's 2.0 each mean one
    // value for all bands.
    s.holding = nodata_holding::one_per_dataset;
  }
  return s;
}
