// How a GDAL raster band's cells are read for filtering, shared by import and
// filter so that both see the same cells.
//
// A cell is missing exactly where GDAL says so: its mask marks it (the band's
// no-data value compared in the band's own type, a mask or alpha band), or it
// is NaN in a float band. Every other cell is valid, whatever its value. The
// cells are read as float32; missing cells become NaN. A Byte band that
// declares itself signed (PIXELTYPE=SIGNEDBYTE, GDAL before 3.7 has no Int8
// type) holds -128 to 127, as gdalinfo -stats reads it; it is read so here
// too, and its no-data value compared with the signed value. A cell of -infinity is
// valid to GDAL but can take part in no mean (nothing lies below it to mark
// empty cells with), so it is made missing too and counted.
#pragma once

#include <gdal.h>

#include <cstdint>
#include <optional>
#include <string>

// What reading changed, for warnings.
struct read_counts {
  int64_t changed = 0;            // valid cells whose value changed when read as float32
  int64_t negative_infinity = 0;  // cells of -infinity, made missing
};

// How one band is read.
struct band_source {
  GDALRasterBandH band = nullptr;
  GDALDataType type = GDT_Unknown;
  // Cells equal to this value are missing in place of those equal to the
  // band's own no-data value (a mask or alpha band still applies).
  std::optional<double> nodata_override;
  // Complex bands are read by their real part only when this is set.
  bool real_part = false;
};

// True for a band of signed bytes: Int8 where GDAL has the type (3.7 on), a
// Byte band marked PIXELTYPE=SIGNEDBYTE in its IMAGE_STRUCTURE metadata
// before.
bool is_signed_byte(GDALRasterBandH band);

// GDAL's mask flags of the band as read_band_rows applies them: a signed
// byte band with a no-data value has its cells compared with it (GDAL
// 3.6's own mask calls every such cell valid), so GMF_NODATA.
int mask_flags_as_read(GDALRasterBandH band);

// Why reading cells of `type` as float32 can change them, for the warning
// that counts those that changed.
std::string change_reason(GDALDataType type);

// True for band types whose values float32 may not hold exactly (integers
// of more than 16 bits, Float64, complex): reading them counts the changes.
bool type_may_change(GDALDataType type);

// Reads `rows` rows from `first_row` of the band into `cells` (rows x
// `columns` from `first_column`; a negative `columns`: to the band's last),
// every missing cell as NaN. Adds to `counts` when given. Returns false when
// GDAL could not read them (gdal_error_text says why).
bool read_band_rows(const band_source& source, float* cells, int64_t first_row, int64_t rows,
                    read_counts* counts = nullptr, int64_t first_column = 0, int64_t columns = -1);

// The lowest valid cell (not NaN) below `lowest`, else `lowest`.
float lowest_valid(const float* cells, int64_t n, float lowest);

struct nodata_choice {
  float value;
  std::string why;  // for the user: where the value came from
};

// A grid file's no-data value for cells read by read_band_rows whose lowest
// valid cell is `lowest`: below every valid cell, and by more than 1, so
// that none is empty and the grid's statistics count them all. `preferred`
// (the source's no-data value, or the one asked for) when it qualifies,
// else -9999, else the lowest float32, else -infinity.
nodata_choice choose_grid_nodata(std::optional<double> preferred, const char* preferred_name, float lowest);

// The band's own no-data value, if it has one (64-bit integer bands keep
// theirs apart from the double API, which cannot name every one of them).
std::optional<double> band_nodata(GDALRasterBandH band);

// Copies geotransform and projection, when `from` has them, onto `to`.
void copy_georeferencing(GDALDatasetH from, GDALDatasetH to);
