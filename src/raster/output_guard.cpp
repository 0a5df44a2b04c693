#include "raster/output_guard.h"

#include <cpl_error.h>
#include <cpl_string.h>
#include <gdal.h>
#include <sys/stat.h>

#include <cctype>
#include <cstdio>
#include <cstring>

namespace {

// The /vsi file systems whose files lie inside another file on the local
// disk. The others (/vsimem/, /vsicurl/, the clouds) have none there.
const char* const CONTAINERS[] = {"/vsizip/", "/vsitar/",     "/vsigzip/",  "/vsi7z/",
                                  "/vsirar/", "/vsisubfile/", "/vsisparse/"};

bool is_regular_file(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

void add_behind(const std::string& name, std::vector<std::string>& files, int depth);

// The container behind a /vsi path of the kinds above: for /vsisubfile/ the
// path after "OFFSET_SIZE,"; for an archive the shortest leading part of the
// path that is a file ({braces} around it taken off).
void add_container(const std::string& rest, const std::string& prefix, std::vector<std::string>& files,
                   int depth) {
  std::string inner = rest;
  if (prefix == "/vsisubfile/") {
    const size_t comma = inner.find(',');
    if (comma == std::string::npos) return;
    add_behind(inner.substr(comma + 1), files, depth + 1);
    return;
  }
  if (!inner.empty() && inner[0] == '{') {
    const size_t close = inner.find('}');
    if (close == std::string::npos) return;
    add_behind(inner.substr(1, close - 1), files, depth + 1);
    return;
  }
  if (STARTS_WITH(inner.c_str(), "/vsi")) {
    // A chain (/vsigzip//vsizip/a.zip/b.gz): the inner path is itself a
    // /vsi path, whose own file is found first.
    for (size_t slash = inner.find('/', 5); slash != std::string::npos; slash = inner.find('/', slash + 1)) {
      std::vector<std::string> found;
      add_behind(inner.substr(0, slash), found, depth + 1);
      if (!found.empty()) {
        files.insert(files.end(), found.begin(), found.end());
        return;
      }
    }
    add_behind(inner, files, depth + 1);
    return;
  }
  for (size_t slash = inner.find('/', 1);; slash = inner.find('/', slash + 1)) {
    const std::string part = inner.substr(0, slash);
    if (is_regular_file(part)) {
      files.push_back(part);
      return;
    }
    if (slash == std::string::npos) return;
  }
}

// The file inside a subdataset name DRIVER:... : a "quoted" part, or a run
// of the colon-separated parts that names a file (GPKG:store.gpkg:dem,
// GTIFF_DIR:2:pages.tif, a path with colons of its own).
void add_subdataset_file(const std::string& name, std::vector<std::string>& files, int depth) {
  size_t colon = 0;
  while (colon < name.size() && (std::isalnum(static_cast<unsigned char>(name[colon])) || name[colon] == '_'))
    ++colon;
  // Two letters at least: a drive letter is no driver.
  if (colon < 2 || colon >= name.size() || name[colon] != ':') return;
  const std::string rest = name.substr(colon + 1);
  for (size_t open = rest.find('"'); open != std::string::npos; open = rest.find('"', open + 1)) {
    const size_t close = rest.find('"', open + 1);
    if (close == std::string::npos) break;
    add_behind(rest.substr(open + 1, close - open - 1), files, depth + 1);
    open = close;
  }
  std::vector<std::string> parts;
  for (size_t from = 0;;) {
    const size_t to = rest.find(':', from);
    parts.push_back(rest.substr(from, to == std::string::npos ? std::string::npos : to - from));
    if (to == std::string::npos) break;
    from = to + 1;
  }
  constexpr size_t MOST_PARTS = 16;  // a name is short; this bounds the runs tried
  if (parts.size() > MOST_PARTS) return;
  for (size_t first = 0; first < parts.size(); ++first) {
    std::string run;
    for (size_t last = first; last < parts.size(); ++last) {
      run += (last == first ? "" : ":") + parts[last];
      if (!run.empty() && run.find('"') == std::string::npos) add_behind(run, files, depth + 1);
    }
  }
}

void add_behind(const std::string& name, std::vector<std::string>& files, int depth) {
  constexpr int DEEPEST = 8;  // a name of names that deep is no name GDAL reads
  if (name.empty() || depth > DEEPEST) return;
  if (STARTS_WITH(name.c_str(), "/vsi")) {
    for (const char* prefix : CONTAINERS)
      if (STARTS_WITH(name.c_str(), prefix))
        add_container(name.substr(std::strlen(prefix)), prefix, files, depth);
    return;
  }
  if (exists(name)) files.push_back(name);
  add_subdataset_file(name, files, depth);
}

// The files an input is read from: those behind its name and, where GDAL
// opens it, those behind every file GDAL lists for it.
std::vector<std::string> input_files(const std::string& input) {
  std::vector<std::string> files = files_behind(input);
  // Only an input with a file on the local disk is opened: GDAL would go to
  // the network for a URL.
  if (files.empty() || GDALGetDriverCount() == 0) return files;
  CPLPushErrorHandler(CPLQuietErrorHandler);
  GDALDatasetH ds = GDALOpenEx(input.c_str(), GDAL_OF_RASTER | GDAL_OF_READONLY, nullptr, nullptr, nullptr);
  if (ds != nullptr) {
    char** list = GDALGetFileList(ds);
    for (char** f = list; f != nullptr && *f != nullptr; ++f) {
      const std::vector<std::string> behind = files_behind(*f);
      files.insert(files.end(), behind.begin(), behind.end());
    }
    CSLDestroy(list);
    GDALClose(ds);
  }
  CPLPopErrorHandler();
  CPLErrorReset();
  return files;
}

}  // namespace

bool same_file(const std::string& a, const std::string& b) {
  // stat follows symbolic links, so a link and its target compare equal;
  // hard links share the inode by definition.
  struct stat sa, sb;
  if (a.empty() || b.empty() || stat(a.c_str(), &sa) != 0 || stat(b.c_str(), &sb) != 0) return false;
  return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

std::vector<std::string> files_behind(const std::string& name) {
  std::vector<std::string> files;
  add_behind(name, files, 0);
  return files;
}

bool output_is_input(const char* command, const std::string& input, const std::string& output) {
  return output_is_input(command, input, output, false);
}

bool output_is_input(const char* command, const std::string& input, const std::string& output,
                     bool appending) {
  if (input.empty() || output.empty()) return false;
  // An output that does not exist yet is no file of any input; this also
  // spares the opening of the input below on every ordinary run.
  const std::vector<std::string> written = files_behind(output);
  if (written.empty()) return false;
  std::string shared;
  for (const std::string& in : input_files(input))
    for (const std::string& out : written)
      if (shared.empty() && same_file(in, out)) shared = in;
  if (shared.empty()) return false;
  // Which file of the input it is, when neither name says so.
  const std::string which = shared == input || shared == output ? "" : " as " + shared;
  if (appending)
    std::fprintf(stderr,
                 "%s: cannot add to %s: it holds the input %s (the same file%s), which would be read while "
                 "it is written; write the output to another file\n",
                 command, output.c_str(), input.c_str(), which.c_str());
  else
    std::fprintf(stderr,
                 "%s: %s is the input %s (the same file%s); it would be overwritten: write the output to "
                 "another file\n",
                 command, output.c_str(), input.c_str(), which.c_str());
  return true;
}
