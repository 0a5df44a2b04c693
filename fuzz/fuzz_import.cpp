// gridtool import on arbitrary bytes, handed to GDAL as an in-memory file:
// what is fuzzed is what import does with whatever GDAL makes of them (GDAL
// fuzzes its own drivers). A run that succeeds must leave a complete grid
// file whose header states the raster's shape and whose statistics and
// empty cells follow the format's rules; a run that fails must leave the
// existing output as it was and no file beside it.
//
// Input: one byte choosing the in-memory file's extension (some drivers
// recognise their files by it), then the file's bytes.
#include <cpl_conv.h>
#include <cpl_vsi.h>
#include <gdal.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include "compute/stats.h"
#include "fuzz_check.h"
#include "gridtool/commands.h"
#include "gridtool/grid_load.h"
#include "raster/gdal_support.h"
#include "test_grids.h"

namespace fs = std::filesystem;

bool gridtool_quiet = true;  // defined by gridtool's main, which is not linked here

namespace {

// Rasters of more cells, over all their bands, are not imported here: a few
// bytes may claim billions, and GDAL reads a pixel-interleaved block of
// every band at once (64261 x 4 cells in 18689 bands made it allocate
// 4.8 GB for one block).
constexpr int64_t MOST_CELLS = 1 << 20;
const char* const EXTENSIONS[] = {"", ".tif", ".asc", ".png", ".bmp", ".gif", ".xyz", ".bt", ".grd", ".ers"};
const std::string OLD_OUTPUT = "an older output, to be replaced only whole";

std::string directory;

std::string listing() {
  std::string names;
  for (const auto& e : fs::directory_iterator(directory)) names += e.path().filename().string() + "\n";
  return names;
}

// Width, height and band count as GDAL opens them; false when it cannot.
bool raster_shape(const std::string& path, int64_t& columns, int64_t& rows, int64_t& bands) {
  GDALDatasetH ds = GDALOpen(path.c_str(), GA_ReadOnly);
  if (ds == nullptr) return false;
  columns = GDALGetRasterXSize(ds);
  rows = GDALGetRasterYSize(ds);
  bands = GDALGetRasterCount(ds);
  GDALClose(ds);
  return bands > 0;
}

// More than MOST_CELLS cells in all, without overflowing on any claim.
bool too_many_cells(int64_t columns, int64_t rows, int64_t bands) {
  if (columns * rows > MOST_CELLS) return true;
  return bands > MOST_CELLS / std::max<int64_t>(columns * rows, 1);
}

void check_grid(const std::string& path, int64_t columns, int64_t rows) {
  loaded_grid g;
  FUZZ_CHECK(grid_load(path.c_str(), g) == load_status::ok, "the output loads");
  FUZZ_CHECK(g.header.columns == columns && g.header.rows == rows, "the header states the raster's shape");
  FUZZ_CHECK(trailing_bytes(g) == 0, "nothing after the last cell");
  const float nodata = g.header.nodata;
  for (int64_t i = 0; i < raster_cells(g.raster); ++i) {
    const float v = g.raster.cells[i];
    FUZZ_CHECK(cell_is_valid(v, nodata) || std::memcmp(&v, &nodata, 4) == 0,
               "an empty cell is the no-data value exactly");
  }
  const grid_stats s = raster_stats(g.raster, nodata);
  FUZZ_CHECK(std::memcmp(&s, &g.header.raw[GRID_STATS_POSITION], sizeof s) == 0, "the statistics block");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Nothing from the network or beside the input: only the bytes given.
  CPLSetConfigOption("GDAL_SKIP",
                     "VRT WMS WMTS WCS HTTP DAAS EEDAI EEDA OGCAPI PLMOSAIC STACTA STACIT NGW ESRIC");
  CPLSetConfigOption("GDAL_DISABLE_READDIR_ON_OPEN", "EMPTY_DIR");
  CPLSetConfigOption("GDAL_PAM_ENABLED", "NO");
  CPLSetConfigOption("CPL_VSIL_CURL_ALLOWED_EXTENSIONS", ".none");
  gdal_start();
  char pattern[] = "/tmp/fuzz_import.XXXXXX";
  FUZZ_CHECK(mkdtemp(pattern) != nullptr, "a directory for the output");
  directory = pattern;
  std::atexit([] { fs::remove_all(directory); });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return -1;
  const std::string source =
      std::string("/vsimem/fuzz_source") + EXTENSIONS[data[0] % (sizeof EXTENSIONS / sizeof EXTENSIONS[0])];
  // GDAL reads the bytes where they are; it does not own them.
  VSILFILE* f = VSIFileFromMemBuffer(source.c_str(), const_cast<GByte*>(data + 1), size - 1, FALSE);
  FUZZ_CHECK(f != nullptr, "an in-memory file");
  VSIFCloseL(f);
  int64_t columns = 0, rows = 0, bands = 0;
  const bool opens = raster_shape(source, columns, rows, bands);
  if (opens && too_many_cells(columns, rows, bands)) {
    VSIUnlink(source.c_str());
    return -1;
  }

  const std::string output = directory + "/out.grd";
  write_file(output, OLD_OUTPUT);
  const std::string before = listing();
  import_options o;
  o.source = source;
  o.output = output;
  const int status = run_import(o);
  VSIUnlink(source.c_str());

  FUZZ_CHECK(listing() == before, "no file left beside the output");
  if (status == GRIDTOOL_OK) {
    FUZZ_CHECK(opens, "only a raster GDAL opens is imported");
    check_grid(output, columns, rows);
  } else {
    FUZZ_CHECK(status == GRIDTOOL_FAILED, "a failed import says so with status 1");
    FUZZ_CHECK(read_file(output) == OLD_OUTPUT, "a failed import leaves the output as it was");
  }
  return 0;
}
