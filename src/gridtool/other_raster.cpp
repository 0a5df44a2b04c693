#include "gridtool/other_raster.h"

#include <filesystem>

#include "raster/gdal_support.h"

namespace {

// `word` as one shell word: as it is when it holds nothing the shell would
// act on, else in single quotes (a quote inside becomes '\'').
std::string shell_word(const std::string& word) {
  const bool plain = !word.empty() && word.find_first_not_of(
                                          "ABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                          "abcdefghijklmnopqrstuvwxyz"
                                          "0123456789_./+,:=@%-") == std::string::npos;
  if (plain) return word;
  std::string quoted = "'";
  for (char c : word) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

// The import command line suggested for `path`: the grid file takes its
// name with the extension .grd, or another name when that is `path` itself.
std::string import_suggestion(const std::string& path) {
  // A raster that is a directory (an Arc/Info binary grid) may be named
  // with a slash at the end.
  std::string base = path;
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  std::filesystem::path grid(base);
  grid.replace_extension(".grd");
  // Never suggest writing over the raster itself (an ASCII or Surfer grid
  // may well be called *.grd).
  if (grid == std::filesystem::path(base)) grid.replace_filename(grid.stem().string() + "-imported.grd");
  return "gridtool import " + shell_word(path) + " " + shell_word(grid.string());
}

}  // namespace

bool sound_grid_file(load_status s, const loaded_grid& g) {
  return s == load_status::ok && trailing_bytes(g) == 0;
}

std::string other_raster_message(const char* path, load_status s, const loaded_grid& g) {
  if (sound_grid_file(s, g)) return {};
  const std::string driver = raster_driver_of(path);
  if (driver.empty()) return {};
  const char* article = std::string("AEIOU").find(driver[0]) != std::string::npos ? "an" : "a";
  return std::string(path) + ": not a grid file but " + article + " " + driver +
         " raster; make a grid file of it with: " + import_suggestion(path);
}
