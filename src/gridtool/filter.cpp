// gridtool filter: the bands of a raster GDAL reads, filtered by wavgrid's
// focal mean and written as a raster again, in one pass per band. A cell is
// missing where GDAL says so (raster_cells.h); every other cell is valid and
// becomes the mean of the valid cells of its window, computed by the same
// kernel as wavgrid's (filter_band.h). How the output marks its missing
// cells is output_cells.h's choice, the type its means are stored in
// output_type.h's, its format output_format.h's and what it keeps of the
// source's metadata raster_metadata.h's; this file runs the steps.
#include <cpl_conv.h>
#include <cpl_error.h>
#include <cpl_progress.h>
#include <cpl_string.h>
#include <gdal_version.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "compute/kernel_environment.h"
#include "gridtool/commands.h"
#include "gridtool/progress.h"
#include "gridtool/report.h"
#include "raster/band_roles.h"
#include "raster/band_statistics.h"
#include "raster/filter_band.h"
#include "raster/gdal_support.h"
#include "raster/output_cells.h"
#include "raster/output_check.h"
#include "raster/output_format.h"
#include "raster/output_guard.h"
#include "raster/output_type.h"
#include "raster/raster_cells.h"
#include "raster/raster_metadata.h"
#include "raster/raster_output.h"

