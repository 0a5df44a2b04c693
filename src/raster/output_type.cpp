#include "raster/output_type.h"

#include <cpl_string.h>

#include <cmath>
#include <cstring>
#include <limits>

namespace {

// A whole number clamped into T's range. Every bound of a type of up to 32
// bits is a double; 2^63 and 2^64 are too, and a rounded value at or beyond
// them is beyond the type (the largest Int64 and UInt64 are not doubles).
template <typename T>
T clamped(double whole) {
  constexpr double low = static_cast<double>(std::numeric_limits<T>::min());
  if (whole <= low) return std::numeric_limits<T>::min();
  if constexpr (sizeof(T) == 8) {
    constexpr double beyond = std::is_signed_v<T> ? 9223372036854775808.0 : 18446744073709551616.0;
    if (whole >= beyond) return std::numeric_limits<T>::max();
  } else {
    if (whole >= static_cast<double>(std::numeric_limits<T>::max())) return std::numeric_limits<T>::max();
  }
  return static_cast<T>(whole);
}

// Nearest whole number, halves away from zero: std::round does exactly
// that, and a float32 widened to double loses nothing on the way.
template <typename T>
T integer_mean(float mean) {
  return clamped<T>(std::round(static_cast<double>(mean)));
}

template <typename T>
T value_as(double v) {
  if constexpr (std::is_floating_point_v<T>) {
    return static_cast<T>(v);
  } else {
    return clamped<T>(v);
  }
}

template <typename T>
void convert_to(const float* means, int64_t n, double nodata, void* out) {
  T* cells = static_cast<T*>(out);
  const T empty = value_as<T>(nodata);
  for (int64_t i = 0; i < n; ++i) {
    const float m = means[i];
    if (std::isnan(m)) {
      cells[i] = empty;
    } else if constexpr (std::is_floating_point_v<T>) {
      cells[i] = static_cast<T>(m);
    } else {
      cells[i] = integer_mean<T>(m);
    }
  }
}

// What a value becomes in `type` by GDAL's conversion, back as a double.
double through_type(GDALDataType type, double v) {
  unsigned char cell[16];
  double back = 0;
  GDALCopyWords64(&v, GDT_Float64, 8, cell, type, 0, 1);
  GDALCopyWords64(cell, type, 0, &back, GDT_Float64, 8, 1);
  return back;
}

}  // namespace

GDALDataType parse_output_type(const std::string& name) {
  const GDALDataType t = GDALGetDataTypeByName(name.c_str());
  if (t == GDT_Unknown || GDALDataTypeIsComplex(t) != 0) return GDT_Unknown;
  return t;
}

bool type_holds(GDALDataType type, double v) {
  if (std::isnan(v)) return GDALDataTypeIsFloating(type) != 0;
  return through_type(type, v) == v;
}

bool type_is_integer(GDALDataType type) {
  return GDALDataTypeIsInteger(type) != 0 && GDALDataTypeIsComplex(type) == 0;
}

void convert_means(const float* means, int64_t n, GDALDataType type, double nodata, void* out) {
  switch (type) {
    case GDT_Byte:
      return convert_to<uint8_t>(means, n, nodata, out);
    case GDT_UInt16:
      return convert_to<uint16_t>(means, n, nodata, out);
    case GDT_Int16:
      return convert_to<int16_t>(means, n, nodata, out);
    case GDT_UInt32:
      return convert_to<uint32_t>(means, n, nodata, out);
    case GDT_Int32:
      return convert_to<int32_t>(means, n, nodata, out);
    case GDT_UInt64:
      return convert_to<uint64_t>(means, n, nodata, out);
    case GDT_Int64:
      return convert_to<int64_t>(means, n, nodata, out);
    case GDT_Float32:
      return convert_to<float>(means, n, nodata, out);
    case GDT_Float64:
      return convert_to<double>(means, n, nodata, out);
    default: {
      // A type this build does not know by name: GDAL's own conversion.
      const int size = GDALGetDataTypeSizeBytes(type);
      unsigned char empty[16];
      GDALCopyWords64(&nodata, GDT_Float64, 8, empty, type, 0, 1);
      GDALCopyWords64(means, GDT_Float32, 4, out, type, size, n);
      auto* bytes = static_cast<unsigned char*>(out);
      for (int64_t i = 0; i < n; ++i)
        if (std::isnan(means[i])) std::memcpy(bytes + i * size, empty, static_cast<size_t>(size));
    }
  }
}

double stored_mean(float mean, GDALDataType type) {
  unsigned char cell[16];
  double back = 0;
  convert_means(&mean, 1, type, 0.0, cell);
  GDALCopyWords64(cell, type, 0, &back, GDT_Float64, 8, 1);
  return back;
}

bool set_band_nodata(GDALRasterBandH band, double v) {
  const GDALDataType t = GDALGetRasterDataType(band);
  if (t == GDT_Int64) return GDALSetRasterNoDataValueAsInt64(band, clamped<int64_t>(v)) == CE_None;
  if (t == GDT_UInt64) return GDALSetRasterNoDataValueAsUInt64(band, clamped<uint64_t>(v)) == CE_None;
  return GDALSetRasterNoDataValue(band, v) == CE_None;
}
