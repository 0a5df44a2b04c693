// gridtool import: any raster GDAL reads becomes a grid file. The cells are
// read as float32; cells GDAL reports as missing (no-data, masked, NaN)
// become the grid's no-data value; the statistics block is the one wavgrid
// computes for its own output.
#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdio>

#include "compute/stats.h"
#include "grid/grid_file.h"
#include "grid/grid_header.h"
#include "gridtool/commands.h"
#include "gridtool/grid_load.h"
#include "gridtool/grid_output.h"
#include "gridtool/progress.h"
#include "gridtool/report.h"
#include "raster/gdal_support.h"
#include "raster/output_guard.h"
#include "raster/raster_cells.h"
#include "raster/raster_metadata.h"

namespace {

// The text goes in as a "%s" argument, so a percent sign in a file name is printed as it is and
// never read as a format directive.
void warn(const std::string& text) { report_warning("import", "%s", text.c_str()); }

}  // namespace

// Checks the options and the source, reads the chosen band into memory in bands of rows, settles
// one no-data value and writes every empty cell as exactly that value. It then builds the header
// and its statistics and writes the grid through write_grid_file. A NaN --nodata returns
// GRIDTOOL_USAGE; every other failure is reported and returns GRIDTOOL_FAILED before anything is
// written at the output name.
int run_import(const import_options& o) {
  const char* src = o.source.c_str();
  // NaN never compares equal to a cell, so it could not mark any cell as missing; a number is
  // required instead.
  if (o.nodata && std::isnan(*o.nodata)) {
    report_error("import", "--nodata nan: NaN cells are always missing; give a number");
    return GRIDTOOL_USAGE;
  }
  if (output_is_input("gridtool import", o.source, o.output)) return GRIDTOOL_FAILED;
  GDALRasterBandH band = nullptr;
  std::string why;
  dataset_ptr ds = open_band(o.source, o.band, band, why);
  if (!ds) {
    // A file of several variables (netCDF, HDF) has no bands of its own:
    // the user is shown the names of the rasters it holds.
    dataset_ptr whole = open_raster(src);
    // open_raster is tried only to find subdataset names. The generic reason from open_band is
    // replaced only when a hint was found and the dataset really has zero bands.
    const std::string hint = whole ? subdatasets_hint(whole.get(), o.source) : "";
    if (!hint.empty() && GDALGetRasterCount(whole.get()) == 0) why = o.source + " has no raster bands" + hint;
    report_error("import", "%s", why.c_str());
    return GRIDTOOL_FAILED;
  }
  const GDALDataType type = GDALGetRasterDataType(band);
  // A complex band is refused unless --real-part is given; with it, the real part goes to
  // band_source as real_part.
  if (GDALDataTypeIsComplex(type) != 0 && !o.real_part) {
    report_error("import", "band %d of %s is complex (%s): give --real-part to import its real part", o.band,
                 src, GDALGetDataTypeName(type));
    return GRIDTOOL_FAILED;
  }
  const int64_t columns = GDALGetRasterXSize(ds.get()), rows = GDALGetRasterYSize(ds.get());
  // Columns and rows are stored as float32 header values at positions 0 and 1, so a raster larger
  // than this limit in either direction is refused before any memory is taken.
  if (columns > GRID_LARGEST_EXACT_COUNT || rows > GRID_LARGEST_EXACT_COUNT) {
    report_error("import", "%s is %lld x %lld cells; a grid file holds at most %lld rows and columns", src,
                 static_cast<long long>(columns), static_cast<long long>(rows),
                 static_cast<long long>(GRID_LARGEST_EXACT_COUNT));
    return GRIDTOOL_FAILED;
  }
  // This is only a warning, and only when --band was not given; band 1 is then the default the
  // band was opened with.
  if (GDALGetRasterCount(ds.get()) > 1 && !o.band_given)
    warn(std::string(src) + " has " + std::to_string(GDALGetRasterCount(ds.get())) +
         " bands; a grid file holds one, so band 1 is imported (choose another with --band)");
  grid_raster r;
  if (!raster_create(r, rows, columns)) {
    report_error("import", "not enough memory for %lld rows x %lld columns", static_cast<long long>(rows),
                 static_cast<long long>(columns));
    return GRIDTOOL_FAILED;
  }
  progress_bar bar = progress_on_stderr();
  const band_source source{band, type, o.nodata, o.real_part};
  read_counts counts;
  // In bands of rows, so that the bar moves.
  const int64_t step = std::max<int64_t>(1, (int64_t{1} << 22) / std::max<int64_t>(columns, 1));
  for (int64_t first = 0; first < rows; first += step) {
    // The last read is cut short to the rows that remain. For example, 10000 rows in steps of 4194
    // are read as 4194, 4194 and 1612 rows. The counts build up over every read.
    if (!read_band_rows(source, raster_row(r, first), first, std::min(step, rows - first), &counts)) {
      report_error("import", "cannot read the cells of %s: %s", src, gdal_error_text().c_str());
      return GRIDTOOL_FAILED;
    }
    progress_step(bar, std::min(first + step, rows), rows);
  }
  if (counts.changed > 0)
    warn(std::to_string(counts.changed) + " cell(s) of " + src + " (" + GDALGetDataTypeName(type) +
         ") changed when read as float32 (" + change_reason(type) + ")");
  if (counts.negative_infinity > 0)
    warn(std::to_string(counts.negative_infinity) + " cell(s) of " + src +
         " hold -infinity, which a grid file cannot hold as a value; they become empty");

  // A --nodata given on the command line takes precedence over the band's own no-data value.
  // Without either, preferred is empty and choose_grid_nodata decides alone.
  const std::optional<double> preferred = o.nodata ? o.nodata : band_nodata(band);
  const nodata_choice choice = choose_grid_nodata(preferred, o.nodata ? "the one asked for" : "the source's",
                                                  lowest_valid(r.cells.get(), raster_cells(r), INFINITY));
  const float nodata = choice.value;
  // This must come after the value is chosen and before raster_stats, so that the statistics see
  // every empty cell as exactly the no-data value.
  mark_empty_cells(r, nodata);

  grid_header h{};
  header_set(h, 0, static_cast<float>(columns));
  header_set(h, 1, static_cast<float>(rows));
  // Position 2 records the cell width for whoever looks at the file; the
  // grid file carries no georeferencing (export --like restores it).
  double transform[6];
  // Element 1 of a GDAL geotransform is the pixel width. It is stored as its absolute value, and
  // only when it fits in a float32.
  if (GDALGetGeoTransform(ds.get(), transform) == CE_None && std::fabs(transform[1]) <= FLT_MAX)
    header_set(h, 2, static_cast<float>(std::fabs(transform[1])));
  header_set(h, 5, nodata);
  header_derive(h);
  header_set_stats(h, raster_stats(r, nodata));
  // The source dataset is closed before writing; band is not used after this point.
  ds.reset();

  // The lambda holds h and r by reference; write_grid_file calls it with the hidden name beside
  // o.output.
  const grid_writer save = [&](const char* path, int* error) { return grid_save(path, h, r, error); };
  if (!write_grid_file(o.output, save, why)) {
    report_error("import", "cannot write %s: %s", o.output.c_str(), why.c_str());
    return GRIDTOOL_FAILED;
  }
  if (!gridtool_quiet)
    std::printf("%s: %lld rows x %lld columns, no-data value %.9g (%s)\n", o.output.c_str(),
                static_cast<long long>(rows), static_cast<long long>(columns), static_cast<double>(nodata),
                choice.why.c_str());
  return GRIDTOOL_OK;
}
