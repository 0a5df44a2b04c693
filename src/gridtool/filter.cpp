// gridtool filter: the bands of a raster GDAL reads, filtered by wavgrid's
// focal mean and written as a raster again, in one pass per band. A cell is
// missing where GDAL says so (raster_cells.h); every other cell is valid and
// becomes the mean of the valid cells of its window, computed by the same
// kernel as wavgrid's. The rows stream through memory in bands, read from
// the source and written to the output while the kernel works on all cores.
#include "compute/filter.h"

#include <cpl_conv.h>
#include <cpl_progress.h>
#include <cpl_string.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <new>
#include <numeric>
#include <string>
#include <vector>

#include "compute/band_stream.h"
#include "compute/kernel_environment.h"
#include "grid/grid_header.h"
#include "gridtool/band_statistics.h"
#include "gridtool/block_cache.h"
#include "gridtool/commands.h"
#include "gridtool/gdal_support.h"
#include "gridtool/output_guard.h"
#include "gridtool/output_type.h"
#include "gridtool/progress.h"
#include "gridtool/raster_cells.h"
#include "gridtool/raster_metadata.h"
#include "gridtool/raster_output.h"

namespace {

// Aligning bands to blocks is worth at most this many rows per band.
constexpr int64_t MOST_ALIGNED_ROWS = 1024;

// The kernel's no-data value: cells read as missing are NaN, which is never
// above it, and every other value read is (-infinity is made missing).
constexpr float KERNEL_NODATA = -INFINITY;

int fail(const char* format, const std::string& a, const std::string& b = "") {
  std::fprintf(stderr, "gridtool filter: ");
  std::fprintf(stderr, format, a.c_str(), b.c_str());
  std::fputc('\n', stderr);
  return GRIDTOOL_FAILED;
}

void warn(const std::string& text) { std::fprintf(stderr, "gridtool filter: warning: %s\n", text.c_str()); }

// The output's driver: --of, else the one DST's extension names, else the
// source's when it writes rasters of this type, else GeoTIFF. A VRT names
// other files instead of holding cells, so it is never written.
GDALDriverH choose_driver(GDALDatasetH source, const std::string& dst, const std::string& format,
                          GDALDataType type, std::string& why) {
  GDALDriverH by_name = driver_for_extension(dst);
  GDALDriverH d = nullptr;
  if (!format.empty()) {
    d = output_driver("", format, why);
    if (d == nullptr) return nullptr;
    if (by_name != nullptr && by_name != d && !driver_lists_extension(d, dst))
      warn(dst + " has the extension of the " + GDALGetDriverShortName(by_name) + " format, but --of " +
           format + " writes it");
  } else if (by_name != nullptr) {
    d = by_name;
  } else {
    d = GDALGetDatasetDriver(source);
    if (d == nullptr || !driver_writes(d) || !driver_stores(d, type) ||
        EQUAL(GDALGetDriverShortName(d), "VRT"))
      d = GDALGetDriverByName("GTiff");
  }
  const std::string name = GDALGetDriverShortName(d);
  if (EQUAL(name.c_str(), "VRT")) {
    why = "a VRT holds no cells of its own (name DST with the extension of a format that does)";
    return nullptr;
  }
  if (!driver_stores(d, type)) {
    why = "the " + name + " driver cannot store " + GDALGetDataTypeName(type) +
          " cells (give --ot, or another format)";
    return nullptr;
  }
  return d;
}

int block_rows(GDALRasterBandH band) {
  int x = 0, y = 0;
  GDALGetBlockSize(band, &x, &y);
  return std::max(y, 1);
}

// Rows per band: what wavgrid streams with, rounded up to whole blocks of
// the output (so that each band fills its blocks and they can leave memory
// as it is written) and of the source when that stays small. Returns the
// rows and whether they are whole output blocks.
int64_t aligned_band_rows(int64_t rows, int64_t columns, int64_t half_width, int source_block,
                          int output_block, bool& whole_output_blocks) {
  const int64_t plain = std::min(rows, stream_band_rows(columns, half_width));
  const int64_t both = std::lcm(int64_t{source_block}, int64_t{output_block});
  const int64_t step = both <= MOST_ALIGNED_ROWS ? both : output_block;
  whole_output_blocks = step <= std::max(plain, MOST_ALIGNED_ROWS);
  if (!whole_output_blocks) return plain;
  return std::min(rows, (plain + step - 1) / step * step);
}

// A progress bar over the phases of the run, each a share of the bar.
struct phase_progress {
  progress_bar bar = progress_on_stderr();
  void* scaled = nullptr;
  void start(double from, double to) {
    finish();
    scaled = GDALCreateScaledProgress(from, to, progress_report, &bar);
  }
  void report(double done) { GDALScaledProgress(done, nullptr, scaled); }
  void finish() {
    if (scaled != nullptr) GDALDestroyScaledProgress(scaled);
    scaled = nullptr;
  }
  ~phase_progress() { finish(); }
};

// What the streaming pass of one band needs to know.
struct band_job {
  band_source source;
  GDALRasterBandH output;
  int64_t rows;
  int64_t columns;
  int64_t half_width;
  int64_t band_rows;
  bool flush_each_band;  // bands are whole output blocks
  GDALDataType type;     // of the output
  output_nodata nodata;
  kernel_config kernel;
};

// What it found.
struct band_result {
  stream_status status = stream_status::ok;
  std::string gdal_error;  // GDAL's word on a failed read or write
  read_counts counts;
  int64_t read_as_missing = 0;  // valid cells whose mean is written as the no-data value
  band_statistics stats;
};

// The rows as they are stored, for writing and for the statistics: the
// means as they are when the type is float32 and a missing cell stays NaN;
// otherwise converted, missing cells as the no-data value.
struct stored_rows {
  GDALDataType type;
  output_nodata nodata;
  std::vector<unsigned char> bytes;
  bool as_is() const { return type == GDT_Float32 && (!nodata.set || std::isnan(nodata.value)); }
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

// Offers a row of means to the statistics as GDAL will read it back, and
// counts the valid cells whose stored value equals the no-data value.
struct statistics_feed {
  stored_rows stored;
  std::vector<double> values;
  band_statistics stats;
  int64_t read_as_missing = 0;
  bool no_memory = false;  // a row could not be converted: the statistics are incomplete
  void add(const float* means, int64_t n) {
    if (no_memory) return;
    const bool has = stored.nodata.set;
    const double nodata = stored.nodata.value;
    if (stored.type == GDT_Float32) {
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
      if (std::isnan(means[i])) {
        values[static_cast<size_t>(i)] = NAN;
      } else if (has && values[static_cast<size_t>(i)] == nodata) {
        ++read_as_missing;
      }
    }
    statistics_add_row(stats, values.data(), n, has, nodata);
  }
};

band_result filter_one_band(const band_job& job, phase_progress& progress) {
  band_result result;
  const int64_t columns = job.columns;
  std::atomic<bool> write_failed{false};
  std::atomic<bool> filter_failed{false};
  stored_rows written{job.type, job.nodata, {}};
  statistics_feed feed{{job.type, job.nodata, {}}, {}, {}, 0};
  const int cell_bytes = GDALGetDataTypeSizeBytes(job.type);
  // GDAL keeps its last error per thread: each side keeps its own words.
  std::string read_error, write_error;
  const stream_io io{[&](float* cells, int64_t first_row, int64_t rows) {
                       if (read_band_rows(job.source, cells, first_row, rows, &result.counts)) return true;
                       read_error = gdal_error_text();
                       return false;
                     },
                     [&](const float* cells, int64_t first_row, int64_t rows) {
                       GDALRasterIOExtraArg extra;
                       INIT_RASTERIO_EXTRA_ARG(extra);
                       CPLErrorReset();
                       const void* data = written.convert(cells, rows * columns);
                       if (data == nullptr) {
                         write_error = "not enough memory";
                         write_failed = true;
                         return false;
                       }
                       bool ok = GDALRasterIOEx(job.output, GF_Write, 0, static_cast<int>(first_row),
                                                static_cast<int>(columns), static_cast<int>(rows),
                                                const_cast<void*>(data), static_cast<int>(columns),
                                                static_cast<int>(rows), job.type, cell_bytes,
                                                columns * cell_bytes, &extra) == CE_None;
                       // Finished blocks are written out now rather than kept in GDAL's
                       // cache, so that memory stays bounded by the bands.
                       if (ok && job.flush_each_band) ok = GDALFlushRasterCache(job.output) == CE_None;
                       if (!ok) {
                         write_error = gdal_error_text();
                         write_failed = true;
                       }
                       return ok;
                     }};

  const band_filter_step step{KERNEL_NODATA, job.half_width, job.kernel};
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
      for (int64_t c = 0; c < columns; ++c) means[c] = cell_is_valid(in[c], KERNEL_NODATA) ? means[c] : NAN;
    }
  };
  const double rows = static_cast<double>(job.rows);
  const stream_outcome outcome = stream_rows(
      io, stream_grid{job.rows, columns, job.half_width}, job.band_rows, job.kernel.threads, filter,
      [&](int64_t row) { progress.report(static_cast<double>(row + 1) / rows); },
      [&](const float* values, int64_t n) { feed.add(values, n); });
  result.status = outcome.status;
  // A band the kernel could not filter fails the run as the stream's own
  // buffers do: the configuration names only targets this CPU runs, so
  // memory is what is left to fail.
  if (filter_failed || feed.no_memory) result.status = stream_status::no_memory;
  result.stats = feed.stats;
  result.read_as_missing = feed.read_as_missing;
  if (outcome.status == stream_status::read_short) result.gdal_error = read_error;
  if (outcome.status == stream_status::write_short) result.gdal_error = write_error;
  return result;
}