namespace {

// `format` holds up to two %s, filled with `a` and `b`.
int fail(const char* format, const std::string& a, const std::string& b = "") {
  const int length = std::snprintf(nullptr, 0, format, a.c_str(), b.c_str());
  std::string text(static_cast<size_t>(length > 0 ? length : 0), '\0');
  std::snprintf(text.data(), text.size() + 1, format, a.c_str(), b.c_str());
  report_error("filter", "%s", text.c_str());
  return GRIDTOOL_FAILED;
}

void warn(const std::string& text) { report_warning("filter", "%s", text.c_str()); }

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

// Everything a failed run must not leave behind: the folder the output is
// written in until it is complete (raster_output.h), with what is in it.
struct partial_files {
  std::string folder;
  GDALDriverH stream_driver = nullptr;
  std::string stream_path;  // the raster the bands stream into
  std::string final_path;   // DST's file name, inside the folder
  // The subdatasets of DST's copy in the folder before the raster is added
  // to it (APPEND_SUBDATASET), to tell the new one.
  std::vector<std::string> before;
  bool keep = false;
  ~partial_files() {
    if (!folder.empty()) remove_partial_folder(folder);
  }
};

// When the output's format needs a copy of a finished raster, the bar gives
// this share to filtering the bands into the intermediate GeoTIFF and the
// rest to the copy: the filtering pass reads, filters and writes every
// cell, the copy only reads and writes each once more.
constexpr double FILTER_SHARE_BEFORE_COPY = 0.6;

// gdalinfo -stats leaves out the cells a mask or alpha band hides only from
// GDAL 3.7 on; before, it reads them all (NaN aside), and the statistics
// stored are to be those it computes.
constexpr bool GDAL_STATISTICS_SEE_MASKS = GDAL_VERSION_NUM >= GDAL_COMPUTE_VERSION(3, 7, 0);

// The source as it is read: its bands to filter and their size.
struct filter_source {
  dataset_ptr dataset;
  std::vector<int> bands;            // the band numbers, from 1, without the alpha band
  std::vector<band_source> sources;  // how each of those bands is read
  std::vector<source_band_facts> facts;
  int alpha = 0;  // the band number of the alpha band that masks them, 0: none
  int64_t rows = 0;
  int64_t columns = 0;
  cell_window part;  // what is filtered and written
};

// The output as it is written: the raster the bands stream into, and how
// it becomes DST.
struct filter_output {
  GDALDataType type = GDT_Float32;
  GDALDriverH driver = nullptr;  // DST's format
  std::string driver_name;
  std::vector<std::string> options;  // DST's creation options
  // True when the driver with the user's options is not known to store the
  // cells exactly (output_check.h): the output is then read back and
  // compared before the run may succeed.
  bool read_back = false;
  // False when the bands stream into a plain GeoTIFF first, which is then
  // copied into DST's format.
  bool streams_directly = true;
  partial_files partial;
  dataset_ptr dataset;  // the raster the bands stream into
  output_marking marking;
  std::vector<band_statistics> stats;  // per band, as each is filtered (the alpha band's last)
};

bool is_driver(GDALDriverH d, const char* name) { return EQUAL(GDALGetDriverShortName(d), name); }

// The bands to filter: those asked for, else every one; an alpha band that
// masks the others is left out, as it marks their missing cells.
bool select_bands(const filter_options& o, filter_source& src, std::string& why) {
  GDALDatasetH ds = src.dataset.get();
  const int count = GDALGetRasterCount(ds);
  if (count == 0) {
    why = o.source + " has no raster bands" + subdatasets_hint(ds, o.source);
    return false;
  }
  std::vector<int> asked = o.bands;
  if (asked.empty())
    for (int b = 1; b <= count; ++b) asked.push_back(b);
  for (int b : asked) {
    if (b > count) {
      why = o.source + " has " + std::to_string(count) + " band(s), so there is no band " + std::to_string(b);
      return false;
    }
  }
  src.alpha = masking_alpha_band(ds);
  for (int b : asked)
    if (b != src.alpha) src.bands.push_back(b);
  if (src.bands.empty()) {
    why = "band " + std::to_string(src.alpha) + " of " + o.source +
          " is its alpha band, which marks the other bands' missing cells rather than holding data";
    return false;
  }
  return true;
}

// The part to filter: --srcwin in cells, --projwin in the source's
// coordinates (turned into cells as gdal_translate turns them), else all.
bool choose_part(const filter_options& o, filter_source& src, std::string& why) {
  src.part = {0, 0, src.columns, src.rows};
  if (!o.projwin.empty()) {
    double t[6];
    if (GDALGetGeoTransform(src.dataset.get(), t) != CE_None || t[1] == 0.0 || t[5] == 0.0) {
      why = "--projwin needs a source with a geotransform, and " + o.source + " has none";
      return false;
    }
    if (t[2] != 0.0 || t[4] != 0.0) {
      why =
          "--projwin needs a north-up source, and " + o.source + "'s geotransform is rotated (give --srcwin)";
      return false;
    }
    const double ulx = o.projwin[0], uly = o.projwin[1], lrx = o.projwin[2], lry = o.projwin[3];
    // gdal_translate's rounding to whole cells, for nearest-neighbour copies.
    src.part.column = static_cast<int64_t>(std::floor((ulx - t[0]) / t[1] + 0.001));
    src.part.row = static_cast<int64_t>(std::floor((uly - t[3]) / t[5] + 0.001));
    src.part.columns = static_cast<int64_t>(std::floor((lrx - ulx) / t[1] + 0.5));
    src.part.rows = static_cast<int64_t>(std::floor((lry - uly) / t[5] + 0.5));
  } else if (!o.srcwin.empty()) {
    src.part = {o.srcwin[0], o.srcwin[1], o.srcwin[2], o.srcwin[3]};
  } else {
    return true;
  }
  const cell_window& p = src.part;
  if (p.columns <= 0 || p.rows <= 0 || p.column < 0 || p.row < 0 || p.column + p.columns > src.columns ||
      p.row + p.rows > src.rows) {
    why = std::string(o.projwin.empty() ? "--srcwin" : "--projwin") + " gives the cells from column " +
          std::to_string(p.column) + ", row " + std::to_string(p.row) + ", " + std::to_string(p.columns) +
          " x " + std::to_string(p.rows) + ", which are not all within " + o.source + "'s " +
          std::to_string(src.columns) + " x " + std::to_string(src.rows) + " cells";
    return false;
  }
  return true;
}

// Warnings about what reading a band changed, and what writing it lost.
void report_band(const filter_options& o, int band, GDALDataType source_type, const band_result& r,
                 const output_nodata& nodata) {
  const std::string which = "band " + std::to_string(band) + " of " + o.source;
  if (r.counts.changed > 0)
    warn(std::to_string(r.counts.changed) + " cell(s) of " + which + " (" + GDALGetDataTypeName(source_type) +
         ") changed when read as float32 (" + change_reason(source_type) + ")");
  if (r.counts.negative_infinity > 0)
    warn(std::to_string(r.counts.negative_infinity) + " cell(s) of " + which +
         " hold -infinity, which no mean can take in; they are left missing");
  if (r.read_as_missing > 0)
    warn(std::to_string(r.read_as_missing) + " filtered cell(s) of " + which + " equal the no-data value " +
         nodata_text(nodata.value) +
         " when written and will read as missing (choose another with --dst-nodata)");
}

// The rounding --rounding names; unset for a name it does not know.
std::optional<rounding_mode> rounding_named(const std::string& name) {
  if (name.empty() || name == "sequential") return rounding_mode::sequential;
  if (name == "once") return rounding_mode::once;
  return std::nullopt;
}

// Check: the options that no source can make right. Returns GRIDTOOL_OK to
// go on, else the run's status.
int check_options(const filter_options& o, GDALDataType& type) {
  if (o.nodata && std::isnan(*o.nodata)) {
    report_error("filter", "--nodata nan: NaN cells are always missing; give a number");
    return GRIDTOOL_USAGE;
  }
  type = o.type.empty() ? GDT_Float32 : parse_output_type(o.type);
  if (type == GDT_Unknown) {
    report_error("filter", "--ot %s is not a real data type GDAL knows (Float32, Int16, ...)",
                 o.type.c_str());
    return GRIDTOOL_USAGE;
  }
  if (!rounding_named(o.rounding)) {
    report_error("filter", "--rounding %s is no rounding filter knows: give sequential (the default) or once",
                 o.rounding.c_str());
    return GRIDTOOL_USAGE;
  }
  if (is_directory(o.output)) return fail("cannot write %s: it is a directory", o.output);
  if (output_is_input("gridtool filter", o.source, o.output, appends_to_existing(o.creation)))
    return GRIDTOOL_FAILED;
  return GRIDTOOL_OK;
}

// Open: the source, the bands to filter and the part. Returns GRIDTOOL_OK
// to go on, else the run's status.
int open_source(const filter_options& o, filter_source& src) {
  src.dataset = open_raster(o.source.c_str());
  if (!src.dataset) return fail("cannot read %s as a raster: %s", o.source, gdal_error_text());
  src.columns = GDALGetRasterXSize(src.dataset.get());
  src.rows = GDALGetRasterYSize(src.dataset.get());
  std::string why;
  if (!select_bands(o, src, why)) return fail("%s", why);
  if (!choose_part(o, src, why)) return fail("%s", why);
  if (part_drops_geolocation(src.dataset.get(), src.part.column, src.part.row))
    warn("the geolocation arrays of " + o.source +
         " name its own cells, not the part's, so the output keeps none (as gdal_translate keeps none "
         "for a part)");
  for (int b : src.bands) {
    GDALRasterBandH band = GDALGetRasterBand(src.dataset.get(), b);
    const GDALDataType t = GDALGetRasterDataType(band);
    if (GDALDataTypeIsComplex(t) != 0 && !o.real_part)
      return fail("%s", "band " + std::to_string(b) + " of " + o.source + " is complex (" +
                            GDALGetDataTypeName(t) + "): give --real-part to filter its real part");
    const std::string categorical = categorical_reason(band);
    if (!categorical.empty() && !o.as_numbers)
      return fail("%s", "band " + std::to_string(b) + " of " + o.source + " is categorical: " + categorical +
                            ", and a mean of class codes is no class (the mean of classes 2 and 4 is 3, a "
                            "class neither cell holds); give --as-numbers to filter its values as plain "
                            "numbers anyway");
    if (!categorical.empty())
      warn("band " + std::to_string(b) + " of " + o.source + " is categorical (" + categorical +
           "); filtered as numbers (--as-numbers), so the output has no colour table or classes");
    // The means of signed bytes reach below 0, where Byte cells cannot.
    if (is_signed_byte(band) && !o.type.empty() && parse_output_type(o.type) == GDT_Byte)
      return fail("%s", "band " + std::to_string(b) + " of " + o.source +
                            " holds signed bytes (-128 to 127), and --ot " + o.type +
                            " holds 0 to 255 only: give --ot Int16 (or leave --ot out for Float32)");
    src.sources.push_back(band_source{band, t, o.nodata, o.real_part});
    src.facts.push_back(source_band_facts{t, band_nodata(band), mask_flags_as_read(band)});
  }
  return GRIDTOOL_OK;
}

// The creation options of a GeoTIFF the bands stream into.
void add_tiff_options(std::vector<std::string>& options, const filter_source& src, const filter_output& out,
                      int bands) {
  // Bands are filtered one after another, so several of them are stored
  // band by band: in pixel-interleaved blocks every band would write each
  // block again.
  if (bands > 1 && option_value(options, "INTERLEAVE").empty()) options.push_back("INTERLEAVE=BAND");
  if (out.marking.marker != missing_marker::alpha_band) return;
  if (option_value(options, "ALPHA").empty()) options.push_back("ALPHA=YES");
  // Red, green and blue with alpha are stored as such, as gdal_translate
  // stores them.
  bool rgb = src.bands.size() == 3 && option_value(options, "PHOTOMETRIC").empty();
  const GDALColorInterp order[] = {GCI_RedBand, GCI_GreenBand, GCI_BlueBand};
  for (size_t i = 0; rgb && i < 3; ++i)
    rgb = GDALGetRasterColorInterpretation(src.sources[i].band) == order[i];
  if (rgb) options.push_back("PHOTOMETRIC=RGB");
}

// Creates the raster the bands stream into: DST's own inside the output's
// folder, else (`directly` false) a plain GeoTIFF beside it to be copied
// into DST's format at the end; with the source's metadata and how it
// marks missing cells. `refused` says whether the driver refused a no-data
// value. Returns GRIDTOOL_OK to go on, else the run's status.
int open_stream_raster(const filter_options& o, const filter_source& src, filter_output& out, bool directly,
                       bool& refused) {
  std::string why;
  partial_files& partial = out.partial;
  const std::string name = CPLGetFilename(o.output.c_str());
  const int data_bands = static_cast<int>(src.bands.size());
  const bool alpha_out = out.marking.marker == missing_marker::alpha_band;
  const int bands = data_bands + (alpha_out ? 1 : 0);
  refused = false;
  out.streams_directly = directly;
  partial.stream_driver = out.streams_directly ? out.driver : GDALGetDriverByName("GTiff");
  partial.stream_path =
      out.streams_directly ? partial.final_path : partial_member(partial.folder, o.output, "stream", "tif");
  if (!directly) gdal_show_name_as(partial.stream_path, o.output);
  std::vector<std::string> stream_options = out.options;
  if (!out.streams_directly) {
    stream_options = with_bigtiff_default(partial.stream_driver, {});
    add_tiff_options(stream_options, src, out, bands);
  }

  out.dataset = create_raster(partial.stream_driver, partial.stream_path, static_cast<int>(src.part.columns),
                              static_cast<int>(src.part.rows), bands, out.type, stream_options, why);
  if (!out.dataset) return fail("cannot write %s: %s", o.output, why);
  GDALDatasetH ds = out.dataset.get();
  copy_dataset_metadata(src.dataset.get(), ds, src.part.column, src.part.row);
  if (directly) record_history(out.driver, o.creation, ds, o.output);
  double t[6];
  if ((src.part.column != 0 || src.part.row != 0) && GDALGetGeoTransform(ds, t) == CE_None) {
    const double x = static_cast<double>(src.part.column), y = static_cast<double>(src.part.row);
    t[0] += x * t[1] + y * t[2];
    t[3] += x * t[4] + y * t[5];
    GDALSetGeoTransform(ds, t);
  }
  for (int i = 0; i < data_bands; ++i) {
    GDALRasterBandH target = GDALGetRasterBand(ds, i + 1);
    copy_band_metadata(src.sources[static_cast<size_t>(i)].band, target);
    const output_nodata& n = out.marking.nodata[static_cast<size_t>(i)];
    if (n.set && !set_band_nodata(target, n.value)) {
      refused = true;
      if (directly) return GRIDTOOL_FAILED;  // tried again through a copy
      return fail("cannot write %s: %s", o.output,
                  "the " + std::string(GDALGetDriverShortName(partial.stream_driver)) +
                      " driver refused the no-data value " + nodata_text(n.value));
    }
  }
  if (alpha_out) {
    GDALRasterBandH alpha = GDALGetRasterBand(ds, bands);
    if (src.alpha != 0) copy_band_metadata(GDALGetRasterBand(src.dataset.get(), src.alpha), alpha);
    GDALSetRasterColorInterpretation(alpha, GCI_AlphaBand);
  }
  if (out.marking.marker == missing_marker::dataset_mask) {
    // Inside the GeoTIFF, not in a .msk file beside it, unless the user
    // says otherwise.
    const bool internal = CPLGetConfigOption("GDAL_TIFF_INTERNAL_MASK", nullptr) == nullptr;
    if (internal) CPLSetThreadLocalConfigOption("GDAL_TIFF_INTERNAL_MASK", "YES");
    const CPLErr e = GDALCreateDatasetMaskBand(ds, GMF_PER_DATASET);
    if (internal) CPLSetThreadLocalConfigOption("GDAL_TIFF_INTERNAL_MASK", nullptr);
    if (e != CE_None) return fail("cannot write %s: cannot add a mask band: %s", o.output, gdal_error_text());
  }
  return GRIDTOOL_OK;
}

// DST's creation options as the user gave them, with what gridtool adds to
// every output of the driver (not what it adds for a mask or bands).
std::vector<std::string> user_options(const filter_options& o, GDALDriverH driver) {
  return without_temporary_history(driver, with_bigtiff_default(driver, o.creation));
}

// Open: the raster the bands stream into, inside the output's folder, with
// the source's metadata and how it marks missing cells. Returns
// GRIDTOOL_OK to go on, else the run's status.
int create_output(const filter_options& o, const filter_source& src, filter_output& out) {
  std::string why, warning;
  out.driver = choose_output_driver(o.output, o.format, out.type, why, warning);
  if (out.driver == nullptr) return fail("cannot write %s: %s", o.output, why);
  if (!warning.empty()) warn(warning);
  out.driver_name = GDALGetDriverShortName(out.driver);
  if (const int most = most_bands_written(out.driver); most > 0 && static_cast<int>(src.bands.size()) > most)
    return fail("cannot write %s: %s", o.output,
                "the " + out.driver_name + " format holds " + std::to_string(most) + " band(s), and " +
                    std::to_string(src.bands.size()) + " bands of " + o.source +
                    " are to be filtered (GDAL would write band 1 alone): choose one with --band N");
  out.options = user_options(o, out.driver);
  out.read_back = !exact_by_design(out.driver, out.options);
  const std::string lossy = lossy_reason(out.driver, out.options);
  if (!lossy.empty())
    return fail(
        "cannot write %s: %s; the means are exact to the last bit, so write them in a lossless format",
        o.output, lossy);

  partial_files& partial = out.partial;
  partial.folder = partial_folder(o.output, why);
  if (partial.folder.empty()) return fail("cannot write %s: %s", o.output, why);
  const std::string name = CPLGetFilename(o.output.c_str());
  partial.final_path = CPLFormFilename(partial.folder.c_str(), name.c_str(), nullptr);
  gdal_show_name_as(partial.final_path, o.output);
  // A raster added to a file that is there goes into a copy of it, which
  // replaces the file in one step once whole: a failure leaves the file as
  // it was, and what it held stays in it.
  if (appends_to_existing(out.options) && std::filesystem::exists(o.output)) {
    if (!copy_into_folder(o.output, partial.folder, why)) return fail("cannot add to %s: %s", o.output, why);
    partial.before = subdataset_names(partial.final_path);
  }

  const int data_bands = static_cast<int>(src.bands.size());
  const marking_request request{src.facts,
                                out.type,
                                o.nodata,
                                o.dst_nodata,
                                probe_nodata_support(out.driver, out.type, data_bands, partial.folder, name),
                                driver_holds_masks(out.driver),
                                out.driver_name};
  if (!plan_output_marking(request, out.marking, why)) return fail("cannot write %s: %s", o.output, why);
  const bool alpha_out = out.marking.marker == missing_marker::alpha_band;
  const int bands = data_bands + (alpha_out ? 1 : 0);

  const bool is_tiff = is_driver(out.driver, "GTiff");
  if (is_tiff) add_tiff_options(out.options, src, out, bands);
  const bool interleaved_by_pixel =
      bands > 1 && is_tiff && EQUAL(option_value(out.options, "INTERLEAVE").c_str(), "PIXEL");
  // Drivers that can only copy a finished raster get one: the rows stream
  // into a plain GeoTIFF first, which is then copied into the format asked.
  // So does a pixel-interleaved GeoTIFF, and a format that keeps some of the
  // source's metadata only as it copies (a netCDF variable's name and
  // dimensions). So does every format or option not known to store the
  // cells exactly: its copy is compared with the GeoTIFF before the run
  // may succeed (finish_output).
  const bool directly = driver_creates(out.driver) && !interleaved_by_pixel &&
                        !driver_keeps_metadata_on_copy_only(out.driver, src.dataset.get()) && !out.read_back;
  // Some drivers take a no-data value only as they copy a raster (a
  // GeoPackage's float tiles): those get a copy too.
  bool refused = false;
  int status = open_stream_raster(o, src, out, directly, refused);
  if (refused && directly) {
    out.dataset.reset();
    remove_raster(out.partial.stream_driver, out.partial.stream_path);
    status = open_stream_raster(o, src, out, false, refused);
  }
  return status;
}

// Stream: filters each band into the output in turn, each taking an equal
// share of the bar's part for filtering. Returns GRIDTOOL_OK to go on, else
// the run's status.
int stream_bands(const filter_options& o, filter_source& src, filter_output& out, phase_progress& progress) {
  const double filter_share = out.streams_directly ? 1.0 : FILTER_SHARE_BEFORE_COPY;
  const double share = filter_share / static_cast<double>(src.sources.size());
  const int64_t half_width = o.window / 2;
  kernel_config kernel = kernel_from_environment();
  kernel.rounding = *rounding_named(o.rounding);
  const cell_window reach = window_reach(src.part, half_width, src.columns, src.rows);
  band_statistics alpha_stats;
  for (size_t i = 0; i < src.sources.size(); ++i) {
    const band_source& source = src.sources[i];
    GDALRasterBandH target = GDALGetRasterBand(out.dataset.get(), static_cast<int>(i) + 1);
    band_job job{source,
                 target,
                 src.part,
                 reach,
                 half_width,
                 out.type,
                 out.marking.nodata[i],
                 out.marking.marker != missing_marker::nodata && GDAL_STATISTICS_SEE_MASKS,
                 kernel};
    // The first band's missing cells are every band's where a mask or an
    // alpha band marks them: it is one band, or bands that cannot be
    // missing beyond the source's shared mask (output_cells.h).
    if (i == 0 && out.marking.marker == missing_marker::alpha_band) {
      job.marker = GDALGetRasterBand(out.dataset.get(), GDALGetRasterCount(out.dataset.get()));
      job.opaque = alpha_opaque(out.type);
    } else if (i == 0 && out.marking.marker == missing_marker::dataset_mask) {
      job.marker = GDALGetMaskBand(target);
    }
    progress.start(share * static_cast<double>(i), share * static_cast<double>(i + 1));
    const band_result r = filter_band(job, [&](double done) { progress.report(done); });
    switch (r.status) {
      case stream_status::ok:
        break;
      case stream_status::read_short:
        return fail("cannot read the cells of %s: %s", o.source, r.gdal_error);
      case stream_status::write_short:
        return fail("cannot write %s: %s", o.output, r.gdal_error);
      case stream_status::no_memory:
        return fail("not enough memory to filter %s in bands of %s rows", o.source,
                    std::to_string(r.band_rows));
      case stream_status::no_thread:
        return fail("cannot start a thread to filter %s", o.source);
    }
    const int64_t missing = r.missing;
    if (out.marking.refuse_missing && missing > 0)
      return fail("cannot write %s: %s", o.output,
                  "the " + out.driver_name + " format holds no no-data value, and " +
                      std::to_string(missing) + " cell(s) of band " + std::to_string(src.bands[i]) +
                      " are missing and would read as data (give --dst-nodata V to write V into them)");
    report_band(o, src.bands[i], source.type, r, out.marking.nodata[i]);
    out.stats.push_back(r.stats);
    if (i == 0) alpha_stats = r.marker_stats;
  }
  // The alpha band's statistics come last, as the band does.
  if (out.marking.marker == missing_marker::alpha_band) out.stats.push_back(alpha_stats);
  return GRIDTOOL_OK;
}

// Stores the statistics as gdalinfo -stats would: in the raster where the
// driver keeps exactly those, else beside it. The Erdas Imagine driver
// writes a statistics record of its own, with a median, mode and the like
// it never computed (all 0); opened read-only, its statistics go where
// gdalinfo -stats puts them, an .aux.xml beside the file.
bool store_statistics_of(const filter_output& out, GDALDatasetH ds, const std::string& path) {
  const auto store_all = [&](GDALDatasetH target) {
    for (size_t i = 0; i < out.stats.size(); ++i)
      store_statistics(GDALGetRasterBand(target, static_cast<int>(i) + 1), out.stats[i]);
  };
  if (!is_driver(out.driver, "HFA")) {
    store_all(ds);
    return true;
  }
  dataset_ptr reopened = open_raster(path.c_str());
  if (!reopened) return false;
  store_all(reopened.get());
  return close_written(reopened);
}

// What the user chose that a format not known to be exact was written
// with: the option outside the list, or the format with the options given.
std::string written_with(const filter_options& o, const filter_output& out) {
  const std::string choice = unlisted_choice(out.driver, user_options(o, out.driver));
  if (choice != out.driver_name) return "--co " + choice;
  std::string text = "the " + out.driver_name + " format";
  for (size_t i = 0; i < o.creation.size(); ++i) text += (i == 0 ? " with --co " : " --co ") + o.creation[i];
  return text;
}

std::string cell_text(double v, bool missing) { return missing ? "missing" : CPLSPrintf("%.9g", v); }

// Check: the output copied into a format or with options not known to be
// exact holds, cell by cell, what was computed (the GeoTIFF it was copied
// from). Returns GRIDTOOL_OK, else the run's status.
int check_stored_cells(const filter_options& o, const filter_output& out, GDALDatasetH computed) {
  std::string why;
  dataset_ptr stored = open_written(out.partial.final_path, out.partial.before, out.partial.final_path, why);
  if (!stored) return fail("cannot write %s: GDAL cannot read back what it wrote: %s", o.output, why);
  const cell_comparison c = compare_cells(computed, stored.get(), out.type);
  if (c.read_failed) return fail("cannot write %s: cannot read back what GDAL wrote: %s", o.output, c.error);
  if (c.differing == 0) return GRIDTOOL_OK;
  if (!c.error.empty())
    return fail("cannot write %s: %s", o.output,
                "written with " + written_with(o, out) + ", it came out wrong: " + c.error +
                    "; nothing was written to " + o.output +
                    ": leave the option out, or write a format that keeps the cells as computed (a GeoTIFF "
                    "with no options)");
  const int64_t cells = static_cast<int64_t>(GDALGetRasterXSize(computed)) * GDALGetRasterYSize(computed) *
                        GDALGetRasterCount(computed);
  return fail("cannot write %s: %s", o.output,
              written_with(o, out) + " changed " + std::to_string(c.differing) + " of the " +
                  std::to_string(cells) + " cells computed (band " + std::to_string(c.band) + ", row " +
                  std::to_string(c.row) + ", column " + std::to_string(c.column) + ": computed " +
                  cell_text(c.computed, c.computed_missing) + ", stored " +
                  cell_text(c.stored, c.stored_missing) + " as " + GDALGetDataTypeName(out.type) +
                  "); nothing was written to " + o.output +
                  ": leave the option out, or write a format that keeps the cells as computed (a GeoTIFF "
                  "with no options)");
}

// A file still in the output's folder other than the GeoTIFF the bands
// were streamed into: something the driver wrote that did not move.
std::string left_in_folder(const partial_files& partial) {
  const std::string stream = CPLGetFilename(partial.stream_path.c_str());
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(partial.folder, ec)) {
    const std::string name = e.path().filename().string();
    if (partial.stream_path != partial.final_path && name.compare(0, stream.size(), stream) == 0) continue;
    return name;
  }
  return "";
}

