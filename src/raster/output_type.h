// The data type a filtered raster is written in, how a mean is stored in it,
// and the band's no-data value as GDAL keeps it for that type.
//
// Means are computed in float32. Float types take them as they are; integer
// types take each mean rounded to the nearest whole number, halves away
// from zero, and clamped to the type's range. The rounding is done here in
// double rather than by GDAL's conversion, which (GDAL 3.6) adds 0.5 in
// single precision and so rounds 0.49999997 up to 1 and 8388609 to 8388610.
#pragma once

#include <gdal.h>

#include <cstdint>
#include <optional>
#include <string>

// The type named (as GDAL spells it, any case), or GDT_Unknown when it is not
// one a mean can be written in (real types only).
GDALDataType parse_output_type(const std::string& name);

// True when `type` stores `v` exactly (NaN and infinities only in float types).
bool type_holds(GDALDataType type, double v);

// True for the types whose cells are whole numbers.
bool type_is_integer(GDALDataType type);

// Writes `n` means (NaN for missing cells) into `out` as `type`, missing
// cells as `nodata` (which the type must hold; ignored when `type` is a
// float type and `nodata` is NaN).
void convert_means(const float* means, int64_t n, GDALDataType type, double nodata, void* out);

// The same for one value, back as a double: what GDAL reads from the cell.
double stored_mean(float mean, GDALDataType type);

// Declares `v` the band's no-data value, through the API its type needs
// (64-bit integer bands refuse the double one).
// Returns false when the driver refused it.
bool set_band_nodata(GDALRasterBandH band, double v);
