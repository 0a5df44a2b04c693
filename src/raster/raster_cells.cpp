#include "raster/raster_cells.h"

#include <cpl_error.h>
#include <cpl_string.h>
#include <gdal_version.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <new>
#include <optional>
#include <vector>

#include "raster/gdal_support.h"

namespace {

// Wide types are read as doubles through a scratch buffer of this many
// cells at most, so that reading a large band costs no second copy of it.
constexpr int64_t WIDE_CHUNK_CELLS = int64_t{1} << 20;

// Room for n values in a reading thread's buffer. The readers run on a
// stream's threads too, where nothing may be thrown: memory that cannot be
// had is a failed read, told in GDAL's error for the caller to word.
template <class T>
bool buffer_for(std::vector<T>& buffer, int64_t n) {
  try {
    buffer.resize(static_cast<size_t>(n));
    return true;
  } catch (const std::bad_alloc&) {
    CPLError(CE_Failure, CPLE_OutOfMemory, "not enough memory to read %lld cells", static_cast<long long>(n));
    return false;
  }
}

// The columns of the band that are read.
struct column_span {
  int64_t first = 0;
  int64_t count = 0;
};

bool read_as(GDALRasterBandH band, void* data, GDALDataType type, column_span span, int64_t first_row,
             int64_t rows) {
  const int size = GDALGetDataTypeSizeBytes(type);
  return GDALRasterIO(band, GF_Read, static_cast<int>(span.first), static_cast<int>(first_row),
                      static_cast<int>(span.count), static_cast<int>(rows), data,
                      static_cast<int>(span.count), static_cast<int>(rows), type, size,
                      static_cast<int>(span.count * size)) == CE_None;
}

// Whether GDAL's mask must be read: not when every cell is valid, nor when
// it only repeats the band's no-data value and another one replaces it.
bool mask_needed(const band_source& s) {
  const int flags = GDALGetMaskFlags(s.band);
  if ((flags & GMF_ALL_VALID) != 0) return false;
  if (s.nodata_override && flags == GMF_NODATA) return false;
  return true;
}

bool apply_mask(const band_source& s, float* cells, column_span span, int64_t first_row, int64_t rows) {
  if (!mask_needed(s)) return true;
  thread_local std::vector<unsigned char> mask;
  const int64_t n = rows * span.count;
  if (!buffer_for(mask, n)) return false;
  if (!read_as(GDALGetMaskBand(s.band), mask.data(), GDT_Byte, span, first_row, rows)) return false;
  for (int64_t i = 0; i < n; ++i)
    if (mask[static_cast<size_t>(i)] == 0) cells[i] = NAN;
  return true;
}

// Cells equal to the override, compared in the band's own type: float32
// holds every value of the narrow types exactly, and wide ones are compared
// as read, in double.
void apply_override(const band_source& s, float* cells, const double* wide, int wide_step, int64_t n) {
  if (!s.nodata_override) return;
  const double v = *s.nodata_override;
  for (int64_t i = 0; i < n; ++i) {
    const double x = wide != nullptr ? wide[i * wide_step] : static_cast<double>(cells[i]);
    if (x == v) cells[i] = NAN;
  }
}

// The loops over cells below run over pieces of this many, counting in 32
// bits and storing every cell whether it changes or not, so that they run
// on vectors.
constexpr int64_t PIECE_CELLS = 4096;

void make_infinity_missing(float* cells, int64_t n, read_counts* counts) {
  int64_t found = 0;
  for (int64_t at = 0; at < n; at += PIECE_CELLS) {
    const int64_t end = std::min(n, at + PIECE_CELLS);
    uint32_t piece = 0;
    for (int64_t i = at; i < end; ++i) {
      const bool minus_infinity = cells[i] == -INFINITY;
      piece += minus_infinity ? 1u : 0u;
      cells[i] = minus_infinity ? NAN : cells[i];
    }
    found += piece;
  }
  if (counts != nullptr) counts->negative_infinity += found;
}

// A float32 band whose mask is its no-data value alone, with none given in
// its place: the value GDAL's mask compares the cells to, when it is one
// cells can be compared to here (a float32 value, or NaN). GDAL's mask
// reads the band a second time to compare its cells; comparing the cells
// read once saves that, and the mask's own buffers.
std::optional<float> float_nodata_mask(const band_source& s) {
  if (s.type != GDT_Float32 || s.nodata_override || GDALGetMaskFlags(s.band) != GMF_NODATA)
    return std::nullopt;
  const std::optional<double> v = band_nodata(s.band);
  if (!v) return std::nullopt;
  if (std::isnan(*v)) return NAN;
  if (!std::isfinite(*v) || static_cast<double>(static_cast<float>(*v)) != *v) return std::nullopt;
  return static_cast<float>(*v);
}

// Makes the cells equal to `nodata` missing, as GDAL's mask does, and those
// of -infinity, counted in `minus_infinity`. A NaN no-data value marks the
// NaN cells, which are missing already. GDAL (3.6) also takes a cell within
// a few units in the last place of a finite no-data value for it (within
// 2^-21 of its magnitude); its mask alone says which those are. Returns
// false when a cell lies within 2^-16 of the value's magnitude without
// equalling it, well beyond that reach: then the caller must ask GDAL.
bool mark_nodata_cells(float* cells, int64_t n, float nodata, int64_t& minus_infinity) {
  const float reach = std::fabs(nodata) * 0x1p-16f;
  uint32_t near = 0;
  for (int64_t at = 0; at < n; at += PIECE_CELLS) {
    const int64_t end = std::min(n, at + PIECE_CELLS);
    uint32_t found = 0;
    for (int64_t i = at; i < end; ++i) {
      const float x = cells[i];
      const bool equal = x == nodata;
      const bool infinite = x == -INFINITY;
      // Within the reach, the difference of two floats is exact; beyond
      // it, a rounded (or infinite) one is beyond it too.
      const bool within = std::fabs(x - nodata) <= reach;
      near |= static_cast<uint32_t>(within & !equal);
      found += static_cast<uint32_t>(infinite);
      cells[i] = (equal | infinite) ? NAN : x;
    }
    minus_infinity += found;
  }
  return near == 0;
}

// A Byte band marked signed, which GDAL before 3.7 reads as unsigned: -1
// would become 255. Its bytes are read as they are and taken as int8.
bool marked_signed(const band_source& s) {
  if (s.type != GDT_Byte) return false;
  const char* pixel = GDALGetMetadataItem(s.band, "PIXELTYPE", "IMAGE_STRUCTURE");
  return pixel != nullptr && EQUAL(pixel, "SIGNEDBYTE");
}

// GDAL 3.6's mask of such a band takes no part in it: a negative no-data
// value lies beyond the unsigned bytes, so the mask calls every cell valid,
// and 255 would mark the cells of -1. The value is compared here with the
// signed cells instead, as GDAL's statistics compare it. A mask or alpha
// band of the dataset (or of the band) applies as it does to any band.
bool read_signed_bytes(const band_source& s, float* cells, column_span span, int64_t first_row,
                       int64_t rows) {
  thread_local std::vector<uint8_t> raw;
  const int64_t n = rows * span.count;
  if (!buffer_for(raw, n)) return false;
  if (!read_as(s.band, raw.data(), GDT_Byte, span, first_row, rows)) return false;
  for (int64_t i = 0; i < n; ++i)
    cells[i] = static_cast<float>(static_cast<int8_t>(raw[static_cast<size_t>(i)]));
  const bool own_mask = (GDALGetMaskFlags(s.band) & (GMF_NODATA | GMF_ALL_VALID)) == 0;
  std::optional<double> nodata = s.nodata_override;
  if (!nodata && !own_mask) nodata = band_nodata(s.band);
  if (nodata)
    for (int64_t i = 0; i < n; ++i)
      if (static_cast<double>(cells[i]) == *nodata) cells[i] = NAN;
  return !own_mask || apply_mask(s, cells, span, first_row, rows);
}

bool read_narrow(const band_source& s, float* cells, column_span span, int64_t first_row, int64_t rows,
                 read_counts* counts) {
  if (marked_signed(s)) return read_signed_bytes(s, cells, span, first_row, rows);
  if (!read_as(s.band, cells, GDT_Float32, span, first_row, rows)) return false;
  const int64_t n = rows * span.count;
  if (const std::optional<float> nodata = float_nodata_mask(s)) {
    int64_t minus_infinity = 0;
    if (mark_nodata_cells(cells, n, *nodata, minus_infinity)) {
      if (counts != nullptr) counts->negative_infinity += minus_infinity;
      return true;
    }
    // Read again, for GDAL's mask to decide.
    if (!read_as(s.band, cells, GDT_Float32, span, first_row, rows)) return false;
  }
  apply_override(s, cells, nullptr, 1, n);
  if (!apply_mask(s, cells, span, first_row, rows)) return false;
  make_infinity_missing(cells, n, counts);
  return true;
}

// Integers of more than 16 bits, Float64 and complex values: read as
// doubles (pairs for complex), converted to float32 by GDAL's own rule, and
// every valid cell that changed on the way counted.
bool read_wide(const band_source& s, float* cells, column_span span, int64_t first_row, int64_t rows,
               read_counts* counts) {
  const int64_t columns = span.count;
  const bool complex = GDALDataTypeIsComplex(s.type) != 0;
  const int step = complex ? 2 : 1;
  const int64_t chunk_rows = std::max<int64_t>(1, WIDE_CHUNK_CELLS / std::max<int64_t>(columns, 1));
  thread_local std::vector<double> wide;
  for (int64_t done = 0; done < rows; done += chunk_rows) {
    const int64_t r = std::min(chunk_rows, rows - done);
    const int64_t n = r * columns;
    float* out = cells + done * columns;
    if (!buffer_for(wide, n * step)) return false;
    if (!read_as(s.band, wide.data(), complex ? GDT_CFloat64 : GDT_Float64, span, first_row + done, r))
      return false;
    GDALCopyWords64(wide.data(), GDT_Float64, 8 * step, out, GDT_Float32, 4, n);
    apply_override(s, out, wide.data(), step, n);
    if (!apply_mask(s, out, span, first_row + done, r)) return false;
    make_infinity_missing(out, n, counts);
    if (counts == nullptr) continue;
    for (int64_t i = 0; i < n; ++i) {
      if (std::isnan(out[i])) continue;
      const bool imaginary = complex && wide[static_cast<size_t>(i * 2 + 1)] != 0.0;
      if (static_cast<double>(out[i]) != wide[static_cast<size_t>(i * step)] || imaginary) ++counts->changed;
    }
  }
  return true;
}

}  // namespace

