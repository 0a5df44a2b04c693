// The format a filtered raster is written in, and what that format can
// hold: the driver chosen as gdal_translate chooses it, whether it keeps the
// exact means at all, and how it keeps no-data values.
#pragma once

#include <gdal.h>

#include <string>
#include <vector>

// The output's driver: `format` (--of) when given, else the driver that
// DST's extension names, else GeoTIFF for a DST without an extension. An
// extension no driver writes, a driver that cannot store `type`, or a VRT
// (which holds no cells of its own) is refused: null, with `why`; so is a
// DST named .grd without `format`, the extension of wavgrid's own grid
// files (GDAL would write a Golden Software grid). A --of
// whose driver does not list DST's extension, where another one does, is
// allowed with `warning` set.
GDALDriverH choose_output_driver(const std::string& dst, const std::string& format, GDALDataType type,
                                 std::string& why, std::string& warning);

// The most bands the driver writes into one raster, where it writes fewer
// than it is given without failing (XYZ: 1); 0 when it writes them all or
// refuses the rest itself.
int most_bands_written(GDALDriverH driver);

// Why the driver, with these creation options, cannot hold the means
// exactly (it compresses with loss); empty when it can.
std::string lossy_reason(GDALDriverH driver, const std::vector<std::string>& options);

// How a format keeps no-data values.
enum class nodata_holding {
  per_band,         // each band its own
  one_per_dataset,  // one value for all bands (GeoTIFF)
  none,             // none at all (XYZ): a missing cell would read as data
};

struct nodata_support {
  nodata_holding holding = nodata_holding::per_band;
  bool nan = true;  // a float band can declare NaN (Erdas Imagine cannot)
};

// What the driver does with no-data values in a raster of `bands` bands of
// `type`. GeoTIFF is known; other drivers are asked by writing a tiny
// raster into `scratch_dir` (named `name`, for the driver's extension) and
// reading it back. A driver that cannot write that is taken to keep them
// per band, NaN included.
nodata_support probe_nodata_support(GDALDriverH driver, GDALDataType type, int bands,
                                    const std::string& scratch_dir, const std::string& name);

// True for the drivers whose rasters hold a per-dataset mask of their own
// (GeoTIFF's internal mask), which the output's mask or alpha can use.
bool driver_holds_masks(GDALDriverH driver);
