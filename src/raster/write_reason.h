// Saying why a write failed. GDAL's drivers word a failed write in their
// own way: the GeoTIFF and Erdas Imagine drivers pass on the system's
// reason ("No space left on device"), the PNG driver says only "libpng:
// Write Error" and the ESRI ASCII grid driver "Write failed, disk full?".
// These helpers add the reason the system gave, so that every failed write
// says it.
#pragma once

#include <string>

// Call right after a GDAL write to `path` failed, with errno as it was at
// that moment (set errno to 0 before the call, so that a stale value is not
// taken for the cause). When GDAL's last error message does not already
// state the reason, it is extended with strerror(error) for an error a
// write gives (no space, quota, file too large, I/O error, read-only file
// system), or, when errno says nothing useful but the file system of `path`
// has no space left, with the words for that.
void add_write_reason(const std::string& path, int error);

// The text of add_write_reason for a message: `message` followed by the
// reason when it lacks one; `free_space_exhausted` tells whether the file
// system is full. gridtool's GDAL error handler applies it to every error
// as it is raised, while errno still holds the failing call's reason.
std::string with_write_reason(const std::string& message, int error, bool free_space_exhausted);

// True when the file system holding `path` (a file that may not exist yet:
// its directory is asked) has no space left for ordinary files.
bool file_system_full(const std::string& path);
