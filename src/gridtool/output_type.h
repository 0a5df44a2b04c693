// The data type a filtered raster is written in, and its no-data value.
// Means are computed in float32; other types take them by GDAL's own
// conversion: Float64 exactly, integer types rounded to the nearest whole
// number (halves away from zero) and clamped to the type's range.
#pragma once

#include <gdal.h>

#include <cstdint>
#include <optional>
#include <string>

// The type named (as GDAL spells it, any case), or GDT_Unknown when it is not
// one a mean can be written in (real types only).
GDALDataType parse_output_type(const std::string& name);

// True when `type` stores `v` exactly (NaN and infinities only in float types).
bool type_holds(GDALDataType type, double v);

struct output_nodata {
  bool set = false;  // false: the output has no no-data value (no cell can be missing)
  double value = 0;
  std::string why;  // for the user: where the value came from
};

// The output's no-data value: the one asked for, else the source band's,
// when the type holds it; else, when cells may be missing, -9999, or the
// type's largest value where -9999 does not fit (unsigned types).
output_nodata choose_output_nodata(GDALDataType type, std::optional<double> asked,
                                   std::optional<double> source, bool cells_may_be_missing);

// Writes `n` means (NaN for missing cells) into `out` as `type`, missing
// cells as `nodata`.
void convert_means(const float* means, int64_t n, GDALDataType type, double nodata, void* out);