// Finish: stores the statistics, copies the raster into DST's format when
// it was streamed into a GeoTIFF, and puts the result in DST's place.
// Returns the run's status.
int finish_output(const filter_options& o, filter_output& out, phase_progress& progress) {
  std::string why;
  partial_files& partial = out.partial;
  const bool beside = is_driver(out.driver, "HFA");
  if (out.streams_directly) {
    if (!beside) store_statistics_of(out, out.dataset.get(), partial.final_path);
    if (!close_written(out.dataset)) return fail("cannot write %s: %s", o.output, gdal_error_text());
  } else {
    // Stored on the raster copied, so that formats that cannot take them
    // afterwards (a COG is written once) carry them over.
    store_statistics_of(out, out.dataset.get(), partial.stream_path);
    if (!close_written(out.dataset)) return fail("cannot write %s: %s", o.output, gdal_error_text());
    dataset_ptr stream = open_raster(partial.stream_path.c_str());
    if (!stream) return fail("cannot write %s: %s", o.output, gdal_error_text());
    progress.start(FILTER_SHARE_BEFORE_COPY, 1.0);
    dataset_ptr copy = copy_raster(out.driver, partial.final_path, stream.get(), out.options,
                                   GDALScaledProgress, progress.scaled, why);
    if (!copy) return fail("cannot write %s: %s", o.output, why);
    if (!close_written(copy)) return fail("cannot write %s: %s", o.output, gdal_error_text());
    if (out.read_back) {
      const int status = check_stored_cells(o, out, stream.get());
      if (status != GRIDTOOL_OK) return status;
    }
  }
  if (beside && !store_statistics_of(out, nullptr, partial.final_path))
    return fail("cannot write %s: %s", o.output, gdal_error_text());
  progress.finish();
  // The raster must open under DST's own file name before it replaces
  // anything: once moved, a failure could no longer leave the older DST as
  // it was. The move renames every file GDAL lists for it, so what opens
  // here opens there, unless the driver wrote a file it does not list,
  // which is looked for after the move.
  if (!open_written(partial.final_path, partial.before, partial.final_path, why))
    return fail("cannot write %s: %s", o.output, "GDAL cannot read back what it wrote: " + why);
  if (!move_raster(out.driver, partial.final_path, o.output, why))
    return fail("cannot write %s: %s", o.output, why);
  const std::string left = left_in_folder(partial);
  if (!left.empty())
    return fail("%s", o.output + " was moved into place without " + left +
                          ", which GDAL wrote beside it; it may not read as written (write another format)");
  return GRIDTOOL_OK;
}

