/*
 * Streams a synthetic grid to `path`: after the header, each row is generated by synth_row, added
 * to a statistics accumulator and written, and the finished statistics go last, so only one row is
 * ever held; any failure stops the loop and grid_close_written gives the result.
 */
#include "synth/synth_file.h"

#include <cerrno>
#include <cstdio>
#include <vector>

#include "compute/stats.h"
#include "grid/grid_file.h"

bool synth_write(const char* path, const synth_options& o, int* error) {
  FILE* f = grid_open_written(path, error);
  if (f == nullptr) return false;
  std::vector<float> line(static_cast<size_t>(o.columns));
  stats_accumulator s;
  stats_reset(s, o.nodata);
  errno = 0;
  bool ok = grid_write_header(f, synth_header(o)) == GRID_HEADER_VALUES;
  for (int64_t row = 0; ok && row < o.rows; ++row) {
    synth_row(o, row, line.data());
    stats_add_row(s, line.data(), o.columns);
    // With zero columns any count the write returns is accepted, so an empty row never fails the
    // run.
    ok = grid_write_cells(f, line.data(), o.columns) == o.columns || o.columns == 0;
  }
  // The statistics go over the header once every row has been offered.
  ok = ok && grid_write_stats(f, stats_finish(s)) == GRID_STATS_VALUES;
  if (!ok) grid_note_error(error);
  return grid_close_written(f, ok, error);
}
