/*
 * Chooses the GDAL data type a filtered raster is written in and its no-data value, and converts
 * float32 means into that type. Every conversion goes through GDALCopyWords64, so a value fits a
 * type only when a round trip gives it back unchanged. choose_output_nodata tests each candidate
 * with type_holds, and convert_means converts all cells first and then overwrites the NaN ones.
 */
#include "gridtool/output_type.h"

#include <cpl_string.h>

#include <cfloat>
#include <cmath>
#include <cstring>

#include "gridtool/gdal_support.h"

namespace {

// What a value becomes in `type` by GDAL's conversion, back as a double.
double through_type(GDALDataType type, double v) {
  // Sixteen bytes hold one cell of any GDAL type, complex ones included.
  unsigned char cell[16];
  double back = 0;
  GDALCopyWords64(&v, GDT_Float64, 8, cell, type, 0, 1);
  GDALCopyWords64(cell, type, 0, &back, GDT_Float64, 8, 1);
  return back;
}

double largest(GDALDataType type) {
  switch (type) {
    case GDT_Byte:
      return 255.0;
    case GDT_UInt16:
      return 65535.0;
    case GDT_UInt32:
      return 4294967295.0;
    case GDT_UInt64:
      return 18446744073709549568.0;  // the largest double a UInt64 holds
    default:
      return 0;
  }
}

}  // namespace

GDALDataType parse_output_type(const std::string& name) {
  const GDALDataType t = GDALGetDataTypeByName(name.c_str());
  if (t == GDT_Unknown || GDALDataTypeIsComplex(t) != 0) return GDT_Unknown;
  return t;
}

bool type_holds(GDALDataType type, double v) {
  // NaN never equals itself, so the round trip below would reject it even in float types.
  if (std::isnan(v)) return GDALDataTypeIsFloating(type) != 0;
  // For example, 3.7 comes back from Int16 as 4 and 300 comes back from Byte as 255, so neither is
  // held.
  return through_type(type, v) == v;
}

output_nodata choose_output_nodata(GDALDataType type, std::optional<double> asked,
                                   std::optional<double> source, bool cells_may_be_missing) {
  const char* type_name = GDALGetDataTypeName(type);
  std::string instead;
  if (asked) {
    if (type_holds(type, *asked)) return {true, *asked, "as asked"};
    instead = std::string(", as ") + type_name + " cannot hold the one asked for";
  } else if (source) {
    if (type_holds(type, *source)) return {true, *source, "the source's"};
    instead = std::string(", as ") + type_name + " cannot hold the source's";
  } else if (!cells_may_be_missing) {
    return {false, 0, "none, as no cell of the source is missing"};
  }
  // This is reached when the asked or source value did not fit, or when neither was given but
  // cells may be missing; `instead` says which.
  if (type_holds(type, CONVENTIONAL_NODATA))
    return {true, CONVENTIONAL_NODATA, "the conventional -9999" + instead};
  // Byte cannot hold -9999, so a Byte output takes 255.
  return {true, largest(type), std::string("the largest ") + type_name + instead};
}

void convert_means(const float* means, int64_t n, GDALDataType type, double nodata, void* out) {
  const int size = GDALGetDataTypeSizeBytes(type);
  unsigned char empty[16];
  GDALCopyWords64(&nodata, GDT_Float64, 8, empty, type, 0, 1);
  GDALCopyWords64(means, GDT_Float32, 4, out, type, size, n);
  auto* bytes = static_cast<unsigned char*>(out);
  // The bulk copy converted NaN cells like any other value, so they are overwritten here with the
  // no-data bytes.
  for (int64_t i = 0; i < n; ++i)
    if (std::isnan(means[i])) std::memcpy(bytes + i * size, empty, static_cast<size_t>(size));
}
