#include "raster/filter_band.h"

#include <cpl_conv.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <new>
#include <numeric>
#include <vector>

#include "compute/filter.h"
#include "grid/grid_header.h"
#include "raster/block_cache.h"
#include "raster/gdal_support.h"
#include "raster/output_type.h"

namespace {

// Aligning bands to blocks is worth at most this many rows per band.
constexpr int64_t MOST_ALIGNED_ROWS = 1024;

// The kernel's no-data value: cells read as missing are NaN, which is never
// above it, and every other value read is (-infinity is made missing).
constexpr float KERNEL_NODATA = -INFINITY;

int block_rows(GDALRasterBandH band) {
  int x = 0, y = 0;
  GDALGetBlockSize(band, &x, &y);
  return std::max(y, 1);
}

// Rows per band: what wavgrid streams with, rounded up to whole blocks of
// the output (so that each band fills its blocks and they can leave memory
// as it is written) and of the source when that stays small. Returns the
// rows and whether they are whole output blocks.
int64_t aligned_band_rows(int64_t rows, int64_t planned, int source_block, int output_block,
                          bool& whole_output_blocks) {
  const int64_t plain = std::min(rows, planned);
  const int64_t both = std::lcm(int64_t{source_block}, int64_t{output_block});
  const int64_t step = both <= MOST_ALIGNED_ROWS ? both : output_block;
  whole_output_blocks = step <= std::max(plain, MOST_ALIGNED_ROWS);
  if (!whole_output_blocks) return plain;
  return std::min(rows, (plain + step - 1) / step * step);
}

// The rows as they are stored, for writing and for the statistics: the
// means as they are when the type is float32 and a missing cell holds NaN;
// otherwise converted, missing cells as the no-data value.
struct stored_rows {
  GDALDataType type;
  output_nodata nodata;
  std::vector<unsigned char> bytes;
  bool as_is() const { return type == GDT_Float32 && std::isnan(nodata.value); }
  // Null when the memory for the converted rows cannot be had. Called on
  // the stream's writer and counter threads, where nothing may be thrown.
  const void* convert(const float* means, int64_t n) {
    if (as_is()) return means;
    try {
      bytes.resize(static_cast<size_t>(n * GDALGetDataTypeSizeBytes(type)));
    } catch (const std::bad_alloc&) {
      return nullptr;
    }
    convert_means(means, n, type, nodata.value, bytes.data());
    return bytes.data();
  }
};

// Offers the part's cells of a row of means to the statistics as GDAL will
// read them back: a cell is missing where it holds the declared no-data
// value, NaN, or (in a masked output) where the mask hides it; a value
// written into missing cells of an output that declares none is data to
// GDAL. Counts the valid cells whose stored value is the declared no-data.
struct statistics_feed {
  stored_rows stored;
  bool masked;
  std::vector<double> values;
  band_statistics stats;
  int64_t read_as_missing = 0;
  int64_t missing = 0;     // cells missing in the source, and so in the output
  bool no_memory = false;  // a row could not be converted: the statistics are incomplete
  void add(const float* means, int64_t n) {
    if (no_memory) return;
    for (int64_t i = 0; i < n; ++i) missing += std::isnan(means[i]) ? 1 : 0;
    const bool has = stored.nodata.set;
    const double nodata = stored.nodata.value;
    // Float32 cells are stored as they are; where missing cells are missing
    // to GDAL too (the declared value, NaN or a mask), the means are the
    // statistics' values as they stand.
    if (stored.type == GDT_Float32 && (has || std::isnan(nodata) || masked)) {
      if (has) read_as_missing += count_equal(means, n, nodata);
      statistics_add_row(stats, means, n, has, nodata);
      return;
    }
    const void* converted = stored.convert(means, n);
    try {
      values.resize(static_cast<size_t>(n));
    } catch (const std::bad_alloc&) {
      converted = nullptr;
    }
    if (converted == nullptr) {
      no_memory = true;
      return;
    }
    GDALCopyWords64(converted, stored.type, GDALGetDataTypeSizeBytes(stored.type), values.data(), GDT_Float64,
                    8, n);
    for (int64_t i = 0; i < n; ++i) {
      double& v = values[static_cast<size_t>(i)];
      if (std::isnan(means[i])) {
        if (masked) v = NAN;
      } else if (has && v == nodata) {
        ++read_as_missing;
      }
    }
    statistics_add_row(stats, values.data(), n, has, nodata);
  }
};

}  // namespace

cell_window window_reach(const cell_window& part, int64_t half_width, int64_t columns, int64_t rows) {
  cell_window r;
  r.column = std::max<int64_t>(0, part.column - half_width);
  r.row = std::max<int64_t>(0, part.row - half_width);
  r.columns = std::min(columns, part.column + part.columns + half_width) - r.column;
  r.rows = std::min(rows, part.row + part.rows + half_width) - r.row;
  return r;
}

