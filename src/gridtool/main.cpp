// gridtool: the companion command of wavgrid. Reads the command line with
// CLI11 and hands each subcommand its options; CLI11's exceptions and any
// other stay here, so the subcommands return statuses only.
#include <cpl_string.h>
#include <gdal.h>

#include <CLI/CLI.hpp>
#include <cerrno>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <new>
#include <string>
#include <vector>

#include "gridtool/commands.h"
#include "gridtool/progress.h"
#include "raster/gdal_support.h"
#include "raster/signal_cleanup.h"

// Set by -q (the flag is declared in describe) and read by the subcommands, as import does before
// its summary line.
bool gridtool_quiet = false;

namespace {

// WAVGRID_VERSION is a macro supplied outside these files; GDAL's release name is taken from the
// library when the program runs.
std::string version_text() {
  return std::string("gridtool ") + WAVGRID_VERSION + " (wavgrid's companion command; GDAL " +
         GDALVersionInfo("RELEASE_NAME") + ")";
}

// The pointers come from app.add_subcommand, so CLI::App owns them. dispatch asks each one whether
// it was parsed to find the single chosen subcommand.
struct subcommands {
  CLI::App* import = nullptr;
  CLI::App* export_ = nullptr;
  CLI::App* filter = nullptr;
  CLI::App* info = nullptr;
  CLI::App* render = nullptr;
  CLI::App* diff = nullptr;
  CLI::App* make = nullptr;
};

// Destination fields for every subcommand. An optional value such as --nodata is parsed into a
// plain double or string. Its CLI::Option pointer is kept so that dispatch can copy the value into
// the subcommand's options only when the option was given, which leaves the optional empty
// otherwise.
struct all_options {
  import_options import;
  double import_nodata = 0;
  CLI::Option* import_nodata_option = nullptr;
  CLI::Option* import_band_option = nullptr;
  export_options export_;
  filter_options filter;
  double filter_nodata = 0;
  CLI::Option* filter_nodata_option = nullptr;
  std::string filter_dst_nodata;
  CLI::Option* filter_dst_nodata_option = nullptr;
  info_options info;
  render_options render;
  diff_options diff;
  make_options make;
};

// A window size as a whole odd number of at least 3, checked on the text so
// that "3.0" or "5x" is refused with a reason rather than half-read.
CLI::Validator odd_window() {
  return CLI::Validator(
      [](const std::string& text) -> std::string {
        char* end = nullptr;
        errno = 0;
        // strtoll stops at the first character that is not a digit. In "3.0" that is the '.', and
        // in "5x" it is the 'x', so *end is not '\0' and the text is refused. An overflowing
        // number sets errno and is refused the same way.
        const long long w = std::strtoll(text.c_str(), &end, 10);
        const bool whole = end != text.c_str() && *end == '\0' && errno == 0;
        if (whole && w >= 3 && w % 2 == 1 && w <= INT32_MAX) return {};
        return "the window size must be a whole odd number, at least 3: " + text;
      },
      "ODD>=3");
}

// A height scale as a finite float32: the heights are float32 cells.
CLI::Validator float_scale() {
  return CLI::Validator(
      [](const std::string& text) -> std::string {
        char* end = nullptr;
        // The check against FLT_MAX keeps the later static_cast<float> finite. For example, "1e39"
        // parses as a finite double but is larger than any float32, so it is refused.
        const double v = std::strtod(text.c_str(), &end);
        const bool number = end != text.c_str() && *end == '\0';
        if (number && std::isfinite(v) && std::fabs(v) <= FLT_MAX) return {};
        return "the scale must be a finite number that float32 holds: " + text;
      },
      "V");
}

// An output no-data value: a number, or nan (any case).
double parse_nodata(const std::string& text) {
  // This is called only on text that nodata_number has already accepted, so there is no need to
  // check here where strtod stopped. EQUAL is GDAL's case-insensitive string comparison.
  if (EQUAL(text.c_str(), "nan")) return std::nan("");
  return std::strtod(text.c_str(), nullptr);
}

CLI::Validator nodata_number() {
  return CLI::Validator(
      [](const std::string& text) -> std::string {
        if (EQUAL(text.c_str(), "nan")) return {};
        char* end = nullptr;
        const double v = std::strtod(text.c_str(), &end);
        // Any other text that strtod turns into NaN is refused, so only the bare word nan, in any
        // case, gives NaN. An infinity parses as a number that is not NaN and passes this check.
        if (end != text.c_str() && *end == '\0' && !std::isnan(v)) return {};
        return "the no-data value must be a number or nan: " + text;
      },
      "NUMBER|nan");
}

CLI::Validator band_number() {
  return CLI::Validator(
      [](const std::string& text) -> std::string {
        char* end = nullptr;
        errno = 0;
        // The format is checked first, then the lower bound, then the upper bound. "0" therefore
        // gets the reason about counting from 1, and a number past INT32_MAX is said not to exist.
        const long long b = std::strtoll(text.c_str(), &end, 10);
        if (end == text.c_str() || *end != '\0' || errno != 0)
          return "the band must be a whole number: " + text;
        if (b < 1) return "the band must be at least 1 (bands count from 1): " + text;
        if (b > INT32_MAX) return "there is no band " + text;
        return {};
      },
      "N>=1");
}

// Binds every option to a field of `o` by reference, so `o` must outlive app.parse and dispatch;
// main keeps both in the same scope. The returned pointers let dispatch tell which subcommand ran.
subcommands describe(CLI::App& app, all_options& o) {
  subcommands s;
  app.set_version_flag("--version", version_text());
  app.add_flag("-q,--quiet", gridtool_quiet,
               "print no summary line (warnings and errors still go to stderr)");
  app.add_flag("--progress-lines", gridtool_progress_lines,
               "report progress as lines \"progress P\" (P: whole percent, 0 to 100) on stderr, in place of "
               "the bar a terminal gets");
  // -q and --progress-lines may come after the subcommand too.
  app.fallthrough();

  s.import = app.add_subcommand(
      "import", "Turn any raster GDAL reads (GeoTIFF, ESRI ASCII grid, ...) into a grid file");
  s.import->add_option("SRC", o.import.source, "raster to read")->required();
  s.import->add_option("OUT", o.import.output, "grid file to write")->required();
  // The option is kept so that dispatch can tell an explicit --band 1 from the default, which
  // decides whether import warns about other bands.
  o.import_band_option =
      s.import->add_option("--band", o.import.band, "band to read, from 1")->check(band_number());
  s.import->add_flag("--real-part", o.import.real_part, "import the real part of a complex band");
  // It is bound to a plain double because import_options.nodata is optional; dispatch copies the
  // value across only when the option was given.
  o.import_nodata_option =
      s.import->add_option("--nodata", o.import_nodata,
                           "cells equal to this value are missing, in place of the source's no-data value");

  s.export_ =
      app.add_subcommand("export", "Write a grid file as a raster of another format, chosen by extension");
  s.export_->add_option("IN", o.export_.input, "grid file to read")->required();
  s.export_->add_option("OUT", o.export_.output, "raster to write (.tif, .asc, .img, ...)")->required();
  s.export_->add_option("--like", o.export_.like, "raster whose geotransform and projection to copy");
  s.export_->add_option("--format", o.export_.format, "GDAL driver name, instead of the extension's");
  s.export_->add_option("--co", o.export_.creation, "driver creation option NAME=VALUE (repeatable)");

  s.filter = app.add_subcommand(
      "filter",
      "Filter any raster GDAL reads by wavgrid's moving-window mean and write it as a raster again");
  s.filter->add_option("SRC", o.filter.source, "raster to read")->required();
  s.filter->add_option("DST", o.filter.output, "raster to write")->required();
  s.filter->add_option("--window", o.filter.window, "window size: a whole odd number, at least 3")
      ->required()
      ->check(odd_window());
  s.filter->add_option("--band", o.filter.bands, "band to filter, from 1 (repeatable; default: every band)")
      ->check(band_number());
  o.filter_nodata_option = s.filter->add_option("--nodata", o.filter_nodata,
                                                "cells equal to this value are missing, in place of the "
                                                "source's no-data value (the output's too, unless "
                                                "--dst-nodata)");
  o.filter_dst_nodata_option =
      s.filter
          ->add_option("--dst-nodata", o.filter_dst_nodata,
                       "the output's no-data value, written into its missing cells: a number or nan")
          ->check(nodata_number());
  // expected(4) makes CLI11 take exactly four values after --srcwin, and --projwin below likewise;
  // excludes forbids giving both.
  s.filter->add_option("--srcwin", o.filter.srcwin, "filter the part XOFF YOFF XSIZE YSIZE (in cells)")
      ->expected(4);
  s.filter
      ->add_option("--projwin", o.filter.projwin,
                   "filter the part ULX ULY LRX LRY (in georeferenced coordinates, as gdal_translate)")
      ->expected(4)
      ->excludes("--srcwin");
  s.filter->add_option(
      "--ot", o.filter.type,
      "output data type: Float32 (default), Float64, Byte, Int16, UInt16, Int32, UInt32, Int64 "
      "or UInt64");
  s.filter->add_flag("--real-part", o.filter.real_part, "filter the real part of complex bands");
  s.filter->add_flag("--as-numbers", o.filter.as_numbers,
                     "filter categorical bands (a colour table, or a raster attribute table of classes) as "
                     "plain numbers; the output has no colour table");
  s.filter->add_option("--rounding", o.filter.rounding,
                       "how each mean is rounded: sequential (default; each addition rounded to float32 in "
                       "the window's row order, wavgrid's own bits) or once (the exact sum over the count, "
                       "rounded once to float32: the most accurate, in any order)");
  s.filter->add_option("--of", o.filter.format,
                       "GDAL driver name (default: by DST's extension; GTiff for a DST without one)");
  s.filter->add_option("--co", o.filter.creation,
                       "driver creation option NAME=VALUE (repeatable; -co as gdal_translate spells it)");
  s.filter->footer(
      "A cell is missing where GDAL's mask says so: it equals the band's no-data value (or --nodata), it is\n"
      "masked by a mask or alpha band, or it is NaN in a float band. Every other cell is valid, whatever "
      "its\n"
      "value, and becomes the mean of the valid cells of its window; missing cells stay missing. The cells\n"
      "are read as float32 (a warning counts those that change: whole numbers beyond 2^24, Float64 values)\n"
      "and written as Float32 unless --ot says otherwise; integer types take the mean rounded to the "
      "nearest\n"
      "whole number (halves away from zero) and clamped to the type's range. Missing cells are written as\n"
      "the output's no-data value: --dst-nodata, else --nodata or the source's when the type holds it, else\n"
      "NaN in a float type, else -9999 (the type's largest value where -9999 does not fit). A source mask\n"
      "or alpha band becomes the output's mask or alpha band; an alpha band is never filtered.\n"
      "A Byte band marked PIXELTYPE=SIGNEDBYTE holds -128 to 127 and is read so; --ot Byte cannot hold its\n"
      "means (give --ot Int16). A band with a colour table or a raster attribute table of classes holds "
      "class\n"
      "codes, whose mean is no class: it is refused unless --as-numbers. A DST named .grd is refused unless\n"
      "given --of, as .grd names wavgrid's grid files (--of GSBG writes a Golden Software grid). A file of\n"
      "several variables (netCDF, HDF) is filtered one at a time, named as its subdatasets are:\n"
      "NETCDF:\"file.nc\":var.");

  s.info = app.add_subcommand("info", "Show a grid file's header, statistics and completeness");
  s.info->add_option("IN", o.info.input, "grid file to read")->required();

  s.render = app.add_subcommand("render", "Draw a grid file as an RGBA PNG preview");
  s.render->add_option("IN", o.render.input, "grid file to draw")->required();
  s.render->add_option("OUT", o.render.output, "PNG file to write")->required();
  s.render->add_option("--beside", o.render.beside,
                       "second grid (e.g. the filtered one) drawn to the right with the same colours");
  s.render->add_flag("--hillshade", o.render.hillshade, "shade the colours by the relief");
  s.render->add_option("--width", o.render.width, "image width in pixels (default: one pixel per cell)")
      ->check(CLI::Range(1, 100000));

  s.diff =
      app.add_subcommand("diff", "Compare two grid files; exit 0 when identical, 1 when not, 2 on trouble");
  s.diff->add_option("A", o.diff.a, "first grid file")->required();
  s.diff->add_option("B", o.diff.b, "second grid file")->required();
  s.diff->add_option("--positions", o.diff.positions, "how many differing cells to list")
      ->check(CLI::NonNegativeNumber);

  s.make = app.add_subcommand("make", "Write a deterministic synthetic terrain grid with no-data holes");
  s.make->add_option("OUT", o.make.output, "grid file to write")->required();
  s.make->add_option("--rows", o.make.rows, "number of rows")
      ->required()
      ->check(CLI::Range(int64_t{0}, GRID_LARGEST_EXACT_COUNT));
  s.make->add_option("--cols,--columns", o.make.columns, "number of columns")
      ->required()
      ->check(CLI::Range(int64_t{0}, GRID_LARGEST_EXACT_COUNT));
  s.make->add_option("--seed", o.make.seed, "seed of the terrain");
  s.make->add_option("--holes", o.make.holes, "share of cells left empty, 0 to 1")
      ->check(CLI::Range(0.0, 1.0));
  s.make->add_flag("--integer", o.make.integer, "whole-number heights");
  s.make->add_option("--scale", o.make.scale, "heights run from 0 to this (default 1000)")
      ->check(float_scale());
  return s;
}

// Exactly one subcommand was parsed (app.require_subcommand(1, 1)), so when none of the others
// matched, make is the one left and needs no test of its own.
int dispatch(const subcommands& s, all_options& o) {
  if (s.import->parsed()) {
    // When --nodata is absent, import.nodata stays empty and import falls back to the source
    // band's no-data value.
    if (o.import_nodata_option->count() > 0) o.import.nodata = o.import_nodata;
    o.import.band_given = o.import_band_option->count() > 0;
    return run_import(o.import);
  }
  if (s.export_->parsed()) return run_export(o.export_);
  if (s.filter->parsed()) {
    if (o.filter_nodata_option->count() > 0) o.filter.nodata = o.filter_nodata;
    // The text has already passed nodata_number, so parse_nodata gets either nan or a complete
    // number.
    if (o.filter_dst_nodata_option->count() > 0) o.filter.dst_nodata = parse_nodata(o.filter_dst_nodata);
    return run_filter(o.filter);
  }
  if (s.info->parsed()) return run_info(o.info);
  if (s.render->parsed()) return run_render(o.render);
  if (s.diff->parsed()) return run_diff(o.diff);
  return run_make(o.make);
}

}  // namespace

