/*
 * Computes the reference moving-window mean one cell at a time: focal_mean_band calls
 * focal_mean_cell for every column of each requested output row, and focal_mean_rows runs it over
 * a whole raster viewed as one band.
 */
#include "compute/definition/focal_mean.h"

#include <algorithm>

#include "grid/grid_header.h"

float focal_mean_cell(const row_band& in, int64_t row, int64_t column, float nodata, int64_t half_width) {
  const float v = band_row(in, row)[column];
  // An invalid centre cell skips the window scan entirely.
  if (!cell_is_valid(v, nodata)) return nodata;
  // Bounds in 64 bits and cut to the grid, so a window of any size costs at
  // most the grid and never overflows.
  const int64_t i_first = std::max<int64_t>(0, row - half_width);
  const int64_t i_last = std::min<int64_t>(in.grid_rows - 1, row + half_width);
  const int64_t j_first = std::max<int64_t>(0, column - half_width);
  const int64_t j_last = std::min<int64_t>(in.columns - 1, column + half_width);
  float sum = 0.0f;
  float count = 0.0f;
  for (int64_t i = i_first; i <= i_last; ++i) {
    const float* line = band_row(in, i);
    for (int64_t j = j_first; j <= j_last; ++j) {
      const float w = line[j];
      if (cell_is_valid(w, nodata)) {
        sum += w;
        count += 1.0f;
      }
    }
  }
  // The centre cell passed the validity check and lies in its own window, so count is at least 1
  // here and the division never sees zero.
  return sum / count;
}

void focal_mean_band(const row_band& in, float* out, int64_t row_begin, int64_t row_end, float nodata,
                     int64_t half_width) {
  for (int64_t r = row_begin; r < row_end; ++r) {
    // Output rows are indexed from row_begin, so `out` holds only the band's rows, not the whole
    // grid.
    float* line = out + (r - row_begin) * in.columns;
    for (int64_t c = 0; c < in.columns; ++c) line[c] = focal_mean_cell(in, r, c, nodata, half_width);
  }
}

void focal_mean_rows(const grid_raster& in, grid_raster& out, int64_t row_begin, int64_t row_end,
                     float nodata, int64_t half_width) {
  focal_mean_band(whole_band(in), raster_row(out, row_begin), row_begin, row_end, nodata, half_width);
}
