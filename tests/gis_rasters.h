// Rasters of any GDAL type made for gridtool filter's tests, read back as
// GDAL reports them, and the definition computed on the cells GDAL calls
// valid: the ground the GIS tests compare each output against.
#pragma once

#include <cpl_conv.h>
#include <cpl_string.h>
#include <gdal.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "compute/definition/focal_mean.h"
#include "gridtool_fixture.h"

// A raster to make, with values of any type (doubles hold them all here).
struct typed_raster {
  const char* driver = "GTiff";
  int columns = 0;
  int rows = 0;
  GDALDataType type = GDT_Float32;
  std::vector<std::vector<double>> bands;
  std::vector<std::vector<double>> imaginary;  // complex types only
  std::optional<double> nodata;
  std::vector<uint8_t> mask;  // a mask band shared by all bands, 0 = missing; empty: none
  std::vector<double> transform;
  double scale = 1.0, offset = 0.0;
  std::string unit, description;
  std::vector<std::string> metadata;  // of the dataset, NAME=VALUE
  std::vector<std::string> options;
  std::vector<GDALColorInterp> colours;  // per band; empty: as the driver chooses
};

inline bool make_raster(const std::string& path, const typed_raster& s) {
  const int n = static_cast<int>(s.bands.size());
  GDALDatasetH mem = GDALCreate(GDALGetDriverByName("MEM"), "", s.columns, s.rows, n, s.type, nullptr);
  if (mem == nullptr) return false;
  bool ok = true;
  for (int b = 0; ok && b < n; ++b) {
    GDALRasterBandH band = GDALGetRasterBand(mem, b + 1);
    std::vector<double> values;
    const bool complex = GDALDataTypeIsComplex(s.type) != 0;
    for (size_t i = 0; i < s.bands[b].size(); ++i) {
      values.push_back(s.bands[b][i]);
      if (complex) values.push_back(s.imaginary.empty() ? 0.0 : s.imaginary[b][i]);
    }
    ok = GDALRasterIO(band, GF_Write, 0, 0, s.columns, s.rows, values.data(), s.columns, s.rows,
                      complex ? GDT_CFloat64 : GDT_Float64, 0, 0) == CE_None;
    if (s.nodata) GDALSetRasterNoDataValue(band, *s.nodata);
    if (s.scale != 1.0) GDALSetRasterScale(band, s.scale);
    if (s.offset != 0.0) GDALSetRasterOffset(band, s.offset);
    if (!s.unit.empty()) GDALSetRasterUnitType(band, s.unit.c_str());
    if (!s.description.empty()) GDALSetDescription(band, (s.description + std::to_string(b + 1)).c_str());
    if (!s.colours.empty()) GDALSetRasterColorInterpretation(band, s.colours[static_cast<size_t>(b)]);
  }
  if (ok && !s.mask.empty()) {
    ok = GDALCreateDatasetMaskBand(mem, GMF_PER_DATASET) == CE_None;
    GDALRasterBandH mask = GDALGetMaskBand(GDALGetRasterBand(mem, 1));
    ok = ok && GDALRasterIO(mask, GF_Write, 0, 0, s.columns, s.rows, const_cast<uint8_t*>(s.mask.data()),
                            s.columns, s.rows, GDT_Byte, 0, 0) == CE_None;
  }
  if (ok && !s.transform.empty()) GDALSetGeoTransform(mem, const_cast<double*>(s.transform.data()));
  for (const std::string& m : s.metadata) {
    const size_t eq = m.find('=');
    GDALSetMetadataItem(mem, m.substr(0, eq).c_str(), m.substr(eq + 1).c_str(), nullptr);
  }
  const bool written = ok && copy_to_file(mem, s.driver, path, s.options);
  GDALClose(mem);
  return written;
}

// A band as GDAL reports it: values as float32 (as doubles, for any output
// type) and which cells are missing (GDAL's mask, or NaN).
struct band_cells {
  std::vector<double> values;
  std::vector<bool> missing;
  std::vector<bool> masked;  // by GDAL's mask alone
};