// Everything a failed run must not leave behind.
struct partial_files {
  GDALDriverH stream_driver = nullptr;
  std::string stream_path;
  GDALDriverH final_driver = nullptr;
  std::string final_path;
  bool keep = false;
  ~partial_files() {
    if (keep) return;
    if (!stream_path.empty()) remove_raster(stream_driver, stream_path);
    if (!final_path.empty() && final_path != stream_path) remove_raster(final_driver, final_path);
  }
};

// The value of a creation option, empty when it is not given.
std::string option_value(const std::vector<std::string>& options, const char* name) {
  const size_t n = std::strlen(name);
  for (const std::string& o : options)
    if (o.size() > n && o[n] == '=' && EQUALN(o.c_str(), name, n)) return o.substr(n + 1);
  return "";
}

// The bands to filter: those asked for, else every one.
bool select_bands(GDALDatasetH src, const filter_options& o, std::vector<int>& bands, std::string& why) {
  const int count = GDALGetRasterCount(src);
  if (count == 0) {
    why = o.source + " has no raster bands";
    return false;
  }
  bands = o.bands;
  if (bands.empty())
    for (int b = 1; b <= count; ++b) bands.push_back(b);
  for (int b : bands) {
    if (b > count) {
      why = o.source + " has " + std::to_string(count) + " band(s), so there is no band " + std::to_string(b);
      return false;
    }
  }
  return true;
}

