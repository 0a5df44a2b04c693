/*
 * Reads and writes grid files made of a header of GRID_HEADER_VALUES 4-byte values followed by the
 * cells as 4-byte floats. Six statistics floats sit in the header at GRID_STATS_POSITION. Failures
 * go into an optional error code that keeps the first errno seen, or EIO when errno is unset.
 * grid_save opens the file, writes the header and then the cells, and its close decides the final
 * result.
 */
#include "grid/grid_file.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

// Returns how many whole 4-byte values were read. A short file leaves the remaining raw values
// zero, and header_derive still runs on it.
int grid_read_header(FILE* in, grid_header& h) {
  h = grid_header{};
  unsigned char bytes[GRID_HEADER_BYTES] = {};
  const size_t got = std::fread(bytes, 1, sizeof bytes, in);
  const int values = static_cast<int>(got / 4);
  // Copy whole values only: the bytes of a value cut short stay 0.
  std::memcpy(h.raw, bytes, static_cast<size_t>(values) * 4);
  header_derive(h);
  return values;
}

int grid_write_header(FILE* out, const grid_header& h) {
  return static_cast<int>(std::fwrite(h.raw, 4, GRID_HEADER_VALUES, out));
}

int64_t grid_read_cells(FILE* in, float* cells, int64_t n) {
  if (n <= 0) return 0;
  return static_cast<int64_t>(std::fread(cells, 4, static_cast<size_t>(n), in));
}

int64_t grid_write_cells(FILE* out, const float* cells, int64_t n) {
  if (n <= 0) return 0;
  return static_cast<int64_t>(std::fwrite(cells, 4, static_cast<size_t>(n), out));
}

int64_t grid_read_values(FILE* in, grid_raster& r) {
  return grid_read_cells(in, r.cells.get(), raster_cells(r));
}

// Seeks to byte 4 * GRID_STATS_POSITION from the file start and overwrites the six floats there.
// Returns 0 when the seek fails, otherwise how many floats were written.
int grid_write_stats(FILE* out, const grid_stats& s) {
  if (std::fseek(out, 4 * GRID_STATS_POSITION, SEEK_SET) != 0) return 0;
  const float values[6] = {s.count, s.minimum, s.maximum, s.sum, s.mean, s.std_dev};
  return static_cast<int>(std::fwrite(values, 4, 6, out));
}

int64_t grid_write_values(FILE* out, const grid_raster& r) {
  return grid_write_cells(out, r.cells.get(), raster_cells(r));
}

// Returns -1 both when fstat fails and for anything that is not a regular file, such as a pipe.
int64_t regular_file_size(FILE* f) {
  struct stat st;
  if (fstat(fileno(f), &st) != 0 || !S_ISREG(st.st_mode)) return -1;
  return static_cast<int64_t>(st.st_size);
}

void header_set_stats(grid_header& h, const grid_stats& s) {
  const float values[6] = {s.count, s.minimum, s.maximum, s.sum, s.mean, s.std_dev};
  std::memcpy(&h.raw[GRID_STATS_POSITION], values, sizeof values);
}

// A later failure never overwrites an error already noted.
void grid_note_error(int* error) {
  if (error != nullptr && *error == 0) *error = errno != 0 ? errno : EIO;
}

FILE* grid_open_written(const char* path, int* error) {
  if (error != nullptr) *error = 0;
  errno = 0;
  FILE* f = std::fopen(path, "wb");
  if (f == nullptr) grid_note_error(error);
  return f;
}

// Always flushes and closes f, even when ok is already false. errno is cleared before each call so
// a stale value is not reported.
bool grid_close_written(FILE* f, bool ok, int* error) {
  // A full disk often shows only here, when the last buffered bytes go out.
  errno = 0;
  if (std::fflush(f) != 0) {
    grid_note_error(error);
    ok = false;
  }
  errno = 0;
  if (std::fclose(f) != 0) {
    grid_note_error(error);
    ok = false;
  }
  return ok;
}

bool grid_save(const char* path, const grid_header& h, const grid_raster& r, int* error) {
  FILE* f = grid_open_written(path, error);
  if (f == nullptr) return false;
  errno = 0;
  // The cells are skipped once the header comes up short.
  const bool ok = grid_write_header(f, h) == GRID_HEADER_VALUES && grid_write_values(f, r) == raster_cells(r);
  if (!ok) grid_note_error(error);
  return grid_close_written(f, ok, error);
}