inline band_cells read_band(GDALDatasetH ds, int band_number, GDALDataType as) {
  GDALRasterBandH band = GDALGetRasterBand(ds, band_number);
  const int w = GDALGetRasterXSize(ds), h = GDALGetRasterYSize(ds);
  const size_t n = static_cast<size_t>(w) * static_cast<size_t>(h);
  band_cells c;
  std::vector<float> narrow(n);
  c.values.resize(n);
  if (as == GDT_Float32) {
    EXPECT_EQ(GDALRasterIO(band, GF_Read, 0, 0, w, h, narrow.data(), w, h, GDT_Float32, 0, 0), CE_None);
    for (size_t i = 0; i < n; ++i) c.values[i] = narrow[i];
  } else {
    EXPECT_EQ(GDALRasterIO(band, GF_Read, 0, 0, w, h, c.values.data(), w, h, GDT_Float64, 0, 0), CE_None);
  }
  std::vector<uint8_t> mask(n);
  EXPECT_EQ(GDALRasterIO(GDALGetMaskBand(band), GF_Read, 0, 0, w, h, mask.data(), w, h, GDT_Byte, 0, 0),
            CE_None);
  for (size_t i = 0; i < n; ++i) {
    c.missing.push_back(mask[i] == 0 || std::isnan(c.values[i]));
    c.masked.push_back(mask[i] == 0);
  }
  return c;
}

// The definition on GDAL's valid cells, as float32 means; NaN where the
// cell is missing.
inline std::vector<float> expected_means(const band_cells& in, int rows, int columns, int64_t half_width) {
  std::vector<float> cells(in.values.size());
  for (size_t i = 0; i < cells.size(); ++i) cells[i] = in.missing[i] ? NAN : static_cast<float>(in.values[i]);
  const row_band band{cells.data(), 0, rows, columns, rows};
  std::vector<float> means(cells.size(), NAN);
  for (int r = 0; r < rows; ++r)
    for (int c = 0; c < columns; ++c) {
      const size_t i = static_cast<size_t>(r) * columns + c;
      if (!in.missing[i]) means[i] = focal_mean_cell(band, r, c, -INFINITY, half_width);
    }
  return means;
}

// A float32 mean as an output type stores it: as it is in a float type;
// else the nearest whole number, halves away from zero, within the type's
// range.
inline double stored_as(float mean, GDALDataType type) {
  if (GDALDataTypeIsFloating(type) != 0) return type == GDT_Float32 ? mean : static_cast<double>(mean);
  struct range {
    GDALDataType type;
    double low, high;
  } ranges[] = {{GDT_Byte, 0, 255},
                {GDT_UInt16, 0, 65535},
                {GDT_Int16, -32768, 32767},
                {GDT_UInt32, 0, 4294967295.0},
                {GDT_Int32, -2147483648.0, 2147483647.0},
                {GDT_UInt64, 0, 18446744073709551615.0},
                {GDT_Int64, -9223372036854775808.0, 9223372036854775807.0}};
  const double whole =
      mean < 0 ? -std::floor(-static_cast<double>(mean) + 0.5) : std::floor(static_cast<double>(mean) + 0.5);
  for (const range& r : ranges)
    if (r.type == type) return std::clamp(whole, r.low, r.high);
  ADD_FAILURE() << "no range for " << GDALGetDataTypeName(type);
  return 0;
}

// The output band against the definition on the source's valid cells:
// the same cells missing (through the output's mask, or NaN), and every
// valid one holding the mean as `type` stores it.
inline void expect_filtered(const band_cells& source, const band_cells& result, int rows, int columns,
                            int64_t half_width, GDALDataType type) {
  const std::vector<float> means = expected_means(source, rows, columns, half_width);
  int64_t wrong = 0, wrongly_missing = 0;
  for (size_t i = 0; i < means.size(); ++i) {
    if (source.missing[i] != result.missing[i]) {
      ++wrongly_missing;
    } else if (!source.missing[i] && stored_as(means[i], type) != result.values[i]) {
      ++wrong;
    }
  }
  EXPECT_EQ(wrongly_missing, 0);
  EXPECT_EQ(wrong, 0);
}

