// wavgrid-make: writes a deterministic synthetic terrain grid.
#include <cstdio>
#include <cstdlib>
#include <climits>
#include <cstring>

#include "synth/synth_file.h"

namespace {

// Prints the argument summary to standard error and returns 2, the status given by every path that
// rejects an argument.
int usage() {
  std::fputs(
      "usage: wavgrid-make <out-Grid> <rows> <columns> [--seed S] [--holes P] [--integer] "
      "[--scale V]\n",
      stderr);
  return 2;
}

// Accepts only a whole base-10 integer within [lo, hi]. Empty text, trailing characters such as
// "12x", or a value out of range all fail. *v is written even when the parse fails.
bool parse_int(const char* s, long long lo, long long hi, long long* v) {
  char* end = nullptr;
  *v = std::strtoll(s, &end, 10);
  return end != s && *end == '\0' && *v >= lo && *v <= hi;
}

// Accepts a floating-point token only when it uses the whole string, so "0.5x" and "" fail. The
// range check is left to the caller.
bool parse_double(const char* s, double* v) {
  char* end = nullptr;
  *v = std::strtod(s, &end);
  return end != s && *end == '\0';
}

}  // namespace

int main(int argc, char** argv) {
  // The output name, row count and column count are required by position; everything from argv[4]
  // on is optional.
  if (argc < 4) return usage();
  synth_options o;
  long long rows, cols;
  // Any count from 0 to GRID_MAX_COUNT passes, so grids with zero rows or zero columns can be
  // written.
  if (!parse_int(argv[2], 0, GRID_MAX_COUNT, &rows) || !parse_int(argv[3], 0, GRID_MAX_COUNT, &cols))
    return usage();
  o.rows = rows;
  o.columns = cols;
  // Each option that takes a value uses up the next argument by advancing i. Any unknown word,
  // missing value or value that does not parse ends the run with the usage status.
  for (int i = 4; i < argc; ++i) {
    long long n;
    double d;
    if (std::strcmp(argv[i], "--integer") == 0) {
      o.integer = true;
    } else if (i + 1 < argc && std::strcmp(argv[i], "--seed") == 0 && parse_int(argv[i + 1], 0, LLONG_MAX, &n)) {
      o.seed = static_cast<uint64_t>(n);
      ++i;
    } else if (i + 1 < argc && std::strcmp(argv[i], "--holes") == 0 && parse_double(argv[i + 1], &d) &&
               d >= 0 && d <= 1) {
      o.holes = d;
      ++i;
    } else if (i + 1 < argc && std::strcmp(argv[i], "--scale") == 0 && parse_double(argv[i + 1], &d)) {
      o.scale = static_cast<float>(d);
      ++i;
    } else {
      return usage();
    }
  }
  // A false return from synth_write gives status 1, so scripts can tell a write failure apart from
  // status 2 for bad arguments.
  if (!synth_write(argv[1], o)) {
    std::fprintf(stderr, "wavgrid-make: cannot write %s\n", argv[1]);
    return 1;
  }
  return 0;
}
