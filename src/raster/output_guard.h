// Refusing an output that is one of the run's inputs: writing it would
// destroy what is being read, under whatever name it is given.
#pragma once

#include <string>
#include <vector>

// True when both paths exist and name the same file: the same path, a hard
// link, or a symbolic link (followed) to it. False when either is missing.
bool same_file(const std::string& a, const std::string& b);

// The files on the local disk that a name GDAL reads stands for: the name
// itself; the file inside a subdataset name (NETCDF:"multi.nc":temp,
// GPKG:store.gpkg:dem, GTIFF_DIR:2:pages.tif); the archive or compressed
// file behind a /vsizip/, /vsitar/, /vsigzip/ or /vsisubfile/ path, through
// any chain of them. Only names of files that exist are returned.
std::vector<std::string> files_behind(const std::string& name);

// True, with a line on standard error saying so, when `output` is a file
// the input `input` is read from: under the same name or any other (a
// subdataset name, a link, a /vsi path), or a file GDAL lists as part of
// it (a header, a side file). `command` starts the line, e.g. "gridtool
// import". An empty `input` (an option not given) is never the output.
bool output_is_input(const char* command, const std::string& input, const std::string& output);

// The same, for an output that is to receive a new subdataset beside what
// its file holds (APPEND_SUBDATASET=YES): refused, with its own reason,
// when that file holds the input, which would be read while it is written.
bool output_is_input(const char* command, const std::string& input, const std::string& output,
                     bool appending);
