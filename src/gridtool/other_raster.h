// Telling a raster of another format from a damaged grid file. A GeoTIFF or
// an ASCII grid handed to info, render or diff reads as a grid header of
// nonsense (often 0 x 0 cells and a long tail); GDAL can say what it really
// is, and the user is pointed to import instead.
#pragma once

#include <string>

#include "gridtool/grid_load.h"

// True when a file that grid_load read as `s` into `g` is a sound grid file:
// read whole, with nothing after its last cell. (A grid of no cells in a
// file longer than the header has such a tail too.)
bool sound_grid_file(load_status s, const loaded_grid& g);

// When `path` is not a sound grid file but GDAL knows it as a raster, the
// line saying so and how to import it, without a line end; otherwise empty,
// and the file is described as a grid file. A sound grid file is never
// shown to GDAL.
std::string other_raster_message(const char* path, load_status s, const loaded_grid& g);
