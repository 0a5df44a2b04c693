/*
 * Converts between the header's raw 32-bit patterns and float values, and turns positions 0, 1 and
 * 5 into the column count, row count and no-data value. header_derive runs once raw is filled and
 * classifies each count through header_count, which leaves the count at 0 on any problem.
 * header_cells and header_file_bytes then work from those derived counts, so an unusable dimension
 * gives 0 cells.
 */
#include "grid/grid_header.h"

#include <bit>
#include <cmath>
#include <cstdio>

// raw holds the bytes as they lie in the file, so header_value's bit_cast gives the stored float
// only on a little-endian host.
static_assert(std::endian::native == std::endian::little,
              "grid files are little-endian and are read by copying bytes");

float header_value(const grid_header& h, int position) { return std::bit_cast<float>(h.raw[position]); }

void header_set(grid_header& h, int position, float value) {
  h.raw[position] = std::bit_cast<uint32_t>(value);
}

dim_problem header_count(float value, int32_t* count) {
  *count = 0;
  if (std::isnan(value)) return dim_problem::not_a_number;
  if (std::isinf(value)) return dim_problem::infinite;
  // Anything at or below -1 would truncate to a negative count.
  if (value <= -1.0f) return dim_problem::negative;
  // 2^31 is exactly representable; every float below it truncates into range.
  if (value >= 2147483648.0f) return dim_problem::too_large;
  *count = static_cast<int32_t>(value);
  return dim_problem::none;
}

void header_derive(grid_header& h) {
  h.columns_problem = header_count(header_value(h, 0), &h.columns);
  h.rows_problem = header_count(header_value(h, 1), &h.rows);
  h.nodata = header_value(h, 5);
}

void header_count_text(float value, char* text, int size) {
  const double v = static_cast<double>(value);
  // A fraction such as 3.7 takes %g and shows as 3.7, where %.0f would print 4.
  if (std::isfinite(v) && std::trunc(v) == v)
    std::snprintf(text, size, "%.0f", v);
  else
    std::snprintf(text, size, "%g", v);
}

int64_t header_cells(const grid_header& h) {
  return static_cast<int64_t>(h.rows) * static_cast<int64_t>(h.columns);
}

uint64_t header_file_bytes(const grid_header& h) {
  // Example: 3 rows x 4 columns give 48 + 4 * 12 = 96 bytes. The cast comes before the multiply by
  // 4 so that the product is formed unsigned.
  return static_cast<uint64_t>(GRID_HEADER_BYTES) + 4 * static_cast<uint64_t>(header_cells(h));
}
