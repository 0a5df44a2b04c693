#include "raster/output_check.h"

#include <cpl_conv.h>
#include <cpl_error.h>
#include <cpl_string.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "raster/raster_metadata.h"

namespace {

// An option and the values it is known to be exact with; none listed: any
// value (a size, a level, a number of threads), `sample` being the one
// checked. `with` is what the option needs to take effect at all (a level,
// its compression).
struct allowed_option {
  const char* name;
  std::vector<const char*> values;
  const char* sample = "";
  const char* with = "";
};

struct allowed_driver {
  const char* name;
  std::vector<allowed_option> options;
};

// Each entry is checked by writing every type through it and reading it
// back (tests/gridtool_output_check_test.cpp), not taken on trust. GeoTIFF
// compresses without loss with these methods and predictors, and stores
// its cells alike in any tile or strip layout. The others keep every type they take, with no
// options (netCDF's history is gridtool's own addition, and says nothing
// about cells).
const std::vector<allowed_driver>& allow_list() {
  static const std::vector<allowed_driver> list = {
      {"GTiff",
       {{"COMPRESS", {"NONE", "LZW", "DEFLATE", "ZSTD", "PACKBITS", "LZMA"}},
        {"PREDICTOR", {"1", "2", "3"}, "", "COMPRESS=DEFLATE"},
        {"TILED", {}, "YES"},
        {"BLOCKXSIZE", {}, "32", "TILED=YES"},
        {"BLOCKYSIZE", {}, "16", "TILED=YES"},
        {"BIGTIFF", {}, "YES"},
        {"INTERLEAVE", {"BAND", "PIXEL"}},
        {"ZLEVEL", {}, "9", "COMPRESS=DEFLATE"},
        {"ZSTD_LEVEL", {}, "15", "COMPRESS=ZSTD"},
        {"LZMA_PRESET", {}, "9", "COMPRESS=LZMA"},
        {"NUM_THREADS", {}, "2", "COMPRESS=DEFLATE"}}},
      {"HFA", {}},
      {"ENVI", {}},
      {"netCDF", {{"WRITE_GDAL_HISTORY", {"NO"}}}},
  };
  return list;
}

const allowed_driver* listed_driver(GDALDriverH driver) {
  const char* name = GDALGetDriverShortName(driver);
  for (const allowed_driver& d : allow_list())
    if (EQUAL(d.name, name)) return &d;
  return nullptr;
}

bool option_allowed(const allowed_driver& d, const std::string& option) {
  const size_t eq = option.find('=');
  if (eq == std::string::npos) return false;
  const std::string name = option.substr(0, eq), value = option.substr(eq + 1);
  for (const allowed_option& o : d.options) {
    if (!EQUAL(o.name, name.c_str())) continue;
    if (o.values.empty()) return true;
    for (const char* v : o.values)
      if (EQUAL(v, value.c_str())) return true;
    return false;
  }
  return false;
}

// Two cells of `type` (bytes at a and b) are the same: bit for bit, or both
// NaN.
bool same_cell(const unsigned char* a, const unsigned char* b, GDALDataType type, int size) {
  if (std::memcmp(a, b, static_cast<size_t>(size)) == 0) return true;
  if (type == GDT_Float32) {
    float x, y;
    std::memcpy(&x, a, sizeof x);
    std::memcpy(&y, b, sizeof y);
    return std::isnan(x) && std::isnan(y);
  }
  if (type == GDT_Float64) {
    double x, y;
    std::memcpy(&x, a, sizeof x);
    std::memcpy(&y, b, sizeof y);
    return std::isnan(x) && std::isnan(y);
  }
  return false;
}

bool is_nan(const unsigned char* p, GDALDataType type) {
  if (type == GDT_Float32) {
    float x;
    std::memcpy(&x, p, sizeof x);
    return std::isnan(x);
  }
  if (type == GDT_Float64) {
    double x;
    std::memcpy(&x, p, sizeof x);
    return std::isnan(x);
  }
  return false;
}

double cell_value(const unsigned char* p, GDALDataType type) {
  double v = 0;
  GDALCopyWords64(p, type, 0, &v, GDT_Float64, 0, 1);
  return v;
}

bool read_rows(GDALRasterBandH band, int row, int rows, int columns, GDALDataType type, void* to,
               std::string& error) {
  CPLErrorReset();
  if (GDALRasterIO(band, GF_Read, 0, row, columns, rows, to, columns, rows, type, 0, 0) == CE_None)
    return true;
  error = gdal_error_text();
  return false;
}

}  // namespace

std::vector<exact_choice> exact_choices() {
  std::vector<exact_choice> choices;
  for (const allowed_driver& d : allow_list()) {
    choices.push_back({d.name, {}});
    for (const allowed_option& o : d.options) {
      std::vector<const char*> values = o.values;
      if (values.empty()) values.push_back(o.sample);
      for (const char* v : values) {
        exact_choice c{d.name, {std::string(o.name) + "=" + v}};
        if (*o.with != '\0') c.options.push_back(o.with);
        choices.push_back(c);
      }
    }
  }
  return choices;
}

bool exact_by_design(GDALDriverH driver, const std::vector<std::string>& options) {
  return unlisted_choice(driver, options).empty();
}

std::string unlisted_choice(GDALDriverH driver, const std::vector<std::string>& options) {
  const allowed_driver* d = listed_driver(driver);
  if (d == nullptr) return GDALGetDriverShortName(driver);
  for (const std::string& o : options)
    if (!option_allowed(*d, o)) return o;
  return "";
}