// The statistics stored with each band against those GDAL computes from the
// cells as written: minimum, maximum and the valid share as GDAL writes
// them, mean and standard deviation to within rounding.
inline void expect_gdal_statistics(const std::string& path) {
  struct stored {
    const char* min;
    const char* max;
    const char* mean;
    const char* std_dev;
    const char* valid;
  };
  std::vector<std::vector<std::string>> kept;
  GDALDatasetH ds = GDALOpen(path.c_str(), GA_ReadOnly);
  ASSERT_NE(ds, nullptr);
  const char* names[] = {"STATISTICS_MINIMUM", "STATISTICS_MAXIMUM", "STATISTICS_MEAN", "STATISTICS_STDDEV",
                         "STATISTICS_VALID_PERCENT"};
  for (int b = 1; b <= GDALGetRasterCount(ds); ++b) {
    std::vector<std::string> items;
    for (const char* name : names) {
      const char* v = GDALGetMetadataItem(GDALGetRasterBand(ds, b), name, nullptr);
      items.push_back(v == nullptr ? "(none)" : v);
    }
    kept.push_back(items);
  }
  GDALClose(ds);
  // Computed afresh, with nothing stored beside the file read or written.
  CPLSetThreadLocalConfigOption("GDAL_PAM_ENABLED", "NO");
  ds = GDALOpen(path.c_str(), GA_ReadOnly);
  ASSERT_NE(ds, nullptr);
  for (int b = 1; b <= GDALGetRasterCount(ds); ++b) {
    SCOPED_TRACE("band " + std::to_string(b));
    GDALRasterBandH band = GDALGetRasterBand(ds, b);
    double min = 0, max = 0, mean = 0, std_dev = 0;
    CPLPushErrorHandler(CPLQuietErrorHandler);
    const CPLErr e = GDALComputeRasterStatistics(band, FALSE, &min, &max, &mean, &std_dev, nullptr, nullptr);
    CPLPopErrorHandler();
    const std::vector<std::string>& s = kept[static_cast<size_t>(b - 1)];
    const char* valid = GDALGetMetadataItem(band, "STATISTICS_VALID_PERCENT", nullptr);
    ASSERT_NE(valid, nullptr);
    EXPECT_EQ(s[4], valid);
    if (e != CE_None) {  // no valid cell: GDAL stores the share alone
      EXPECT_EQ(s[0], "(none)");
      EXPECT_EQ(s[2], "(none)");
      continue;
    }
    EXPECT_EQ(s[0], CPLSPrintf("%.14g", min));
    EXPECT_EQ(s[1], CPLSPrintf("%.14g", max));
    EXPECT_NEAR(CPLAtof(s[2].c_str()), mean, 1e-12 * std::max(1.0, std::fabs(mean)));
    EXPECT_NEAR(CPLAtof(s[3].c_str()), std_dev, 1e-9 * std::max(1.0, std::fabs(mean)));
  }
  GDALClose(ds);
  CPLSetThreadLocalConfigOption("GDAL_PAM_ENABLED", nullptr);
}

// Values of a pattern with no symmetry the filter could hide, mapped into
// [low, high] as whole numbers when `whole`.
inline std::vector<double> pattern(int n, double low, double high, bool whole, uint32_t seed = 1) {
  std::vector<double> v;
  uint32_t x = seed * 2654435761u + 12345u;
  for (int i = 0; i < n; ++i) {
    x = x * 1664525u + 1013904223u;
    const double t = static_cast<double>(x >> 8) / 16777216.0;
    const double value = low + t * (high - low);
    v.push_back(whole ? std::floor(value) : static_cast<double>(static_cast<float>(value)));
  }
  return v;
}

// Every seventh cell, the first and a cell of the second row set to `v`.
inline std::vector<double> with(std::vector<double> cells, double v, int columns) {
  for (size_t i = 0; i < cells.size(); i += 7) cells[i] = v;
  cells[1] = v;
  cells[static_cast<size_t>(columns) + 3] = v;
  return cells;
}

inline std::optional<double> nodata_of(GDALRasterBandH band) {
  int has = FALSE;
  const double v = GDALGetRasterNoDataValue(band, &has);
  return has != FALSE ? std::optional<double>(v) : std::nullopt;
}

inline bool same_nodata(std::optional<double> a, std::optional<double> b) {
  if (a.has_value() != b.has_value()) return false;
  if (!a) return true;
  return (std::isnan(*a) && std::isnan(*b)) || *a == *b;
}