bool is_signed_byte(GDALRasterBandH band) {
#if GDAL_VERSION_NUM >= GDAL_COMPUTE_VERSION(3, 7, 0)
  if (GDALGetRasterDataType(band) == GDT_Int8) return true;
#endif
  return marked_signed(band_source{band, GDALGetRasterDataType(band), std::nullopt, false});
}

int mask_flags_as_read(GDALRasterBandH band) {
  const int flags = GDALGetMaskFlags(band);
  if (is_signed_byte(band) && band_nodata(band) && (flags & GMF_ALL_VALID) != 0) return GMF_NODATA;
  return flags;
}

std::string change_reason(GDALDataType type) {
  if (GDALDataTypeIsComplex(type) != 0) return "their imaginary part is dropped, or their real part rounded";
  if (GDALDataTypeIsFloating(type) != 0)
    return "float32 cannot hold every " + std::string(GDALGetDataTypeName(type)) +
           " value exactly: those it cannot were rounded to the nearest float32";
  return "float32 holds whole numbers exactly only up to 2^24: those beyond were rounded";
}

bool type_may_change(GDALDataType type) {
  return GDALDataTypeIsComplex(type) != 0 || (GDALGetDataTypeSizeBits(type) > 16 && type != GDT_Float32);
}

bool read_band_rows(const band_source& source, float* cells, int64_t first_row, int64_t rows,
                    read_counts* counts, int64_t first_column, int64_t columns) {
  if (rows == 0) return true;
  const column_span span{first_column,
                         columns < 0 ? GDALGetRasterBandXSize(source.band) - first_column : columns};
  return type_may_change(source.type) ? read_wide(source, cells, span, first_row, rows, counts)
                                      : read_narrow(source, cells, span, first_row, rows, counts);
}

