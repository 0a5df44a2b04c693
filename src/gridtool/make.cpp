// gridtool make: a synthetic terrain grid from the project's generator, with
// the statistics block wavgrid would write for it.
#include <cstdio>

#include "gridtool/commands.h"
#include "gridtool/grid_output.h"
#include "gridtool/report.h"
#include "synth/synth_file.h"

int run_make(const make_options& o) {
  synth_options s;
  s.rows = o.rows;
  s.columns = o.columns;
  s.seed = o.seed;
  s.holes = o.holes;
  s.integer = o.integer;
  s.scale = static_cast<float>(o.scale);
  // Written row by row, so grids larger than memory can be made.
  const grid_writer write = [&](const char* path, int* error) { return synth_write(path, s, error); };
  std::string why;
  if (!write_grid_file(o.output, write, why)) {
    report_error("make", "cannot write %s: %s", o.output.c_str(), why.c_str());
    return GRIDTOOL_FAILED;
  }
  return GRIDTOOL_OK;
}
