// wavgrid._core's functions on rasters GDAL reads (raster_binding.cpp).
#pragma once

#include <pybind11/pybind11.h>

void add_raster_functions(pybind11::module_& m);