// Warnings about what reading a band changed, and what writing it lost.
void report_band(const filter_options& o, int band, GDALDataType source_type, const band_result& r,
                 const output_nodata& nodata) {
  const std::string which = "band " + std::to_string(band) + " of " + o.source;
  if (r.counts.changed > 0)
    warn(std::to_string(r.counts.changed) + " cell(s) of " + which + " (" + GDALGetDataTypeName(source_type) +
         ") changed when read as float32" +
         (GDALDataTypeIsComplex(source_type) != 0
              ? " (their imaginary part is dropped, or their real part rounded)"
              : " (float32 holds whole numbers exactly only up to 2^24)"));
  if (r.counts.negative_infinity > 0)
    warn(std::to_string(r.counts.negative_infinity) + " cell(s) of " + which +
         " hold -infinity, which no mean can take in; they are left missing");
  if (r.read_as_missing > 0)
    warn(std::to_string(r.read_as_missing) + " filtered cell(s) of " + which + " equal the no-data value " +
         CPLSPrintf("%.17g", nodata.value) +
         " when written and will read as missing (choose another with --nodata)");
}

// When the output's format needs a copy of a finished raster, the bar gives
// this share to filtering the bands into the intermediate GeoTIFF and the
// rest to the copy: the filtering pass reads, filters and writes every
// cell, the copy only reads and writes each once more.
constexpr double FILTER_SHARE_BEFORE_COPY = 0.6;

