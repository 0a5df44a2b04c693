#include "raster/gdal_support.h"

#include <cpl_conv.h>
#include <cpl_error.h>
#include <cpl_string.h>
#include <gdal_version.h>
#ifdef __GLIBC__
#include <malloc.h>
#endif

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <utility>
#include <vector>

#include "raster/write_reason.h"

namespace {

// Whether gdal_start registered the drivers (and gdal_stop still has to
// release them).
bool gdal_started = false;

// Names GDAL is given that the user never chose, each with the one to show
// instead.
std::vector<std::pair<std::string, std::string>> shown_names;

std::string with_shown_name(std::string text) {
  for (const auto& [hidden, shown] : shown_names)
    for (size_t at = text.find(hidden); at != std::string::npos; at = text.find(hidden, at + shown.size()))
      text.replace(at, hidden.size(), shown);
  return text;
}

void CPL_STDCALL gdal_message(CPLErr level, CPLErrorNum number, const char* text) {
  const int error = errno;  // as the failing call left it
  if (level == CE_Warning)
    std::fprintf(stderr, "gridtool: warning from GDAL: %s\n", with_shown_name(text).c_str());
  // A driver that reports a failed write in its own words ("Write error at
  // scanline 524") gets the system's reason added to the error kept for
  // gdal_error_text, which is the text this handler was given.
  if (level == CE_Failure) {
    const std::string told = text;
    const std::string with_reason = with_write_reason(told, error, false);
    if (with_reason != told) CPLErrorSetState(level, number, with_reason.c_str());
  }
  errno = error;
}

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

bool has_capability(GDALDriverH driver, const char* capability) {
  const char* v = GDALGetMetadataItem(driver, capability, nullptr);
  return v != nullptr && EQUAL(v, "YES");
}

bool lists_extension(GDALDriverH driver, const std::string& ext) {
  const char* list = GDALGetMetadataItem(driver, GDAL_DMD_EXTENSIONS, nullptr);
  if (list == nullptr) return false;
  std::istringstream words(list);
  std::string word;
  while (words >> word)
    if (lower(word) == ext) return true;
  return false;
}

// NAME=VALUE strings as the null-terminated list GDAL takes.
struct option_list {
  char** list = nullptr;
  explicit option_list(const std::vector<std::string>& options) {
    for (const auto& o : options) list = CSLAddString(list, o.c_str());
  }
  ~option_list() { CSLDestroy(list); }
};

// GDAL's block cache allocates each block on its own (a tile of 256 x 256
// float32 cells is 256 KB) and frees it when the block leaves the cache.
// glibc by default maps blocks of that size afresh, or gives the memory of
// freed ones back to the system soon after, so a raster streaming through
// the cache keeps touching new pages, each one a page fault: a quarter of
// gridtool filter's on a 20000 x 20000 raster. With fixed thresholds,
// allocations below 32 MB come from the heap, and up to 64 MB of freed
// memory stays there for the next blocks; memory stays bounded by what the
// cache may hold.
void keep_freed_blocks() {
#ifdef __GLIBC__
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  mallopt(M_TRIM_THRESHOLD, 64 << 20);
#endif
}

}  // namespace

void gdal_start() {
  keep_freed_blocks();
  CPLSetErrorHandler(gdal_message);
  GDALAllRegister();
  gdal_started = true;
}

void gdal_stop() {
  if (!gdal_started) return;
  GDALDestroyDriverManager();
  gdal_started = false;
}

std::string raster_driver_of(const std::string& path) {
  // Only what is on the local disk: GDAL also takes URLs and connection
  // strings, which some drivers claim by their form alone, and would go to
  // the network to look at them.
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) return {};
  // Someone else (a test, say) may have registered the drivers already.
  if (!gdal_started && GDALGetDriverCount() == 0) gdal_start();
  // Drivers that try to open the file to identify it may complain about it;
  // that is not this command's business.
  CPLPushErrorHandler(CPLQuietErrorHandler);
  GDALDriverH driver = GDALIdentifyDriverEx(path.c_str(), GDAL_OF_RASTER, nullptr, nullptr);
  CPLPopErrorHandler();
  CPLErrorReset();
  return driver != nullptr ? GDALGetDriverShortName(driver) : "";
}

std::string gdal_error_text() {
  const char* text = CPLGetLastErrorMsg();
  if (text == nullptr || *text == '\0') return "GDAL gave no reason";
  return with_shown_name(text);
}

void gdal_show_name_as(const std::string& hidden, const std::string& shown) {
  shown_names.emplace_back(hidden, shown);
}

dataset_ptr open_raster(const char* path) {
  CPLErrorReset();
  return dataset_ptr(
      GDALOpenEx(path, GDAL_OF_RASTER | GDAL_OF_READONLY | GDAL_OF_VERBOSE_ERROR, nullptr, nullptr, nullptr));
}

dataset_ptr open_band(const std::string& path, int band, GDALRasterBandH& found, std::string& why) {
  dataset_ptr ds = open_raster(path.c_str());
  if (!ds) {
    why = "cannot read " + path + " as a raster: " + gdal_error_text();
    return {};
  }
  const int bands = GDALGetRasterCount(ds.get());
  if (band < 1 || band > bands) {
    why = path + " has " + std::to_string(bands) + " band(s), so there is no band " + std::to_string(band);
    return {};
  }
  found = GDALGetRasterBand(ds.get(), band);
  return ds;
}

bool close_written(dataset_ptr& ds) {
  const std::string path = ds ? GDALGetDescription(ds.get()) : "";
  CPLErrorReset();
  errno = 0;
  ds.reset();
  const bool ok = CPLGetLastErrorType() != CE_Failure && CPLGetLastErrorType() != CE_Fatal;
  if (!ok) add_write_reason(path, errno);
  return ok;
}

