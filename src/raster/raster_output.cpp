#include "raster/raster_output.h"

#include <cpl_conv.h>
#include <cpl_string.h>
#include <cpl_vsi.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "raster/gdal_support.h"
#include "raster/signal_cleanup.h"

std::string partial_name(const std::string& path, const char* tag, const std::string& extension) {
  const std::string dir = CPLGetPath(path.c_str());
  const std::string base = CPLGetBasename(path.c_str());
  const std::string ext = extension.empty() ? CPLGetExtension(path.c_str()) : extension;
  const std::string name = "." + base + "." + tag + "-" + std::to_string(getpid());
  std::string aside = CPLFormFilename(dir.c_str(), name.c_str(), ext.empty() ? nullptr : ext.c_str());
  // From here until it is moved into place or removed, a stopping signal
  // removes whatever was written under this name.
  unfinished_register(aside);
  return aside;
}

std::string partial_folder(const std::string& path, std::string& why) {
  const std::string dir = CPLGetPath(path.c_str());
  std::string name = ".";
  name += CPLGetBasename(path.c_str());
  name += ".partial-";
  name += std::to_string(getpid());
  std::string folder = CPLFormFilename(dir.c_str(), name.c_str(), nullptr);
  // Registered first, so that a signal arriving just after the folder is
  // made removes it.
  unfinished_register(folder);
  if (mkdir(folder.c_str(), 0777) != 0) {
    why = std::strerror(errno);
    unfinished_forget(folder);
    return "";
  }
  return folder;
}

void remove_partial_folder(const std::string& folder) {
  CPLPushErrorHandler(CPLQuietErrorHandler);
  VSIRmdirRecursive(folder.c_str());
  CPLPopErrorHandler();
  unfinished_forget(folder);
}

void remove_raster(GDALDriverH driver, const std::string& path) {
  CPLPushErrorHandler(CPLQuietErrorHandler);
  if (GDALDeleteDataset(driver, path.c_str()) != CE_None) VSIUnlink(path.c_str());
  // A dataset whose main file could not be written may leave a side file.
  VSIUnlink((path + ".aux.xml").c_str());
  CPLPopErrorHandler();
  unfinished_forget(path);
}

void remove_file(const std::string& path) {
  unlink(path.c_str());
  unfinished_forget(path);
}

bool move_file(const std::string& from, const std::string& to, std::string& why) {
  // rename(2) replaces `to` in one step: a reader sees the old file or the
  // new one, never a mixture, and a failure leaves the old one as it was.
  if (std::rename(from.c_str(), to.c_str()) != 0) {
    why = std::strerror(errno);
    return false;
  }
  unfinished_forget(from);
  return true;
}

bool is_directory(const std::string& path) {
  VSIStatBufL st;
  return VSIStatL(path.c_str(), &st) == 0 && VSI_ISDIR(st.st_mode);
}

namespace {

// Every file of the raster at `path` as GDAL lists them (main file first),
// or `path` alone when GDAL cannot open it.
std::vector<std::string> raster_files(const std::string& path) {
  std::vector<std::string> files;
  CPLPushErrorHandler(CPLQuietErrorHandler);
  GDALDatasetH ds = GDALOpenEx(path.c_str(), GDAL_OF_RASTER | GDAL_OF_READONLY, nullptr, nullptr, nullptr);
  if (ds != nullptr) {
    char** list = GDALGetFileList(ds);
    for (char** f = list; f != nullptr && *f != nullptr; ++f) files.emplace_back(*f);
    CSLDestroy(list);
    GDALClose(ds);
  }
  CPLPopErrorHandler();
  if (files.empty()) files.push_back(path);
  return files;
}

}  // namespace

bool move_raster(GDALDriverH driver, const std::string& from, const std::string& to, std::string& why) {
  VSIStatBufL st;
  const bool replacing = VSIStatL(to.c_str(), &st) == 0;
  if (replacing && VSI_ISDIR(st.st_mode)) {
    why = to + " is a directory";
    return false;
  }
  // The old raster is replaced by renaming over it, so that it is there,
  // whole, until the new one is: no failure or signal can leave neither.
  // Its side files that the new raster does not replace (statistics, a
  // projection) are removed afterwards, so that none is taken for part of
  // the new one.
  std::vector<std::string> stale;
  if (replacing) {
    const std::vector<std::string> old_files = raster_files(to);
    const std::vector<std::string> new_files = raster_files(from);
    std::vector<char*> from_list;
    for (const std::string& f : new_files) from_list.push_back(const_cast<char*>(f.c_str()));
    from_list.push_back(nullptr);
    char** moved = CPLCorrespondingPaths(from.c_str(), to.c_str(), from_list.data());
    for (const std::string& f : old_files)
      if (f != to && (moved == nullptr || CSLFindString(moved, f.c_str()) < 0)) stale.push_back(f);
    CSLDestroy(moved);
  }
  CPLErrorReset();
  if (GDALRenameDataset(driver, to.c_str(), from.c_str()) != CE_None) {
    why = gdal_error_text();
    return false;
  }
  unfinished_forget(from);
  for (const std::string& f : stale) VSIUnlink(f.c_str());
  return true;
}

void store_band_statistics(GDALRasterBandH band, const grid_stats& s, int64_t cells) {
  const double count = static_cast<double>(s.count);
  if (!(count > 0)) return;
  if (count > 2) {
    GDALSetRasterStatistics(band, static_cast<double>(s.minimum), static_cast<double>(s.maximum),
                            static_cast<double>(s.mean), static_cast<double>(s.std_dev));
  } else {
    const auto item = [&](const char* name, float v) {
      GDALSetMetadataItem(band, name, CPLSPrintf("%.9g", static_cast<double>(v)), nullptr);
    };
    item("STATISTICS_MINIMUM", s.minimum);
    item("STATISTICS_MAXIMUM", s.maximum);
    item("STATISTICS_MEAN", s.mean);
  }
  if (cells > 0)
    GDALSetMetadataItem(band, "STATISTICS_VALID_PERCENT",
                        CPLSPrintf("%.9g", 100.0 * count / static_cast<double>(cells)), nullptr);
}

std::vector<std::string> with_bigtiff_default(GDALDriverH driver, std::vector<std::string> options) {
  const char* name = GDALGetDriverShortName(driver);
  if (!EQUAL(name, "GTiff") && !EQUAL(name, "COG")) return options;
  if (!option_value(options, "BIGTIFF").empty()) return options;
  options.push_back("BIGTIFF=IF_SAFER");
  return options;
}