band_result filter_band(const band_job& job, const std::function<void(double)>& progress) {
  band_result result;
  const cell_window& part = job.part;
  const cell_window& reach = job.reach;
  const int64_t columns = reach.columns;
  // Where the part lies in the rows read.
  const int64_t skip_rows = part.row - reach.row;
  const int64_t skip_columns = part.column - reach.column;
  std::atomic<bool> write_failed{false};
  std::atomic<bool> filter_failed{false};
  stored_rows written{job.type, job.nodata, {}};
  statistics_feed feed{{job.type, job.nodata, {}}, job.masked, {}, {}, 0, 0};
  const int cell_bytes = GDALGetDataTypeSizeBytes(job.type);
  bool whole_output_blocks = false;
  const filter_plan plan = plan_filter(job.kernel, columns, job.half_width);
  result.band_rows = aligned_band_rows(reach.rows, plan.band_rows, block_rows(job.source.band),
                                       block_rows(job.output), whole_output_blocks);
  // Blocks line up with the bands only when the part starts at the top.
  const bool flush_each_band = whole_output_blocks && skip_rows == 0;
  bound_block_cache(job.source.band, job.output, result.band_rows);

  // GDAL keeps its last error per thread: each side keeps its own words.
  std::string read_error, write_error;
  const auto read = [&](float* cells, int64_t first_row, int64_t rows) {
    if (read_band_rows(job.source, cells, reach.row + first_row, rows, &result.counts, reach.column, columns))
      return true;
    read_error = gdal_error_text();
    return false;
  };
  std::vector<double> marks;  // the marker band's values of the rows written
  const auto write = [&](const float* cells, int64_t first_row, int64_t rows) {
    // The rows of the part among those handed over.
    const int64_t begin = std::max(first_row, skip_rows);
    const int64_t end = std::min(first_row + rows, skip_rows + part.rows);
    if (begin >= end) return true;
    const int64_t n = (end - begin) * columns;
    const void* data = written.convert(cells + (begin - first_row) * columns, n);
    if (data == nullptr) {
      write_error = "not enough memory";
      write_failed = true;
      return false;
    }
    GDALRasterIOExtraArg extra;
    INIT_RASTERIO_EXTRA_ARG(extra);
    CPLErrorReset();
    bool ok = GDALRasterIOEx(job.output, GF_Write, 0, static_cast<int>(begin - skip_rows),
                             static_cast<int>(part.columns), static_cast<int>(end - begin),
                             const_cast<unsigned char*>(static_cast<const unsigned char*>(data)) +
                                 skip_columns * cell_bytes,
                             static_cast<int>(part.columns), static_cast<int>(end - begin), job.type,
                             cell_bytes, columns * cell_bytes, &extra) == CE_None;
    if (ok && job.marker != nullptr) {
      // The marker band says which cells of the part are missing.
      marks.resize(static_cast<size_t>((end - begin) * part.columns));
      for (int64_t r = begin; r < end; ++r) {
        const float* row = cells + (r - first_row) * columns + skip_columns;
        double* to = marks.data() + (r - begin) * part.columns;
        for (int64_t c = 0; c < part.columns; ++c) to[c] = std::isnan(row[c]) ? 0.0 : job.opaque;
      }
      ok = GDALRasterIO(job.marker, GF_Write, 0, static_cast<int>(begin - skip_rows),
                        static_cast<int>(part.columns), static_cast<int>(end - begin), marks.data(),
                        static_cast<int>(part.columns), static_cast<int>(end - begin), GDT_Float64, 0,
                        0) == CE_None;
      statistics_add_row(result.marker_stats, marks.data(), static_cast<int64_t>(marks.size()), false, 0);
    }
    // Finished blocks are written out now rather than kept in GDAL's
    // cache, so that memory stays bounded by the bands.
    if (ok && flush_each_band) ok = GDALFlushRasterCache(job.output) == CE_None;
    if (ok && flush_each_band && job.marker != nullptr) ok = GDALFlushRasterCache(job.marker) == CE_None;
    if (!ok) {
      write_error = gdal_error_text();
      write_failed = true;
    }
    return ok;
  };
  const stream_io io{read, write};

  filter_carry carry;  // the integer sums go on from band to band
  const band_filter_step step{KERNEL_NODATA, job.half_width, job.kernel, &carry};
  const band_filter_fn filter = [&](const row_band& band, float* out, int64_t begin, int64_t end,
                                    int threads) {
    if (write_failed || filter_failed) return;  // nothing more will be written
    if (!filter_stream_band(step, band, out, begin, end, threads)) {
      filter_failed = true;
      return;
    }
    // A missing cell stays missing, marked NaN until it is stored.
    for (int64_t row = begin; row < end; ++row) {
      const float* in = band_row(band, row);
      float* means = out + (row - begin) * columns;
      // Every cell stored, so that the loop runs on vectors.
      for (int64_t c = 0; c < columns; ++c) means[c] = cell_is_valid(in[c], KERNEL_NODATA) ? means[c] : NAN;
    }
  };
  int64_t offered = 0;  // rows offered to the statistics so far
  const auto count = [&](const float* values, int64_t) {
    const int64_t row = offered++;
    if (row >= skip_rows && row < skip_rows + part.rows) feed.add(values + skip_columns, part.columns);
  };
  const double part_rows = static_cast<double>(part.rows);
  const auto row_done = [&](int64_t row) {
    const double done = static_cast<double>(std::clamp<int64_t>(row + 1 - skip_rows, 0, part.rows));
    progress(done / part_rows);
  };
  const stream_outcome outcome =
      stream_rows(io, stream_grid{reach.rows, columns, job.half_width},
                  band_layout{result.band_rows, plan_carries(plan, job.half_width, result.band_rows)},
                  job.kernel.threads, filter, row_done, count);
  result.status = outcome.status;
  // A band the kernel could not filter fails the run as the stream's own
  // buffers do: the configuration names only targets this CPU runs, so
  // memory is what is left to fail.
  if (filter_failed || feed.no_memory) result.status = stream_status::no_memory;
  result.stats = feed.stats;
  result.read_as_missing = feed.read_as_missing;
  result.missing = feed.missing;
  if (outcome.status == stream_status::read_short) result.gdal_error = read_error;
  if (outcome.status == stream_status::write_short) result.gdal_error = write_error;
  return result;
}
