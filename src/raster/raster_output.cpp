#include "raster/raster_output.h"

#include <cpl_conv.h>
#include <cpl_string.h>
#include <cpl_vsi.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

#include "raster/gdal_support.h"
#include "raster/signal_cleanup.h"

namespace {

// The longest file name the directory `dir` takes (NAME_MAX where the
// system cannot say).
size_t longest_name(const std::string& dir) {
  const long n = pathconf(dir.empty() ? "." : dir.c_str(), _PC_NAME_MAX);
  return n > 0 ? static_cast<size_t>(n) : static_cast<size_t>(NAME_MAX);
}

// `before` + `base` + `after`, with `base` cut short (at the start of a
// UTF-8 character) as far as needed for the whole to fit in `room` bytes. A
// name made for an output may be as long as the system allows, and what is
// added to it here must still fit; the process id in `after` keeps the
// name unique however short `base` gets.
std::string fitted_name(const std::string& before, std::string base, const std::string& after, size_t room) {
  const size_t fixed = before.size() + after.size();
  if (fixed + base.size() > room) {
    size_t keep = room > fixed ? room - fixed : 0;
    while (keep > 0 && (static_cast<unsigned char>(base[keep]) & 0xC0) == 0x80) --keep;
    base.resize(keep);
  }
  return before + base + after;
}

// Every file of the dataset at `path` as GDAL lists them (main file
// first), opened with `kinds` (GDAL_OF_RASTER, and GDAL_OF_VECTOR for a
// file whose other layers count too), or `path` alone when GDAL cannot open
// it.
std::vector<std::string> dataset_files(const std::string& path, unsigned kinds) {
  std::vector<std::string> files;
  CPLPushErrorHandler(CPLQuietErrorHandler);
  GDALDatasetH ds = GDALOpenEx(path.c_str(), kinds | GDAL_OF_READONLY, nullptr, nullptr, nullptr);
  if (ds != nullptr) {
    char** list = GDALGetFileList(ds);
    for (char** f = list; f != nullptr && *f != nullptr; ++f) files.emplace_back(*f);
    CSLDestroy(list);
    GDALClose(ds);
  }
  CPLPopErrorHandler();
  CPLErrorReset();
  if (files.empty()) files.push_back(path);
  return files;
}

}  // namespace

std::string partial_name(const std::string& path, const char* tag, const std::string& extension) {
  const std::string dir = CPLGetPath(path.c_str());
  const std::string ext = extension.empty() ? CPLGetExtension(path.c_str()) : extension;
  const std::string after = std::string(".") + tag + "-" + std::to_string(getpid());
  const std::string name = fitted_name(".", CPLGetBasename(path.c_str()), after,
                                       longest_name(dir) - (ext.empty() ? 0 : ext.size() + 1));
  std::string aside = CPLFormFilename(dir.c_str(), name.c_str(), ext.empty() ? nullptr : ext.c_str());
  // From here until it is moved into place or removed, a stopping signal
  // removes whatever was written under this name.
  unfinished_register(aside);
  return aside;
}

std::string partial_folder(const std::string& path, std::string& why) {
  const std::string dir = CPLGetPath(path.c_str());
  const std::string name = fitted_name(".", CPLGetBasename(path.c_str()),
                                       ".partial-" + std::to_string(getpid()), longest_name(dir));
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

std::string partial_member(const std::string& folder, const std::string& path, const char* tag,
                           const char* extension) {
  // A leading dot and the tag set it apart from DST's own name, which is
  // the only other one the folder holds.
  const std::string after = std::string(".") + tag + "." + extension;
  const std::string name = fitted_name(".", CPLGetBasename(path.c_str()), after, longest_name(folder));
  return CPLFormFilename(folder.c_str(), name.c_str(), nullptr);
}

bool copy_into_folder(const std::string& existing, const std::string& folder, std::string& why) {
  const std::vector<std::string> files = dataset_files(existing, GDAL_OF_RASTER | GDAL_OF_VECTOR);
  const std::string dir = CPLGetPath(existing.c_str());
  for (const std::string& f : files) {
    // Only the files beside it move back with the output.
    if (CPLGetPath(f.c_str()) != dir) continue;
    const std::string to = CPLFormFilename(folder.c_str(), CPLGetFilename(f.c_str()), nullptr);
    if (!copy_file(f, to, why)) {
      why = "cannot copy " + f + " to add to it: " + why;
      return false;
    }
  }
  return true;
}

bool copy_file(const std::string& from, const std::string& to, std::string& why) {
  const int in = open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) {
    why = std::strerror(errno);
    return false;
  }
  struct stat st;
  // The copy replaces the file in the end: it keeps the file's permissions.
  const mode_t mode = fstat(in, &st) == 0 ? (st.st_mode & 07777) : 0666;
  const int out = open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  bool ok = out >= 0;
  std::vector<char> buffer(1 << 20);
  while (ok) {
    const ssize_t got = read(in, buffer.data(), buffer.size());
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      ok = got == 0;
      break;
    }
    for (ssize_t done = 0; ok && done < got;) {
      const ssize_t put = write(out, buffer.data() + done, static_cast<size_t>(got - done));
      if (put < 0 && errno == EINTR) continue;
      ok = put > 0;
      if (ok) done += put;
    }
  }
  if (ok) ok = fchmod(out, mode) == 0;
  if (!ok) why = std::strerror(errno != 0 ? errno : EIO);
  if (out >= 0 && close(out) != 0 && ok) {
    ok = false;
    why = std::strerror(errno);
  }
  close(in);
  if (!ok) unlink(to.c_str());
  return ok;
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
    const std::vector<std::string> old_files = dataset_files(to, GDAL_OF_RASTER);
    const std::vector<std::string> new_files = dataset_files(from, GDAL_OF_RASTER);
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
