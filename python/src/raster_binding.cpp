// wavgrid._core's raster functions: a raster's bands and their cells read
// by the same rules gridtool filter reads them with (src/raster/), so that
// the package and the command see the same valid and missing cells.
//
// GDAL's messages are kept from the terminal while these run and returned
// as text; whatever error handler the process set (GDAL's Python bindings
// set their own) is left as it was.
#include "raster_binding.h"

#include <cpl_error.h>
#include <cpl_string.h>
#include <gdal.h>
#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include <cmath>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "raster/band_roles.h"
#include "raster/gdal_support.h"
#include "raster/raster_cells.h"
#include "raster/raster_metadata.h"

namespace py = pybind11;

namespace {

// GDAL's messages on this thread, kept while an object of this lives.
struct quiet_gdal {
  quiet_gdal() {
    static std::once_flag registered;
    std::call_once(registered, [] { GDALAllRegister(); });
    CPLPushErrorHandler(CPLQuietErrorHandler);
    CPLErrorReset();
  }
  ~quiet_gdal() { CPLPopErrorHandler(); }
  quiet_gdal(const quiet_gdal&) = delete;
  quiet_gdal& operator=(const quiet_gdal&) = delete;
  static std::string last(const std::string& otherwise) {
    const char* text = CPLGetLastErrorMsg();
    return text != nullptr && *text != '\0' ? std::string(text) : otherwise;
  }
};

// What filter_store needs to know of a raster before it reads any cell.
struct raster_facts {
  std::string error;  // empty when the raster opened
  int64_t columns = 0;
  int64_t rows = 0;
  std::vector<int> bands;  // the bands that hold data, from 1 (without the masking alpha band)
  int alpha = 0;           // the alpha band that masks them, 0: none
  std::vector<std::string> types;
  std::vector<std::optional<double>> nodata;
  std::vector<std::optional<double>> scale;
  std::vector<std::optional<double>> offset;
  std::vector<std::string> units;
  std::vector<std::string> categorical;  // why a band's values are class codes; empty: numbers
  std::pair<int, int> block{0, 0};       // the first data band's block: columns, rows
  std::string wkt;
  std::optional<std::vector<double>> transform;
  std::vector<std::pair<std::string, std::string>> subdatasets;  // name, description
};

std::optional<double> set_value(double value, int has) {
  return has != FALSE ? std::optional<double>(value) : std::nullopt;
}

raster_facts describe_raster(const std::string& path) {
  raster_facts f;
  py::gil_scoped_release unlocked;
  quiet_gdal quiet;
  dataset_ptr ds = open_raster(path.c_str());
  if (!ds) {
    f.error = quiet_gdal::last("GDAL cannot open it");
    return f;
  }
  GDALDatasetH d = ds.get();
  f.columns = GDALGetRasterXSize(d);
  f.rows = GDALGetRasterYSize(d);
  for (const subdataset& s : raster_subdatasets(d)) f.subdatasets.emplace_back(s.name, s.description);
  f.alpha = masking_alpha_band(d);
  const int count = GDALGetRasterCount(d);
  for (int b = 1; b <= count; ++b) {
    if (b == f.alpha) continue;
    GDALRasterBandH band = GDALGetRasterBand(d, b);
    f.bands.push_back(b);
    f.types.emplace_back(GDALGetDataTypeName(GDALGetRasterDataType(band)));
    f.nodata.push_back(band_nodata(band));
    int has = FALSE;
    const double scale = GDALGetRasterScale(band, &has);
    f.scale.push_back(set_value(scale, has));
    const double offset = GDALGetRasterOffset(band, &has);
    f.offset.push_back(set_value(offset, has));
    const char* unit = GDALGetRasterUnitType(band);
    f.units.emplace_back(unit != nullptr ? unit : "");
    f.categorical.push_back(categorical_reason(band));
    if (f.bands.size() == 1) GDALGetBlockSize(band, &f.block.first, &f.block.second);
  }
  const char* wkt = GDALGetProjectionRef(d);
  if (wkt != nullptr) f.wkt = wkt;
  double t[6];
  if (GDALGetGeoTransform(d, t) == CE_None) f.transform = std::vector<double>(t, t + 6);
  return f;
}

py::tuple describe(const std::string& path) {
  const raster_facts f = describe_raster(path);
  return py::make_tuple(f.error, f.columns, f.rows, f.bands, f.alpha, f.types, f.nodata, f.scale, f.offset,
                        f.units, f.block, f.wkt, f.transform, f.subdatasets, f.categorical);
}

// The cells of band `band` (from 1) of the raster at `path` in the window
// of `rows` x `columns` cells from (first_row, first_column), as float32,
// every missing cell NaN: exactly as gridtool filter reads them. Returns
// the cells and an empty text, or no cells and what went wrong.
std::tuple<py::object, std::string> read_cells(const std::string& path, int band, int64_t first_row,
                                               int64_t rows, int64_t first_column, int64_t columns) {
  if (rows < 0 || columns < 0 || first_row < 0 || first_column < 0)
    throw py::value_error("read_raster_cells takes a window within the raster");
  py::array_t<float> cells({rows, columns});
  float* out = cells.mutable_data();
  std::string error;
  {
    py::gil_scoped_release unlocked;
    quiet_gdal quiet;
    dataset_ptr ds = open_raster(path.c_str());
    GDALRasterBandH found = nullptr;
    if (!ds) {
      error = quiet_gdal::last("GDAL cannot open it");
    } else if (band < 1 || band > GDALGetRasterCount(ds.get())) {
      error = "it has no band " + std::to_string(band);
    } else {
      found = GDALGetRasterBand(ds.get(), band);
      if (first_row + rows > GDALGetRasterBandYSize(found) ||
          first_column + columns > GDALGetRasterBandXSize(found))
        error = "the window lies beyond its cells";
    }
    if (error.empty()) {
      const GDALDataType type = GDALGetRasterDataType(found);
      if (GDALDataTypeIsComplex(type) != 0) {
        error = "band " + std::to_string(band) + " holds complex numbers";
      } else if (!read_band_rows(band_source{found, type, std::nullopt, false}, out, first_row, rows, nullptr,
                                 first_column, columns)) {
        error = quiet_gdal::last("GDAL could not read the cells");
      }
    }
  }
  if (!error.empty()) return {py::none(), error};
  return {std::move(cells), std::string()};
}

}  // namespace

void add_raster_functions(py::module_& m) {
  m.def("describe_raster", &describe, py::arg("path"));
  m.def("read_raster_cells", &read_cells, py::arg("path"), py::arg("band"), py::arg("first_row"),
        py::arg("rows"), py::arg("first_column"), py::arg("columns"));
}