// The source as it is read: its bands to filter and their size.
struct filter_source {
  dataset_ptr dataset;
  std::vector<int> bands;            // the band numbers, from 1
  std::vector<band_source> sources;  // how each of those bands is read
  int64_t rows = 0;
  int64_t columns = 0;
};

// The output as it is written: the raster the bands stream into, and how
// it becomes DST.
struct filter_output {
  GDALDataType type = GDT_Float32;
  GDALDriverH driver = nullptr;  // DST's format
  std::string driver_name;
  std::vector<std::string> options;  // DST's creation options
  // False when the bands stream into a plain GeoTIFF first, which is then
  // copied into DST's format.
  bool streams_directly = true;
  partial_files partial;
  dataset_ptr dataset;                 // the raster the bands stream into
  std::vector<output_nodata> nodata;   // per band
  std::vector<band_statistics> stats;  // per band, as each is filtered
};

// Check: the options that no source can make right. Returns GRIDTOOL_OK to
// go on, else the run's status.
int check_options(const filter_options& o, GDALDataType& type) {
  if (o.nodata && std::isnan(*o.nodata)) {
    std::fprintf(stderr, "gridtool filter: --nodata nan: NaN cells are always missing; give a number\n");
    return GRIDTOOL_USAGE;
  }
  type = o.type.empty() ? GDT_Float32 : parse_output_type(o.type);
  if (type == GDT_Unknown) {
    std::fprintf(stderr,
                 "gridtool filter: --ot %s is not a real data type GDAL knows (Float32, Int16, ...)\n",
                 o.type.c_str());
    return GRIDTOOL_USAGE;
  }
  if (is_directory(o.output)) return fail("cannot write %s: it is a directory", o.output);
  if (output_is_input("gridtool filter", o.source, o.output)) return GRIDTOOL_FAILED;
  return GRIDTOOL_OK;
}

// Open: the source and the bands to filter. Returns GRIDTOOL_OK to go on,
// else the run's status.
int open_source(const filter_options& o, filter_source& src) {
  src.dataset = open_raster(o.source.c_str());
  if (!src.dataset) return fail("cannot read %s as a raster: %s", o.source, gdal_error_text());
  std::string why;
  if (!select_bands(src.dataset.get(), o, src.bands, why)) return fail("%s", why);
  for (int b : src.bands) {
    GDALRasterBandH band = GDALGetRasterBand(src.dataset.get(), b);
    const GDALDataType t = GDALGetRasterDataType(band);
    if (GDALDataTypeIsComplex(t) != 0 && !o.real_part)
      return fail("%s", "band " + std::to_string(b) + " of " + o.source + " is complex (" +
                            GDALGetDataTypeName(t) + "): give --real-part to filter its real part");
    src.sources.push_back(band_source{band, t, o.nodata, o.real_part});
  }
  src.columns = GDALGetRasterXSize(src.dataset.get());
  src.rows = GDALGetRasterYSize(src.dataset.get());
  return GRIDTOOL_OK;
}

