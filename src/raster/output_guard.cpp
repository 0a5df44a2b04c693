#include "raster/output_guard.h"

#include <sys/stat.h>

#include <cstdio>

bool same_file(const std::string& a, const std::string& b) {
  // stat follows symbolic links, so a link and its target compare equal;
  // hard links share the inode by definition.
  struct stat sa, sb;
  if (a.empty() || b.empty() || stat(a.c_str(), &sa) != 0 || stat(b.c_str(), &sb) != 0) return false;
  return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

bool output_is_input(const char* command, const std::string& input, const std::string& output) {
  if (!same_file(input, output)) return false;
  std::fprintf(stderr, "%s: %s is the input %s (the same file); it would be overwritten\n", command,
               output.c_str(), input.c_str());
  return true;
}