int main(int argc, char** argv) {
  // gdal_translate spells its creation options -co; the same is taken here.
  for (int i = 1; i < argc; ++i)
    if (std::string(argv[i]) == "-co") argv[i] = const_cast<char*>("--co");
  CLI::App app{"gridtool: bring rasters into wavgrid's grid files and out again, look at them, check them"};
  app.require_subcommand(1, 1);
  all_options options;
  subcommands s;
  try {
    s = describe(app, options);
    // A CLI11 parse error or a --help request ends the program here, before GDAL starts and before
    // any subcommand runs.
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // --help lands here too, with status 0.
    return app.exit(e) == 0 ? GRIDTOOL_OK : GRIDTOOL_USAGE;
  }
  try {
    // Only the subcommands that read or write other formats need GDAL;
    // info, diff and make start faster without registering its drivers.
    // (info and diff start it themselves to name a file that is not a grid
    // file; gdal_stop releases it whoever started it.)
    const bool uses_gdal =
        s.import->parsed() || s.export_->parsed() || s.filter->parsed() || s.render->parsed();
    // The subcommands that do not start GDAL here are the ones said to start it themselves when
    // needed, and gdal_stop below covers both cases.
    if (uses_gdal) gdal_start();
    // Before any thread starts: they all inherit the blocked signals.
    start_signal_cleanup();
    const int status = dispatch(s, options);
    gdal_stop();
    return status;
  } catch (const std::exception& e) {
    // Said in the subcommand's name, as its own failures are; memory a
    // container could not get is said in words.
    const std::vector<CLI::App*> chosen = app.get_subcommands();
    // An error is named after the first chosen subcommand, for example "gridtool import: not
    // enough memory". When no subcommand was recorded, the name is plain "gridtool".
    const std::string who = chosen.empty() ? "gridtool" : "gridtool " + chosen.front()->get_name();
    // A std::bad_alloc thrown by any container is reported in words instead of with its what()
    // text.
    const bool memory = dynamic_cast<const std::bad_alloc*>(&e) != nullptr;
    std::fprintf(stderr, "%s: %s\n", who.c_str(), memory ? "not enough memory" : e.what());
    // diff gives its exit statuses their own meanings (0 identical, 1 different, 2 trouble, as its
    // description says), so an exception inside diff ends with DIFF_TROUBLE.
    return s.diff->parsed() ? static_cast<int>(DIFF_TROUBLE) : static_cast<int>(GRIDTOOL_FAILED);
  }
}