// The no-data value band 1 of the written DST declares, read back: a
// driver may keep one only in cases of its own (a GeoPackage's float tiles
// declare none). Unset when DST cannot be read back.
std::optional<std::optional<double>> declared_nodata(const filter_options& o) {
  CPLPushErrorHandler(CPLQuietErrorHandler);
  dataset_ptr written = open_raster(o.output.c_str());
  CPLPopErrorHandler();
  CPLErrorReset();
  if (!written || GDALGetRasterCount(written.get()) == 0) return std::nullopt;
  return band_nodata(GDALGetRasterBand(written.get(), 1));
}

bool same_value(double a, double b) { return a == b || (std::isnan(a) && std::isnan(b)); }

// The summary line of a finished run.
void print_summary(const filter_options& o, const filter_source& src, const filter_output& out) {
  const output_nodata& nodata = out.marking.nodata[0];
  std::string marking;
  switch (out.marking.marker) {
    case missing_marker::nodata: {
      marking = nodata.set ? "no-data value " + nodata_text(nodata.value) + " (" + nodata.why + ")"
                           : "no no-data value (" + nodata.why + ")";
      const std::optional<std::optional<double>> declared = declared_nodata(o);
      if (declared && nodata.set && !*declared)
        marking = "no no-data value (the " + out.driver_name +
                  " file declares none; its missing cells hold " + nodata_text(nodata.value) +
                  (std::isnan(nodata.value) ? ", which GDAL reads as missing)" : ")");
      else if (declared && *declared && (!nodata.set || !same_value(**declared, nodata.value)))
        marking =
            "no-data value " + nodata_text(**declared) + " (as the " + out.driver_name + " file declares it)";
      break;
    }
    case missing_marker::dataset_mask:
      marking = src.alpha != 0 ? "missing cells in a mask band made of the source's alpha band " +
                                     std::to_string(src.alpha) + " (one band fewer)"
                               : "missing cells in a mask band, as in the source";
      break;
    case missing_marker::alpha_band:
      marking = "missing cells in an alpha band after them";
      break;
  }
  if (src.alpha != 0 && out.marking.marker == missing_marker::nodata)
    marking += "; the source's alpha band " + std::to_string(src.alpha) + " is not filtered";
  std::printf("%s: %lld rows x %lld columns, %zu band(s), %s %s, window %d, %s\n", o.output.c_str(),
              static_cast<long long>(src.part.rows), static_cast<long long>(src.part.columns),
              src.bands.size(), out.driver_name.c_str(), GDALGetDataTypeName(out.type), o.window,
              marking.c_str());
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
  src.dataset.reset();
  status = finish_output(o, out, progress);
  if (status != GRIDTOOL_OK) return status;
  if (!gridtool_quiet) print_summary(o, src, out);
  return GRIDTOOL_OK;
}