float lowest_valid(const float* cells, int64_t n, float lowest) {
  for (int64_t i = 0; i < n; ++i)
    if (cells[i] < lowest) lowest = cells[i];  // NaN never compares less
  return lowest;
}

nodata_choice choose_grid_nodata(std::optional<double> preferred, const char* preferred_name, float lowest) {
  // A grid counts a value in its statistics only when it is more than 1
  // above the no-data value, computed as the statistics compute it.
  const auto clears = [&](float nodata) {
    return static_cast<double>(lowest) > static_cast<double>(nodata) + 1.0;
  };
  if (preferred && std::fabs(*preferred) <= FLT_MAX &&
      static_cast<double>(static_cast<float>(*preferred)) == *preferred &&
      clears(static_cast<float>(*preferred)))
    return {static_cast<float>(*preferred), preferred_name};
  const std::string instead =
      preferred ? std::string(", as ") + preferred_name + " is not below every valid cell" : std::string();
  if (clears(CONVENTIONAL_NODATA)) return {CONVENTIONAL_NODATA, "the conventional -9999" + instead};
  if (clears(-FLT_MAX))
    return {-FLT_MAX, "the lowest float32 value, as valid cells reach down to -9998" + instead};
  return {-INFINITY, "-infinity, as valid cells reach down to the lowest float32 value" + instead};
}

std::optional<double> band_nodata(GDALRasterBandH band) {
  int has = FALSE;
  double v = 0;
  const GDALDataType t = GDALGetRasterDataType(band);
  if (t == GDT_Int64) {
    v = static_cast<double>(GDALGetRasterNoDataValueAsInt64(band, &has));
  } else if (t == GDT_UInt64) {
    v = static_cast<double>(GDALGetRasterNoDataValueAsUInt64(band, &has));
  } else {
    v = GDALGetRasterNoDataValue(band, &has);
  }
  if (has == FALSE) return std::nullopt;
  return v;
}

void copy_georeferencing(GDALDatasetH from, GDALDatasetH to) {
  double transform[6];
  if (GDALGetGeoTransform(from, transform) == CE_None) GDALSetGeoTransform(to, transform);
  const char* wkt = GDALGetProjectionRef(from);
  if (wkt != nullptr && *wkt != '\0') GDALSetProjection(to, wkt);
}
