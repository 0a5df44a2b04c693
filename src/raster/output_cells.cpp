/*
 * Turns what the source bands declare, and what the output format can keep, into one plan for
 * marking missing cells. plan_output_marking first refuses a --dst-nodata that the type or format
 * cannot keep. It then tries a shared mask or alpha band, and otherwise asks band_choice for each
 * band's value before fitting those values to how many the format holds. Only declared facts are
 * read, never cell values.
 */
#include "raster/output_cells.h"

#include <cpl_string.h>

#include <cmath>

#include "raster/gdal_support.h"
#include "raster/output_type.h"

namespace {

bool holds_nan(GDALDataType t) { return GDALDataTypeIsFloating(t) != 0 || GDALDataTypeIsComplex(t) != 0; }

// A cell of the band may be missing beyond what its mask says: NaN in a
// float band, or a value --nodata names.
bool missing_beyond_mask(const source_band_facts& b, const marking_request& r) {
  return r.source_nodata.has_value() || holds_nan(b.type);
}

bool may_be_missing(const source_band_facts& b, const marking_request& r) {
  // A mask without GMF_ALL_VALID can mark cells missing even where no value does.
  return missing_beyond_mask(b, r) || (b.mask_flags & GMF_ALL_VALID) == 0;
}

double largest(GDALDataType type) {
  switch (type) {
    case GDT_Byte:
      return 255.0;
    case GDT_UInt16:
      return 65535.0;
    case GDT_UInt32:
      return 4294967295.0;
    case GDT_UInt64:
      return 18446744073709549568.0;  // the largest double a UInt64 holds
    default:
      return 0;
  }
}

// Tried in order: --dst-nodata, --nodata, the band's own value; with nothing declared, no value
// when no cell can be missing; then NaN, -9999 and the type's largest value. `instead` carries
// into the fallback's message why a declared value was passed over. Example: a source value of
// -32768 into Byte fails type_holds, and so does -9999, giving 255, "the largest Byte, as Byte
// cannot hold the source's".
output_nodata band_choice(const source_band_facts& b, const marking_request& r) {
  const bool float_out = GDALDataTypeIsFloating(r.type) != 0;
  const std::string type_name = GDALGetDataTypeName(r.type);
  std::string instead;
  // plan_output_marking has already refused a value the type cannot hold.
  if (r.dst_nodata) return {true, *r.dst_nodata, "as asked"};
  if (r.source_nodata) {
    if (type_holds(r.type, *r.source_nodata)) return {true, *r.source_nodata, "as asked with --nodata"};
    instead = ", as " + type_name + " cannot hold the one --nodata gives";
  } else if (b.nodata) {
    // A NaN the format cannot keep without warnings is passed over like one the type cannot hold.
    if (type_holds(r.type, *b.nodata) && (!std::isnan(*b.nodata) || r.support.nan))
      return {true, *b.nodata, "the source's"};
    instead = ", as " + type_name + " cannot hold the source's";
  } else if (!may_be_missing(b, r)) {
    return {false, float_out ? NAN : 0.0, "none, as no cell of the source can be missing"};
  }
  if (float_out && r.support.nan)
    return {true, NAN, instead.empty() ? "NaN, as the source declares none" : "NaN" + instead};
  if (float_out && instead.empty())
    instead = ", as the source declares none and " + r.format +
              " does not keep NaN as a no-data value without warnings";
  if (type_holds(r.type, CONVENTIONAL_NODATA))
    return {true, CONVENTIONAL_NODATA, "the conventional -9999" + instead};
  return {true, largest(r.type), "the largest " + type_name + instead};
}

// NaN never equals itself, so without this several NaN bands would count as different values.
bool same_value(double a, double b) { return (std::isnan(a) && std::isnan(b)) || a == b; }

}  // namespace

// %.17g gives enough digits for the double to read back unchanged.
std::string nodata_text(double v) { return std::isnan(v) ? "nan" : CPLSPrintf("%.17g", v); }

bool masked_by_dataset(int mask_flags) {
  return (mask_flags & GMF_PER_DATASET) != 0 && (mask_flags & (GMF_NODATA | GMF_ALL_VALID)) == 0;
}

