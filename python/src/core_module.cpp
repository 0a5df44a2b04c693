// wavgrid._core: the compute library and the grid file on numpy buffers.
//
// The Python layer (wavgrid/__init__.py) checks and converts its arguments
// and raises the exceptions; these functions take buffers that are already
// what they need (float32, C order, the right shapes) and report problems
// as return values. Every function that runs over cells releases the GIL.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "compute/direct/focal_mean_simd.h"
#include "compute/filter.h"
#include "compute/kernel_environment.h"
#include "compute/stats.h"
#include "grid/float_exact.h"
#include "grid/grid_file.h"
#include "grid/grid_open.h"
#include "grid/grid_raster.h"
#include "raster_binding.h"
#include "wavgrid/messages.h"

namespace py = pybind11;

namespace {

// Buffers are passed without conversion: a float32 array in C order is
// used where it lies, and anything else is refused (the Python layer has
// converted and checked it already; shapes are checked again here, so that
// no call can reach memory outside its arrays).
using cells_in = py::array_t<float, py::array::c_style>;

// Filters a rows x columns grid with the same kernel and the same
// environment settings as the wavgrid command, and writes into `out` the
// part of the result whose top left cell is (first_row, first_column) and
// whose shape is out's: the whole result when out has the grid's shape.
// Cells not greater than `threshold` are empty; the kernel writes them as
// `threshold`, and when `refill` is set they are written as `fill` instead,
// each row as soon as it is final. `threads` 0 keeps the environment's
// count. `rounding` names how each mean is rounded: "sequential" (the
// float32 sum in row order) or "once" (kernel_config.rounding). Returns
// false when the configured SIMD target cannot run here.
//
// Rows outside the part are not computed. The kernel computes whole rows,
// so a part narrower than the grid is computed a pass of rows at a time
// into a scratch band, and its columns copied out: no result of the whole
// grid's size is ever held.
bool filter(const cells_in& values, cells_in& out, int64_t half_width, float threshold, float fill,
            bool refill, int threads, int64_t first_row, int64_t first_column, const std::string& rounding) {
  if (values.ndim() != 2 || out.ndim() != 2) throw py::value_error("filter takes two 2-D float32 arrays");
  if (rounding != "sequential" && rounding != "once")
    throw py::value_error("filter's rounding is \"sequential\" or \"once\", not \"" + rounding + "\"");
  const int64_t rows = values.shape(0);
  const int64_t columns = values.shape(1);
  const int64_t out_rows = out.shape(0);
  const int64_t out_columns = out.shape(1);
  if (first_row < 0 || first_column < 0 || out_rows > rows - first_row ||
      out_columns > columns - first_column)
    throw py::value_error("filter's output part must lie within the grid");
  const float* in = values.data();
  float* result = out.mutable_data();
  kernel_config config = kernel_from_environment();
  if (threads > 0) config.threads = threads;
  config.rounding = rounding == "once" ? rounding_mode::once : rounding_mode::sequential;
  const row_band band{in, 0, rows, columns, rows};
  const bool whole_rows = out_columns == columns;
  const int64_t pass =
      whole_rows ? std::max<int64_t>(out_rows, 1) : filter_pass_rows(out_rows, columns, half_width);
  // Kept from call to call, so that a thread filtering tile after tile
  // does not take its pages afresh each time.
  thread_local kept_scratch kept_band;
  float* scratch = nullptr;
  if (!whole_rows) {
    scratch = static_cast<float*>(kept_band.reserve(sizeof(float) * static_cast<size_t>(pass * columns)));
    if (scratch == nullptr) throw std::bad_alloc();
  }
  int64_t pass_begin = first_row;
  // Where the kernel writes row `row` of the grid.
  const auto computed_row = [&](int64_t row) {
    return whole_rows ? result + (row - first_row) * columns : scratch + (row - pass_begin) * columns;
  };
  row_done_fn row_done;
  if (refill || !whole_rows) {
    row_done = [&](int64_t row) {
      const float* cells = in + row * columns + first_column;
      float* filtered = computed_row(row) + first_column;
      if (refill)
        for (int64_t c = 0; c < out_columns; ++c)
          if (!cell_is_valid(cells[c], threshold)) filtered[c] = fill;
      if (!whole_rows)
        std::memcpy(result + (row - first_row) * out_columns, filtered, sizeof(float) * out_columns);
    };
  }
  py::gil_scoped_release unlocked;
  // The integer sums go on from pass to pass, as within one call.
  filter_carry carry;
  const int64_t end = first_row + out_rows;
  do {
    const int64_t pass_end = std::min(end, pass_begin + pass);
    if (!filter_band(band, computed_row(pass_begin), pass_begin, pass_end, threshold, half_width, config,
                     row_done, &carry))
      return false;
    pass_begin = pass_end;
  } while (pass_begin < end);
  return true;
}

// A new rows x columns float32 array (contents undefined) in memory that
// asks for huge pages, as the command's buffers do: writing a fresh array of
// a large grid then takes a fault every 2 MiB rather than every 4 KiB,
// which is most of what filtering into it costs at small windows.
py::array_t<float> empty_cells(int64_t rows, int64_t columns) {
  if (rows < 0 || columns < 0 || (columns > 0 && rows > INT64_MAX / columns))
    throw py::value_error("empty_cells takes two counts");
  float* cells = cells_allocate(rows * columns);
  if (cells == nullptr) throw std::bad_alloc();
  py::capsule owner(cells, [](void* p) { std::free(p); });
  return py::array_t<float>({rows, columns}, cells, owner);
}

// Whether no cell is below `floor` (NaN cells aside): then "equal to
// floor" and "not greater than floor" pick the same empty cells.
bool nothing_below(const cells_in& values, float floor) {
  const float* cells = values.data();
  const int64_t n = values.size();
  py::gil_scoped_release unlocked;
  bool below = false;
  for (int64_t i = 0; i < n; ++i) below |= cells[i] < floor;
  return !below;
}

// A statistics accumulation as a tuple, so that Python can carry it from
// one piece of a grid to the next: cells offered piece after piece, in
// order, give the bits of offering them all at once.
using stats_state = std::tuple<double, double, double, double, double, double, int64_t, int64_t>;

stats_state state_of(const stats_accumulator& s) {
  return {s.threshold, s.count, s.sum, s.sum_squares, s.minimum, s.maximum, s.blocks_in_order, s.backoff};
}

stats_accumulator accumulator_of(const stats_state& state) {
  stats_accumulator s;
  std::tie(s.threshold, s.count, s.sum, s.sum_squares, s.minimum, s.maximum, s.blocks_in_order, s.backoff) =
      state;
  return s;
}

stats_state stats_begin(float nodata) {
  stats_accumulator s;
  stats_reset(s, nodata);
  return state_of(s);
}

// Offers the cells, in C order, to the accumulation `state`.
stats_state stats_fold(const stats_state& state, const cells_in& values) {
  stats_accumulator s = accumulator_of(state);
  const float* cells = values.data();
  const int64_t n = values.size();
  {
    py::gil_scoped_release unlocked;
    stats_add_row(s, cells, n);
  }
  return state_of(s);
}

// The statistics block of an accumulation, in header order.
std::vector<float> stats_end(const stats_state& state) {
  const grid_stats g = stats_finish(accumulator_of(state));
  return {g.count, g.minimum, g.maximum, g.sum, g.mean, g.std_dev};
}

// The statistics block wavgrid stores for these cells, offered in order.
std::vector<float> statistics(const cells_in& values, float nodata) {
  return stats_end(stats_fold(stats_begin(nodata), values));
}

std::string dimension_problem(const std::string& path, const char* what, dim_problem p, float value) {
  if (p == dim_problem::none) return {};
  char count[64];
  header_count_text(value, count, sizeof count);
  const int size = std::snprintf(nullptr, 0, msg::BAD_DIMENSION, path.c_str(), what, count);
  std::string text(size, '\0');
  std::snprintf(text.data(), size + 1, msg::BAD_DIMENSION, path.c_str(), what, count);
  if (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

// Reads the header of the grid file `file` (the path's bytes) and checks it
// as wavgrid does before it reads cells: usable counts, and a file long
// enough for them. Messages name the file as `path`.
std::tuple<py::bytes, int64_t, int64_t, std::string, int> inspect_grid(const std::string& file,
                                                                       const std::string& path) {
  grid_header h{};
  std::string problem;
  int64_t size = -1;
  // Only a regular file can be mapped. Anything else (a pipe, a device) is
  // refused before it is opened, which could wait for a writer, and again
  // after, should it have been replaced in between.
  const std::string not_regular =
      path + " is not a regular file: a grid file is mapped into memory, so it must be one";
  struct stat st;
  if (stat(file.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode))
    return {py::bytes(), 0, 0, not_regular, 0};
  FILE* f = nullptr;
  errno = 0;
  const open_result opened = open_grid_input(file.c_str(), &f);
  if (opened == open_result::is_directory) return {py::bytes(), 0, 0, {}, EISDIR};
  if (opened != open_result::ok) return {py::bytes(), 0, 0, {}, errno != 0 ? errno : EIO};
  file_closer closer{f};
  const int read = grid_read_header(f, h);
  size = regular_file_size(f);
  char line[512];
  if (size < 0) {
    problem = not_regular;
  } else if (read < GRID_HEADER_VALUES) {
    std::snprintf(line, sizeof line,
                  " (a grid file starts with a %lld-byte header; this file has %lld bytes)",
                  static_cast<long long>(GRID_HEADER_BYTES), static_cast<long long>(size));
    problem = "error reading from " + path + line;
  } else {
    problem = dimension_problem(path, "columns", h.columns_problem, header_value(h, 0));
    if (problem.empty()) problem = dimension_problem(path, "rows", h.rows_problem, header_value(h, 1));
    if (problem.empty() && header_cells(h) > 0 && static_cast<uint64_t>(size) < header_file_bytes(h)) {
      std::snprintf(line, sizeof line,
                    " (the header gives %d rows and %d columns, which take %llu bytes; the file has %lld)",
                    h.rows, h.columns, static_cast<unsigned long long>(header_file_bytes(h)),
                    static_cast<long long>(size));
      problem = "Fehler beim Lesen der Werte aus " + path + line;
    }
  }
  char bytes[GRID_HEADER_BYTES];
  for (int i = 0; i < GRID_HEADER_VALUES; ++i)
    for (int b = 0; b < 4; ++b) bytes[4 * i + b] = static_cast<char>(h.raw[i] >> (8 * b));
  return {py::bytes(bytes, sizeof bytes), h.rows, h.columns, problem, 0};
}

// Writes the grid file `file` (a path's bytes): `header` (48 bytes) with
// positions 0, 1, 5 and the statistics block set from the cells and
// `nodata`, then the cells. Returns 0, or the errno of the first failure.
int write_grid(const std::string& file, const cells_in& values, float nodata, const std::string& header) {
  if (values.ndim() != 2 || header.size() != GRID_HEADER_BYTES)
    throw py::value_error("write_grid takes a 2-D float32 array and 48 header bytes");
  grid_header h{};
  for (int i = 0; i < GRID_HEADER_VALUES; ++i)
    for (int b = 0; b < 4; ++b)
      h.raw[i] |= static_cast<uint32_t>(static_cast<unsigned char>(header[4 * i + b])) << (8 * b);
  const int64_t rows = values.shape(0);
  const int64_t columns = values.shape(1);
  header_set(h, 0, static_cast<float>(columns));
  header_set(h, 1, static_cast<float>(rows));
  header_set(h, 5, nodata);
  header_derive(h);
  const std::vector<float> stats = statistics(values, nodata);
  header_set_stats(h, grid_stats{stats[0], stats[1], stats[2], stats[3], stats[4], stats[5]});

  py::gil_scoped_release unlocked;
  int error = 0;
  FILE* f = grid_open_written(file.c_str(), &error);
  if (f == nullptr) return error;
  bool ok = grid_write_header(f, h) == GRID_HEADER_VALUES;
  if (!ok) grid_note_error(&error);
  const int64_t n = rows * columns;
  if (ok && grid_write_cells(f, values.data(), n) != n) {
    ok = false;
    grid_note_error(&error);
  }
  grid_close_written(f, ok, &error);
  return error;
}

std::vector<std::string> kernel_names() {
  std::vector<std::string> names;
  for (const int64_t target : kernel_targets()) names.emplace_back(kernel_target_name(target));
  return names;
}

}  // namespace

PYBIND11_MODULE(_core, m) {
  m.doc() = "wavgrid's compute library on float32 buffers (use the functions of the wavgrid package)";
  m.def("filter", &filter, py::arg("values").noconvert(), py::arg("out").noconvert(), py::arg("half_width"),
        py::arg("threshold"), py::arg("fill"), py::arg("refill"), py::arg("threads"),
        py::arg("first_row") = 0, py::arg("first_column") = 0, py::kw_only(),
        py::arg("rounding") = "sequential");
  m.def("empty_cells", &empty_cells, py::arg("rows"), py::arg("columns"));
  m.def("nothing_below", &nothing_below, py::arg("values").noconvert(), py::arg("floor"));
  m.def("statistics", &statistics, py::arg("values").noconvert(), py::arg("nodata"));
  m.def("stats_begin", &stats_begin, py::arg("nodata"));
  m.def("stats_fold", &stats_fold, py::arg("state"), py::arg("values").noconvert());
  m.def("stats_end", &stats_end, py::arg("state"));
  m.def("inspect_grid", &inspect_grid, py::arg("file"), py::arg("path"));
  m.def("write_grid", &write_grid, py::arg("file"), py::arg("values").noconvert(), py::arg("nodata"),
        py::arg("header"));
  m.def("kernel_targets", &kernel_names);
  add_raster_functions(m);
  m.attr("MAX_THREADS") = KERNEL_MAX_THREADS;
  m.attr("FLOAT_EXACT_INTEGERS") = FLOAT_EXACT_INTEGERS;
}