// Open: the raster the bands stream into, aside from DST, with the source's
// metadata and each band's no-data value. Returns GRIDTOOL_OK to go on,
// else the run's status.
int create_output(const filter_options& o, const filter_source& src, filter_output& out) {
  std::string why;
  out.driver = choose_driver(src.dataset.get(), o.output, o.format, out.type, why);
  if (out.driver == nullptr) return fail("cannot write %s: %s", o.output, why);
  out.driver_name = GDALGetDriverShortName(out.driver);
  out.options = with_bigtiff_default(out.driver, o.creation);

  // Bands are filtered one after another, so several of them are stored
  // band by band: in pixel-interleaved blocks every band would write each
  // block again. A pixel-interleaved output, when asked for, gets a copy.
  const bool several = src.bands.size() > 1;
  const bool is_tiff = EQUAL(out.driver_name.c_str(), "GTiff");
  if (several && is_tiff && option_value(out.options, "INTERLEAVE").empty())
    out.options.push_back("INTERLEAVE=BAND");
  const bool interleaved_by_pixel =
      several && is_tiff && EQUAL(option_value(out.options, "INTERLEAVE").c_str(), "PIXEL");

  // Drivers that can only copy a finished raster get one: the rows stream
  // into a plain GeoTIFF first, which is then copied into the format asked.
  out.streams_directly = driver_creates(out.driver) && !interleaved_by_pixel;
  partial_files& partial = out.partial;
  partial.final_driver = out.driver;
  partial.final_path = partial_name(o.output, "partial");
  partial.stream_driver = out.streams_directly ? out.driver : GDALGetDriverByName("GTiff");
  partial.stream_path = out.streams_directly ? partial.final_path : partial_name(o.output, "stream", "tif");
  std::vector<std::string> stream_options =
      out.streams_directly ? out.options : with_bigtiff_default(partial.stream_driver, {});
  if (!out.streams_directly && several) stream_options.push_back("INTERLEAVE=BAND");

  out.dataset = create_raster(partial.stream_driver, partial.stream_path, static_cast<int>(src.columns),
                              static_cast<int>(src.rows), static_cast<int>(src.bands.size()), out.type,
                              stream_options, why);
  if (!out.dataset) return fail("cannot write %s: %s", o.output, why);
  copy_dataset_metadata(src.dataset.get(), out.dataset.get());

  for (size_t i = 0; i < src.sources.size(); ++i) {
    const band_source& s = src.sources[i];
    const bool may_be_missing = o.nodata.has_value() || (GDALGetMaskFlags(s.band) & GMF_ALL_VALID) == 0 ||
                                GDALDataTypeIsFloating(s.type) != 0 || GDALDataTypeIsComplex(s.type) != 0;
    out.nodata.push_back(choose_output_nodata(out.type, o.nodata, band_nodata(s.band), may_be_missing));
    GDALRasterBandH target = GDALGetRasterBand(out.dataset.get(), static_cast<int>(i) + 1);
    copy_band_metadata(s.band, target);
    if (out.nodata.back().set) GDALSetRasterNoDataValue(target, out.nodata.back().value);
  }
  return GRIDTOOL_OK;
}