cell_comparison compare_cells(GDALDatasetH computed, GDALDatasetH stored, GDALDataType type) {
  cell_comparison c;
  const int columns = GDALGetRasterXSize(computed), rows = GDALGetRasterYSize(computed);
  const int bands = GDALGetRasterCount(computed);
  if (GDALGetRasterXSize(stored) != columns || GDALGetRasterYSize(stored) != rows ||
      GDALGetRasterCount(stored) != bands) {
    c.differing = static_cast<int64_t>(columns) * rows * bands;
    c.error = "it holds " + std::to_string(GDALGetRasterCount(stored)) + " band(s) of " +
              std::to_string(GDALGetRasterXSize(stored)) + " x " +
              std::to_string(GDALGetRasterYSize(stored)) + " cells where " + std::to_string(bands) +
              " band(s) of " + std::to_string(columns) + " x " + std::to_string(rows) + " were written";
    return c;
  }
  const int size = GDALGetDataTypeSizeBytes(type);
  // About 16 MB of each raster's values at a time, whatever the width.
  constexpr int64_t BUFFER_BYTES = 16 << 20;
  const int step = static_cast<int>(std::clamp<int64_t>(
      BUFFER_BYTES / std::max<int64_t>(1, static_cast<int64_t>(columns) * size), 1, rows));
  const size_t cells = static_cast<size_t>(columns) * static_cast<size_t>(step);
  std::vector<unsigned char> a(cells * static_cast<size_t>(size)), b(a.size());
  std::vector<unsigned char> mask_a(cells), mask_b(cells);
  // A raster whose rows run south to north (a positive row step, or no
  // geotransform at all) is written north-up by some drivers (the ASCII
  // grid), its rows in reverse order: the same cells in the same places.
  double ta[6], tb[6];
  GDALGetGeoTransform(computed, ta);
  GDALGetGeoTransform(stored, tb);
  const bool flipped = ta[5] > 0 && tb[5] < 0;
  for (int band = 1; band <= bands; ++band) {
    GDALRasterBandH ba = GDALGetRasterBand(computed, band), bb = GDALGetRasterBand(stored, band);
    for (int row = 0; row < rows; row += step) {
      const int n = std::min(step, rows - row);
      if (!read_rows(ba, row, n, columns, type, a.data(), c.error) ||
          !read_rows(bb, flipped ? rows - row - n : row, n, columns, type, b.data(), c.error) ||
          !read_rows(GDALGetMaskBand(ba), row, n, columns, GDT_Byte, mask_a.data(), c.error) ||
          !read_rows(GDALGetMaskBand(bb), flipped ? rows - row - n : row, n, columns, GDT_Byte, mask_b.data(),
                     c.error)) {
        c.read_failed = true;
        return c;
      }
      const size_t count = static_cast<size_t>(n) * static_cast<size_t>(columns);
      const size_t width = static_cast<size_t>(columns);
      for (size_t i = 0; i < count; ++i) {
        // The stored cell in the same place: in the mirrored row when flipped.
        const size_t j = flipped ? (static_cast<size_t>(n) - 1 - i / width) * width + i % width : i;
        const unsigned char* pa = a.data() + i * static_cast<size_t>(size);
        const unsigned char* pb = b.data() + j * static_cast<size_t>(size);
        // A NaN cell is missing whatever the mask says, as gridtool reads it.
        const bool missing_a = mask_a[i] == 0 || is_nan(pa, type),
                   missing_b = mask_b[j] == 0 || is_nan(pb, type);
        if (missing_a == missing_b && (missing_a || same_cell(pa, pb, type, size))) continue;
        if (c.differing++ == 0) {
          c.band = band;
          c.row = row + static_cast<int64_t>(i / static_cast<size_t>(columns));
          c.column = static_cast<int64_t>(i % static_cast<size_t>(columns));
          c.computed = cell_value(pa, type);
          c.stored = cell_value(pb, type);
          c.computed_missing = missing_a;
          c.stored_missing = missing_b;
        }
      }
    }
  }
  return c;
}

std::vector<std::string> subdataset_names(const std::string& path) {
  std::vector<std::string> names;
  CPLPushErrorHandler(CPLQuietErrorHandler);
  GDALDatasetH ds = GDALOpenEx(path.c_str(), GDAL_OF_RASTER | GDAL_OF_READONLY, nullptr, nullptr, nullptr);
  if (ds != nullptr) {
    for (const subdataset& s : raster_subdatasets(ds)) names.push_back(s.name);
    GDALClose(ds);
  }
  CPLPopErrorHandler();
  CPLErrorReset();
  return names;
}

dataset_ptr open_written(const std::string& path, const std::vector<std::string>& before,
                         const std::string& before_path, std::string& why) {
  std::vector<std::string> known;
  for (std::string name : before) {
    for (size_t at = name.find(before_path); !before_path.empty() && at != std::string::npos;
         at = name.find(before_path, at + path.size()))
      name.replace(at, before_path.size(), path);
    known.push_back(name);
  }
  std::string added;
  for (const std::string& name : subdataset_names(path))
    if (std::find(known.begin(), known.end(), name) == known.end()) added = name;
  dataset_ptr ds = open_raster(added.empty() ? path.c_str() : added.c_str());
  if (!ds) why = gdal_error_text();
  return ds;
}

bool appends_to_existing(const std::vector<std::string>& options) {
  return option_is_true(options, "APPEND_SUBDATASET");
}