double alpha_opaque(GDALDataType type) { return type == GDT_UInt16 ? 65535.0 : 255.0; }

bool plan_output_marking(const marking_request& r, output_marking& out, std::string& why) {
  // Cleared first, as the no-data entries below are appended.
  out = output_marking{};
  const bool float_out = GDALDataTypeIsFloating(r.type) != 0;
  const std::string type_name = GDALGetDataTypeName(r.type);
  if (r.dst_nodata && !type_holds(r.type, *r.dst_nodata)) {
    why = "--dst-nodata " + nodata_text(*r.dst_nodata) + " cannot be stored in " + type_name + " cells";
    return false;
  }
  if (r.dst_nodata && std::isnan(*r.dst_nodata) && !r.support.nan) {
    why = "the " + r.format +
          " format does not keep NaN as a no-data value without warnings (give a number to --dst-nodata)";
    return false;
  }

  // A mask of the source becomes the output's, when the format keeps one
  // and one mask can say which cells are missing: with one band it marks
  // that band's own missing cells; with several, it can only when no band
  // has missing cells beyond the source's mask (NaN, --nodata), as GDAL
  // reads no no-data value where a mask is present.
  bool all_masked = !r.bands.empty() && r.holds_masks && !r.dst_nodata;
  bool alpha = true;
  for (const source_band_facts& b : r.bands) {
    all_masked =
        all_masked && masked_by_dataset(b.mask_flags) && (r.bands.size() == 1 || !missing_beyond_mask(b, r));
    alpha = alpha && (b.mask_flags & GMF_ALPHA) != 0;
  }
  if (all_masked) {
    // Alpha only when every band's mask is alpha and the output type is one GDAL reads alpha in.
    out.marker = alpha && (r.type == GDT_Byte || r.type == GDT_UInt16) ? missing_marker::alpha_band
                                                                       : missing_marker::dataset_mask;
    const std::string by = out.marker == missing_marker::alpha_band ? "an alpha band" : "a mask";
    for (size_t i = 0; i < r.bands.size(); ++i)
      out.nodata.push_back({false, float_out ? NAN : 0.0, "none: " + by + " marks the missing cells"});
    return true;
  }

  for (const source_band_facts& b : r.bands) out.nodata.push_back(band_choice(b, r));

  // No value can be declared: a wanted one is only written into the cells, and without
  // --dst-nodata a missing cell found later stops the run.
  if (r.support.holding == nodata_holding::none) {
    for (output_nodata& n : out.nodata) {
      if (!n.set) continue;
      n.set = false;
      n.why = r.dst_nodata ? nodata_text(n.value) + " written into missing cells, as asked; " + r.format +
                                 " declares no no-data value"
                           : "none: " + r.format + " holds no no-data value";
      out.refuse_missing = out.refuse_missing || !r.dst_nodata;
    }
    return true;
  }

  if (r.support.holding == nodata_holding::one_per_dataset) {
    std::vector<double> values;
    for (const output_nodata& n : out.nodata) {
      bool known = false;
      // Compared with same_value, so that NaN bands collapse into one value.
      for (double v : values) known = known || same_value(v, n.value);
      if (n.set && !known) values.push_back(n.value);
    }
    // Example: Byte bands declaring 0 and 255 give values {0, 255} and are refused; as Float32
    // whose format keeps NaN, every band gets NaN instead.
    if (values.size() > 1) {
      std::string list;
      for (double v : values) list += (list.empty() ? "" : ", ") + nodata_text(v);
      if (!float_out || !r.support.nan) {
        why = "the source's bands have different no-data values (" + list + "), and " + r.format +
              " keeps one for all bands: give --dst-nodata V, or --ot Float32 (whose missing cells are NaN)";
        return false;
      }
      for (output_nodata& n : out.nodata)
        n = {true, NAN,
             "NaN, as the bands' no-data values differ (" + list + ") and " + r.format +
                 " keeps one for all bands"};
    } else if (values.size() == 1) {
      // The one value is every band's, declared or not.
      for (output_nodata& n : out.nodata)
        if (!n.set)
          n = {true, values[0], "that of the other bands, as " + r.format + " keeps one for all bands"};
    }
  }
  return true;
}
