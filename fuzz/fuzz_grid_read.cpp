// Arbitrary bytes as a grid file, run through wavgrid itself (open, header
// check, streamed read, filter, statistics, write), and the outcome checked
// against what the file's size and header say it must be: the status, the
// message, and the output's size and bytes.
//
// Input: one byte of settings (window size, threads, integer sums, the
// segmented sums forced), then the grid file's bytes. The output file is the
// previous run's, so every run also writes over an existing file in place.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "compute/definition/focal_mean.h"
#include "compute/stats.h"
#include "fuzz_check.h"
#include "grid/grid_file.h"
#include "wavgrid/driver.h"

namespace {

int in_fd = -1, out_fd = -1, stdout_fd = -1;

std::string fd_path(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

std::string fd_bytes(int fd) {
  std::string s;
  char buf[1 << 16];
  ssize_t n;
  off_t at = 0;
  while ((n = pread(fd, buf, sizeof buf, at)) > 0) {
    s.append(buf, static_cast<size_t>(n));
    at += n;
  }
  return s;
}

// A header count as the format defines it, worked out here on its own:
// truncated toward zero, unusable when NaN, infinite, at most -1 or at
// least 2^31.
bool count_of(float v, int64_t* count) {
  if (std::isnan(v) || std::isinf(v) || v <= -1.0f || v >= 2147483648.0f) return false;
  *count = static_cast<int64_t>(std::trunc(static_cast<double>(v)));
  return true;
}

float value_at(const std::string& file, size_t position) {
  float v = 0;
  if (file.size() >= 4 * (position + 1)) std::memcpy(&v, file.data() + 4 * position, 4);
  return v;
}

// The output a complete run writes: header positions 0..5 as read (cut
// values zero), the statistics of the filtered cells, the filtered cells.
std::string expected_output(const std::string& file, int64_t rows, int64_t columns, int64_t half_width) {
  grid_header h{};
  const size_t whole = std::min<size_t>(file.size() / 4, GRID_HEADER_VALUES);
  std::memcpy(h.raw, file.data(), whole * 4);
  const float nodata = value_at(file, 5);
  grid_raster in, out;
  FUZZ_CHECK(raster_create(in, rows, columns) && raster_create(out, rows, columns), "raster");
  if (rows * columns > 0) std::memcpy(in.cells.get(), file.data() + GRID_HEADER_BYTES, 4 * rows * columns);
  focal_mean_rows(in, out, 0, rows, nodata, half_width);
  stats_accumulator s;
  stats_reset(s, nodata);
  for (int64_t i = 0; i < rows * columns; ++i) stats_add(s, static_cast<double>(out.cells[i]));
  header_set_stats(h, stats_finish(s));
  std::string bytes(reinterpret_cast<const char*>(h.raw), GRID_HEADER_BYTES);
  bytes.append(reinterpret_cast<const char*>(out.cells.get()), 4 * static_cast<size_t>(rows * columns));
  return bytes;
}

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  in_fd = memfd_create("in.grd", 0);
  out_fd = memfd_create("out.grd", 0);
  stdout_fd = memfd_create("stdout", 0);
  // No typed names: a failed open would read standard input.
  std::freopen("/dev/null", "r", stdin);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return -1;
  const uint8_t settings = data[0];
  const std::string file(reinterpret_cast<const char*>(data + 1), size - 1);
  const int64_t window = (settings & 15) == 15 ? 301 : 3 + 2 * (settings & 15);
  const int threads = 1 + ((settings >> 4) & 3);
  setenv("WAVGRID_THREADS", std::to_string(threads).c_str(), 1);
  setenv("WAVGRID_LATTICE", (settings & 64) != 0 ? "off" : "on", 1);
  setenv("WAVGRID_SEGMENTS", (settings & 128) != 0 ? "on" : "auto", 1);

  int64_t columns = 0, rows = 0;
  // Both counts are read, whether or not the first is usable.
  const bool columns_usable = count_of(value_at(file, 0), &columns);
  const bool rows_usable = count_of(value_at(file, 1), &rows);
  const bool usable = columns_usable && rows_usable;
  // A grid of no cells but two billion rows prints two billion dots: right,
  // and too slow to be worth a run.
  if (usable && columns * rows == 0 && rows > 100000) return -1;

  FUZZ_CHECK(ftruncate(in_fd, 0) == 0 &&
                 pwrite(in_fd, file.data(), file.size(), 0) == static_cast<ssize_t>(file.size()),
             "writing the input");
  // What wavgrid prints goes to a file of its own, to be read back (here,
  // since libFuzzer may point standard output elsewhere after starting).
  std::fflush(stdout);
  FUZZ_CHECK(ftruncate(stdout_fd, 0) == 0 && dup2(stdout_fd, STDOUT_FILENO) >= 0, "capturing stdout");
  std::rewind(stdout);
  std::string in_name = fd_path(in_fd), out_name = fd_path(out_fd), window_text = std::to_string(window);
  char arg0[] = "wavgrid";
  char* argv[] = {arg0, in_name.data(), out_name.data(), window_text.data(), nullptr};
  const int status = wavgrid_run(4, argv);
  std::fflush(stdout);
  const std::string printed = fd_bytes(stdout_fd);
  const std::string output = fd_bytes(out_fd);
  FUZZ_CHECK(fd_bytes(in_fd) == file, "the input changed");

  FUZZ_CHECK(contains(printed, "error reading from") == (file.size() < GRID_HEADER_BYTES),
             "a short header is reported exactly when the file is shorter than a header");
  if (!usable) {
    FUZZ_CHECK(status == 5 && contains(printed, "invalid grid header"), "unusable counts: status 5");
    return 0;
  }
  const uint64_t needed =
      GRID_HEADER_BYTES + 4 * static_cast<uint64_t>(columns) * static_cast<uint64_t>(rows);
  if (columns * rows > 0 && file.size() < needed) {
    FUZZ_CHECK(status == 2 && contains(printed, "Fehler beim Lesen der Werte aus"), "short file: status 2");
    FUZZ_CHECK(output.size() == GRID_HEADER_BYTES, "short file: the output is the header alone");
    return 0;
  }
  FUZZ_CHECK(status == 0, "a complete file filters");
  const std::string short_header =
      file.size() < GRID_HEADER_BYTES ? "error reading from " + in_name + "\n" : "";
  FUZZ_CHECK(printed == "wavgrid v1.0 by Tesmark\n" + short_header + std::string(rows, '.') + "\n",
             "the banner, one dot per row, a line end");
  FUZZ_CHECK(output == expected_output(file, rows, columns, window / 2), "the output bytes");
  return 0;
}