namespace {

// The path's extension in lower case, empty when it has none.
std::string extension_of(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  const size_t dot = path.find_last_of('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash) || dot + 1 == path.size())
    return "";
  return lower(path.substr(dot + 1));
}

}  // namespace

GDALDriverH driver_for_extension(const std::string& path) {
  const std::string ext = extension_of(path);
  if (ext.empty()) return nullptr;
  // In registration order: GDAL registers the common driver for a format
  // first (GTiff before COG for .tif).
  for (int i = 0; i < GDALGetDriverCount(); ++i) {
    GDALDriverH d = GDALGetDriver(i);
    if (driver_writes(d) && lists_extension(d, ext)) return d;
  }
  return nullptr;
}

bool driver_lists_extension(GDALDriverH driver, const std::string& path) {
  const std::string ext = extension_of(path);
  return !ext.empty() && lists_extension(driver, ext);
}

GDALDriverH output_driver(const std::string& path, const std::string& format, std::string& why) {
  if (!format.empty()) {
    GDALDriverH d = GDALGetDriverByName(format.c_str());
    if (d == nullptr || !driver_writes(d)) {
      why = "GDAL has no driver named " + format + " that writes rasters";
      return nullptr;
    }
    return d;
  }
  const std::string ext = extension_of(path);
  if (ext.empty()) {
    why = "the output name has no extension to choose a format by (give --format)";
    return nullptr;
  }
  GDALDriverH d = driver_for_extension(path);
  if (d == nullptr) why = "no GDAL driver writes rasters with the extension ." + ext + " (give --format)";
  return d;
}

std::string option_value(const std::vector<std::string>& options, const char* name) {
  const size_t n = std::strlen(name);
  for (const std::string& o : options)
    if (o.size() > n && o[n] == '=' && EQUALN(o.c_str(), name, n)) return o.substr(n + 1);
  return "";
}

bool option_is_true(const std::vector<std::string>& options, const char* name) {
  const std::string v = option_value(options, name);
  return !v.empty() && CPLTestBool(v.c_str()) != 0;
}

bool driver_stores(GDALDriverH driver, GDALDataType type) {
  // The GeoTIFF driver writes 64-bit integers since GDAL 3.5, but GDAL 3.6
  // leaves them out of the types it lists (its COG twin lists them).
  if ((type == GDT_Int64 || type == GDT_UInt64) && EQUAL(GDALGetDriverShortName(driver), "GTiff") &&
      GDAL_VERSION_NUM >= GDAL_COMPUTE_VERSION(3, 5, 0))
    return true;
  const char* list = GDALGetMetadataItem(driver, GDAL_DMD_CREATIONDATATYPES, nullptr);
  if (list == nullptr) return true;  // the driver does not say: let it try
  std::istringstream words(list);
  std::string word;
  while (words >> word)
    if (word == GDALGetDataTypeName(type)) return true;
  return false;
}

bool driver_writes(GDALDriverH driver) {
  return has_capability(driver, GDAL_DCAP_RASTER) &&
         (has_capability(driver, GDAL_DCAP_CREATE) || has_capability(driver, GDAL_DCAP_CREATECOPY));
}

bool driver_creates(GDALDriverH driver) {
  return has_capability(driver, GDAL_DCAP_RASTER) && has_capability(driver, GDAL_DCAP_CREATE);
}

dataset_ptr create_raster(GDALDriverH driver, const std::string& path, int columns, int rows, int bands,
                          GDALDataType type, const std::vector<std::string>& options, std::string& why) {
  option_list list(options);
  CPLErrorReset();
  errno = 0;
  dataset_ptr ds(GDALCreate(driver, path.c_str(), columns, rows, bands, type, list.list));
  if (!ds) {
    add_write_reason(path, errno);
    why = gdal_error_text();
  }
  return ds;
}

dataset_ptr borrow_as_dataset(int columns, int rows, GDALDataType type, const std::vector<void*>& bands) {
  GDALDriverH mem = GDALGetDriverByName("MEM");
  if (mem == nullptr) return {};
  dataset_ptr ds(GDALCreate(mem, "", columns, rows, 0, type, nullptr));
  if (!ds) return {};
  for (void* data : bands) {
    char pointer[64] = {};
    CPLPrintPointer(pointer, data, sizeof pointer - 1);
    const std::string option = std::string("DATAPOINTER=") + pointer;
    option_list options({option});
    if (GDALAddBand(ds.get(), type, options.list) != CE_None) return {};
  }
  return ds;
}

dataset_ptr copy_raster(GDALDriverH driver, const std::string& path, GDALDatasetH source,
                        const std::vector<std::string>& options, GDALProgressFunc progress,
                        void* progress_arg, std::string& why) {
  option_list list(options);
  CPLErrorReset();
  errno = 0;
  dataset_ptr out(GDALCreateCopy(driver, path.c_str(), source, FALSE, list.list, progress, progress_arg));
  if (!out) {
    // Some drivers' words lack the system's reason (write_reason.h).
    add_write_reason(path, errno);
    why = gdal_error_text();
  }
  return out;
}

bool write_copy(GDALDriverH driver, const std::string& path, GDALDatasetH source,
                const std::vector<std::string>& options, GDALProgressFunc progress, void* progress_arg,
                std::string& why) {
  dataset_ptr out = copy_raster(driver, path, source, options, progress, progress_arg, why);
  if (!out) return false;
  if (!close_written(out)) {
    why = gdal_error_text();
    return false;
  }
  return true;
}
