// gridtool diff: are two grid files the same, and if not, where and by how
// much. Exit status as cmp(1): 0 identical, 1 different, 2 trouble.
#include <bit>
#include <cstdio>
#include <string>

#include "gridtool/commands.h"
#include "gridtool/grid_compare.h"
#include "gridtool/grid_load.h"
#include "gridtool/other_raster.h"
#include "gridtool/progress.h"
#include "gridtool/report.h"

namespace {

// One name per header position, in header order, for the lines compare_headers prints.
const char* const HEADER_NAMES[GRID_HEADER_VALUES] = {
    "columns", "rows",    "pass-through", "pass-through", "pass-through", "no-data",
    "count",   "minimum", "maximum",      "sum",          "mean",         "std dev"};

// Lists the header positions whose bits differ; returns how many.
int compare_headers(const grid_header& a, const grid_header& b) {
  int differing = 0;
  for (int i = 0; i < GRID_HEADER_VALUES; ++i) {
    // Compares bit patterns, not float values: 0.0 and -0.0 count as differing, and two NaNs with
    // the same bits count as equal.
    if (a.raw[i] == b.raw[i]) continue;
    ++differing;
    std::printf("header position %d (%s): %.9g vs %.9g\n", i, HEADER_NAMES[i],
                static_cast<double>(header_value(a, i)), static_cast<double>(header_value(b, i)));
  }
  return differing;
}

void print_at(const differing_cell& c) {
  std::printf(" at row %lld, column %lld (%.9g vs %.9g)\n", static_cast<long long>(c.row),
              static_cast<long long>(c.column), static_cast<double>(c.a), static_cast<double>(c.b));
}

void print_cells(const cell_comparison& r, int64_t cells) {
  std::printf("%lld of %lld cells differ", static_cast<long long>(r.differing),
              static_cast<long long>(cells));
  if (r.validity_changes > 0)
    std::printf(", %lld of them empty in one grid only", static_cast<long long>(r.validity_changes));
  if (r.with_nan > 0) std::printf(", %lld of them with a NaN", static_cast<long long>(r.with_nan));
  std::printf("\n");
  // When every differing cell involves a NaN, the largest-difference lines are left out.
  if (r.differing == r.with_nan) return;
  std::printf("largest absolute difference: %.9g", r.largest_abs);
  print_at(r.largest_abs_at);
  std::printf("largest difference in ulps: %llu", static_cast<unsigned long long>(r.largest_ulp));
  print_at(r.largest_ulp_at);
  if (r.first.empty()) return;
  std::printf("first differing cells (row, column: A vs B):\n");
  for (const differing_cell& c : r.first)
    std::printf("  %lld, %lld: %.9g vs %.9g\n", static_cast<long long>(c.row),
                static_cast<long long>(c.column), static_cast<double>(c.a), static_cast<double>(c.b));
}

void note_trailing(const char* path, const loaded_grid& g) {
  const int64_t extra = trailing_bytes(g);
  if (extra > 0)
    std::printf("note: %s has %lld bytes after its last cell, which are not part of the grid\n", path,
                static_cast<long long>(extra));
}

}  // namespace

int run_diff(const diff_options& o) {
  loaded_grid a, b;
  const char* names[2] = {o.a.c_str(), o.b.c_str()};
  loaded_grid* grids[2] = {&a, &b};
  for (int i = 0; i < 2; ++i) {
    const load_status s = grid_load(names[i], *grids[i]);
    // A message from other_raster_message is checked first and reported in place of
    // grid_load_message. Either grid failing ends the run with status 2 before anything is printed
    // on stdout.
    const std::string other = other_raster_message(names[i], s, *grids[i]);
    if (!other.empty()) {
      report_error("diff", "%s", other.c_str());
      return DIFF_TROUBLE;
    }
    if (s != load_status::ok) {
      report_error("diff", "%s", grid_load_message(s, names[i], *grids[i]).c_str());
      return DIFF_TROUBLE;
    }
  }
  // Trailing bytes are only noted; they do not make the grids differ.
  note_trailing(names[0], a);
  note_trailing(names[1], b);
  // Runs before the shape check, so that differing counts are listed even when the cells are not
  // compared.
  const int header_differences = compare_headers(a.header, b.header);
  // Uses the derived, truncated counts: headers holding 3.2 and 3.0 columns still have their cells
  // compared, and exit 1 through header_differences.
  if (a.header.rows != b.header.rows || a.header.columns != b.header.columns) {
    std::printf("shape differs: %s has %d rows x %d columns, %s has %d x %d; cells not compared\n", names[0],
                a.header.rows, a.header.columns, names[1], b.header.rows, b.header.columns);
    return DIFF_DIFFERENT;
  }

  cell_comparison r;
  progress_bar bar = progress_on_stderr();
  // The row and column counts of a serve for both grids, since the shapes are equal here.
  for (int64_t row = 0; row < a.raster.rows; ++row) {
    compare_row(raster_row(a.raster, row), raster_row(b.raster, row), row, a.raster.columns, a.header.nodata,
                b.header.nodata, static_cast<size_t>(o.positions), r);
    progress_step(bar, row + 1, a.raster.rows);
  }
  if (r.differing > 0) print_cells(r, raster_cells(a.raster));
  // The grids are the same only when all 12 header values match bit for bit and no cell differs.
  return header_differences == 0 && r.differing == 0 ? DIFF_SAME : DIFF_DIFFERENT;
}