// Stream: filters each band into the output in turn, each taking an equal
// share of the bar's part for filtering. Returns GRIDTOOL_OK to go on, else
// the run's status.
int stream_bands(const filter_options& o, filter_source& src, filter_output& out, phase_progress& progress) {
  const double filter_share = out.streams_directly ? 1.0 : FILTER_SHARE_BEFORE_COPY;
  const double share = filter_share / static_cast<double>(src.sources.size());
  const int64_t half_width = o.window / 2;
  const kernel_config kernel = kernel_from_environment();
  for (size_t i = 0; i < src.sources.size(); ++i) {
    const band_source& source = src.sources[i];
    GDALRasterBandH target = GDALGetRasterBand(out.dataset.get(), static_cast<int>(i) + 1);
    band_job job{source, target, src.rows, src.columns,   half_width,
                 0,      false,  out.type, out.nodata[i], kernel};
    job.band_rows = aligned_band_rows(src.rows, src.columns, half_width, block_rows(source.band),
                                      block_rows(target), job.flush_each_band);
    bound_block_cache(source.band, target, job.band_rows);
    progress.start(share * static_cast<double>(i), share * static_cast<double>(i + 1));
    const band_result r = filter_one_band(job, progress);
    switch (r.status) {
      case stream_status::ok:
        break;
      case stream_status::read_short:
        return fail("cannot read the cells of %s: %s", o.source, r.gdal_error);
      case stream_status::write_short:
        return fail("cannot write %s: %s", o.output, r.gdal_error);
      case stream_status::no_memory:
        return fail("not enough memory to filter %s in bands of %s rows", o.source,
                    std::to_string(job.band_rows));
      case stream_status::no_thread:
        return fail("cannot start a thread to filter %s", o.source);
    }
    report_band(o, src.bands[i], source.type, r, out.nodata[i]);
    out.stats.push_back(r.stats);
  }
  src.dataset.reset();
  return GRIDTOOL_OK;
}

// Finish: stores the statistics, copies the raster into DST's format when
// it was streamed into a GeoTIFF, and puts the result in DST's place.
// Returns the run's status.
int finish_output(const filter_options& o, filter_output& out, phase_progress& progress) {
  const auto store_all = [&](GDALDatasetH ds) {
    for (size_t i = 0; i < out.stats.size(); ++i)
      store_statistics(GDALGetRasterBand(ds, static_cast<int>(i) + 1), out.stats[i]);
  };
  std::string why;
  partial_files& partial = out.partial;
  if (out.streams_directly) {
    store_all(out.dataset.get());
  } else {
    progress.start(FILTER_SHARE_BEFORE_COPY, 1.0);
    dataset_ptr copy = copy_raster(out.driver, partial.final_path, out.dataset.get(), out.options,
                                   GDALScaledProgress, progress.scaled, why);
    if (!copy) return fail("cannot write %s: %s", o.output, why);
    store_all(copy.get());
    if (!close_written(copy)) return fail("cannot write %s: %s", o.output, gdal_error_text());
  }
  if (!close_written(out.dataset)) return fail("cannot write %s: %s", o.output, gdal_error_text());
  progress.finish();
  if (!out.streams_directly) {
    remove_raster(partial.stream_driver, partial.stream_path);
    partial.stream_path.clear();
  }
  if (!move_raster(out.driver, partial.final_path, o.output, why))
    return fail("cannot write %s: %s", o.output, why);
  partial.keep = true;
  return GRIDTOOL_OK;
}

// The summary line of a finished run.
void print_summary(const filter_options& o, const filter_source& src, const filter_output& out) {
  const output_nodata& nodata = out.nodata[0];
  std::string nodata_text =
      nodata.set ? std::string("no-data value ") + CPLSPrintf("%.17g", nodata.value) + " (" + nodata.why + ")"
                 : "no no-data value (" + nodata.why + ")";
  std::printf("%s: %lld rows x %lld columns, %zu band(s), %s %s, window %d, %s\n", o.output.c_str(),
              static_cast<long long>(src.rows), static_cast<long long>(src.columns), src.bands.size(),
              out.driver_name.c_str(), GDALGetDataTypeName(out.type), o.window, nodata_text.c_str());
}

}  // namespace

int run_filter(const filter_options& o) {
  filter_output out;
  int status = check_options(o, out.type);
  if (status != GRIDTOOL_OK) return status;
  filter_source src;
  status = open_source(o, src);
  if (status != GRIDTOOL_OK) return status;
  status = create_output(o, src, out);
  if (status != GRIDTOOL_OK) return status;

  phase_progress progress;
  status = stream_bands(o, src, out, progress);
  if (status != GRIDTOOL_OK) return status;
  status = finish_output(o, out, progress);
  if (status != GRIDTOOL_OK) return status;
  if (!gridtool_quiet) print_summary(o, src, out);
  return GRIDTOOL_OK;
}
