#include "wavgrid/driver.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "compute/band_stream.h"
#include "compute/filter.h"
#include "compute/kernel_environment.h"
#include "compute/stats.h"
#include "compute/thread_pool.h"
#include "grid/grid_file.h"
#include "grid/grid_open.h"
#include "wavgrid/messages.h"

namespace {

// The arguments the command reads: in-Grid, out-Grid, windowsize. Any after
// them are ignored.
constexpr int ARGUMENTS_READ = 3;

// Reads one line of standard input without its line end (and without the
// trailing "\r"s a DOS terminal or a doubled conversion leaves). A NUL ends
// the name, since no file name holds one: a line that starts with a NUL
// (binary data read as a typed line) is an empty answer. End of input counts
// as an empty line.
std::string read_name_line() {
  std::fflush(stdout);  // the prompt must be visible before we block
  std::string line;
  int ch;
  while ((ch = std::getchar()) != EOF && ch != '\n') line.push_back(static_cast<char>(ch));
  line.erase(std::min(line.find('\0'), line.size()));
  while (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

// Asks for a new name after a failed open. Returns false on an empty answer.
bool ask_again(std::string& name) {
  std::fputs(msg::PROMPT, stdout);
  name = read_name_line();
  if (name.empty()) return false;
  std::fputs(msg::RETRY, stdout);
  return true;
}

bool open_input_loop(std::string& name, FILE** in) {
  for (;;) {
    const open_result r = open_grid_input(name.c_str(), in);
    if (r == open_result::ok) return true;
    if (r == open_result::is_directory) std::printf(msg::INPUT_IS_DIRECTORY, name.c_str());
    std::printf(msg::CANNOT_OPEN_INPUT, name.c_str());
    if (!ask_again(name)) return false;
  }
}

bool open_output_loop(std::string& name, FILE* input, FILE** out) {
  for (;;) {
    const open_result r = open_grid_output(name.c_str(), input, out);
    if (r == open_result::ok) return true;
    if (r == open_result::same_as_input) std::printf(msg::OUTPUT_IS_INPUT, name.c_str());
    std::printf(msg::CANNOT_OPEN_OUTPUT, name.c_str());
    if (!ask_again(name)) return false;
  }
}

// The standard decimal conversion, clamped to the signed 32-bit range.
int32_t parse_window(const char* text) {
  errno = 0;
  const long long v = std::strtoll(text, nullptr, 10);
  if (v > INT32_MAX) return INT32_MAX;
  if (v < INT32_MIN) return INT32_MIN;
  return static_cast<int32_t>(v);
}

bool window_is_valid(int32_t window) { return window % 2 == 1 && window > 1; }

// Reports an unusable header dimension; returns true when there was one.
bool report_dimension(const char* input, const char* what, dim_problem p, float value) {
  if (p == dim_problem::none) return false;
  char text[64];
  header_count_text(value, text, sizeof text);
  std::printf(msg::BAD_DIMENSION, input, what, text);
  return true;
}

// The two files of a run, with the names they were opened by (a name typed
// at a prompt replaces the argument).
struct run_files {
  std::string in_name;
  std::string out_name;
  file_closer in;
  file_closer out;
};

// What the header told and what became of writing it.
struct run_grid {
  grid_header header{};
  int64_t half_width = 0;
  int64_t cells = 0;
  int64_t size = -1;  // the input's size; -1 when it is not a regular file
  // The statistics are written over the header once every row is done. If
  // the header itself cannot reach the file (a full disk), neither can they,
  // whether or not the cells have been streamed out in between.
  bool header_reached_file = false;
};

// What filtering the rows left behind.
struct run_rows {
  stats_accumulator stats{};
  int32_t dots = 0;  // rows reported done, one dot each
  stream_outcome outcome{stream_status::ok, 0};
  grid_raster output;  // the whole output, when the input was read whole
};

// Open: both files, asking for other names until they open. Returns false
// on an empty answer.
bool open_files(run_files& files) {
  if (!open_input_loop(files.in_name, &files.in.f)) return false;
  return open_output_loop(files.out_name, files.in.f, &files.out.f);
}

// Check: reads the header and writes it to the output, then refuses a
// header whose counts are unusable or a regular file too short for its
// cells. Returns STATUS_OK to go on, else the run's status.
int check_grid(run_files& files, output_extent& extent, run_grid& grid) {
  if (grid_read_header(files.in.f, grid.header) < GRID_HEADER_VALUES)
    std::printf(msg::HEADER_READ, files.in_name.c_str());
  if (grid_write_header(files.out.f, grid.header) < GRID_HEADER_VALUES)
    std::printf(msg::HEADER_WRITE, files.out_name.c_str(), 0);  // no row is done yet
  grid.header_reached_file = std::fflush(files.out.f) == 0;
  extent.mark();

  const grid_header& h = grid.header;
  const char* in_name = files.in_name.c_str();
  const bool bad_columns = report_dimension(in_name, "columns", h.columns_problem, header_value(h, 0));
  const bool bad_rows = report_dimension(in_name, "rows", h.rows_problem, header_value(h, 1));
  if (bad_columns || bad_rows) return STATUS_BAD_GRID;

  // A regular file too short for its cells is found before any memory is
  // taken, so a header that claims a huge grid cannot make us allocate it.
  grid.cells = header_cells(h);
  grid.size = regular_file_size(files.in.f);
  if (grid.cells > 0 && grid.size >= 0 && static_cast<uint64_t>(grid.size) < header_file_bytes(h)) {
    std::printf(msg::VALUES_READ, in_name);
    return STATUS_READ;
  }
  return STATUS_OK;
}

// Stream: filters every row, printing a dot for each and summing the
// statistics. A regular file streams through memory in bands. Anything
// else (a pipe) is read whole first, so that a short input is found before
// any output.
void filter_rows(const run_files& files, const run_grid& grid, run_rows& rows) {
  const grid_header& h = grid.header;
  stats_reset(rows.stats, h.nodata);
  // On a terminal each dot is shown as it is printed; into a file or pipe
  // the dots are buffered like any other output.
  const bool live_dots = isatty(fileno(stdout)) != 0;
  const row_done_fn print_dot = [&](int64_t) {
    std::fputs(msg::DOT, stdout);
    if (live_dots) std::fflush(stdout);
    ++rows.dots;
  };
  // The configuration names only targets this CPU runs, so a band the
  // kernel could not filter lacked memory: the run ends as for a grid that
  // cannot be held.
  const kernel_config kernel = kernel_from_environment();
  if (grid.size >= 0) {
    filter_carry carry;  // the integer sums go on from band to band
    const band_filter_step step{h.nodata, grid.half_width, kernel, &carry};
    std::atomic<bool> filter_failed{false};
    const band_filter_fn filter = [&](const row_band& band, float* out, int64_t begin, int64_t end,
                                      int threads) {
      if (filter_failed) return;  // the run fails: the bands left need no work
      if (!filter_stream_band(step, band, out, begin, end, threads)) filter_failed = true;
    };
    rows.outcome = stream_filter(
        files.in.f, files.out.f, stream_grid{h.rows, h.columns, grid.half_width},
        plan_band_layout(plan_filter(kernel, h.columns, grid.half_width), grid.half_width), kernel.threads,
        filter, print_dot, [&](const float* values, int64_t n) { stats_add_row(rows.stats, values, n); });
    if (filter_failed) rows.outcome.status = stream_status::no_memory;
    return;
  }
  grid_raster input;
  if (kernel.threads > 1 && pool_start() != pool_status::ok) {
    rows.outcome.status = stream_status::no_thread;
  } else if (!raster_create(input, h.rows, h.columns) || !raster_create(rows.output, h.rows, h.columns)) {
    rows.outcome.status = stream_status::no_memory;
  } else if (grid_read_values(files.in.f, input) != grid.cells) {
    rows.outcome.status = stream_status::read_short;
  } else {
    const row_done_fn row_done = [&](int64_t row) {
      stats_add_row(rows.stats, raster_row(rows.output, row), rows.output.columns);
      print_dot(row);
    };
    if (!filter_grid(input, rows.output, h.nodata, grid.half_width, kernel, row_done))
      rows.outcome.status = stream_status::no_memory;
  }
}

// Finish: reports how filtering ended, writes the statistics over the
// header and makes sure every byte reached the output. Returns the run's
// status.
int finish_run(run_files& files, const run_grid& grid, run_rows& rows, output_extent& extent) {
  const char* in_name = files.in_name.c_str();
  const char* out_name = files.out_name.c_str();
  if (rows.outcome.status == stream_status::no_memory) {
    if (rows.dots > 0) std::fputs(msg::END_OF_DOTS, stdout);
    std::printf(msg::NO_MEMORY, grid.header.rows, grid.header.columns, in_name);
    return STATUS_BAD_GRID;
  }
  if (rows.outcome.status == stream_status::no_thread) {
    if (rows.dots > 0) std::fputs(msg::END_OF_DOTS, stdout);
    std::printf(msg::NO_THREAD, in_name);
    return STATUS_BAD_GRID;
  }
  if (rows.outcome.status == stream_status::read_short) {
    // Only a file that shrinks while it is read gets here after some rows
    // were filtered: their output is cut back to the header when the run
    // ends, as the extent reaches no further.
    if (rows.dots > 0) std::fputs(msg::END_OF_DOTS, stdout);
    std::printf(msg::VALUES_READ, in_name);
    return STATUS_READ;
  }
  std::fputs(msg::END_OF_DOTS, stdout);
  extent.mark();

  FILE* out = files.out.f;
  const int stats_written = grid.header_reached_file ? grid_write_stats(out, stats_finish(rows.stats)) : 0;
  if (stats_written < GRID_STATS_VALUES) std::printf(msg::STATS_WRITE, out_name, rows.dots);

  // A write error may only show when buffered bytes reach the file, and a
  // failed flush inside an earlier seek leaves only the stream's error flag.
  bool written = rows.outcome.status != stream_status::write_short;
  if (grid.size < 0) written = grid_write_values(out, rows.output) == grid.cells;
  extent.mark();
  // An older, longer file that cannot be cut would end in stale bytes.
  written = extent.cut() && written;
  written = std::fflush(out) == 0 && !std::ferror(out) && written;
  const bool closed = std::fclose(out) == 0;
  files.out.f = nullptr;
  if (!written || !closed) {
    std::printf(msg::VALUES_WRITE, out_name);
    return STATUS_WRITE;
  }
  std::fclose(files.in.f);
  files.in.f = nullptr;
  return STATUS_OK;
}

}  // namespace

int wavgrid_run(int argc, char** argv) {
  std::fputs(msg::BANNER, stdout);
  if (argc < 1 + ARGUMENTS_READ) {
    std::fputs(msg::DESCRIPTION, stdout);
    std::fputs(msg::USAGE, stdout);
    return STATUS_USAGE;
  }
  run_files files{argv[1], argv[2], {}, {}};
  if (!open_files(files)) return STATUS_USAGE;
  // However the run ends, the output ends after the last byte it wrote.
  output_extent extent{files.out.f};

  const int32_t window = parse_window(argv[3]);
  if (!window_is_valid(window)) {
    std::fputs(msg::BAD_WINDOW, stdout);
    return STATUS_WINDOW;
  }
  run_grid grid;
  grid.half_width = window / 2;
  const int checked = check_grid(files, extent, grid);
  if (checked != STATUS_OK) return checked;

  run_rows rows;
  filter_rows(files, grid, rows);
  return finish_run(files, grid, rows, extent);
}
