#include "gridtool/grid_output.h"

#include <cstring>

#include "raster/raster_output.h"

bool write_grid_file(const std::string& path, const grid_writer& write, std::string& why) {
  // Found now rather than after all the writing, which could not be moved.
  if (is_directory(path)) {
    why = "it is a directory";
    return false;
  }
  const std::string aside = partial_name(path, "partial");
  int error = 0;
  if (!write(aside.c_str(), &error)) {
    why = std::strerror(error);
    remove_file(aside);
    return false;
  }
  if (!move_file(aside, path, why)) {
    remove_file(aside);
    return false;
  }
  return true;
}
