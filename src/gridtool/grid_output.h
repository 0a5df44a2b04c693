// Writing a grid file so that it only ever appears complete: it is written
// under a hidden name beside its final one and moved there in one step once
// whole. A failed write removes what was written and leaves a file already
// at the final name as it was.
#pragma once

#include <functional>
#include <string>

// Writes the whole file at the name it is given; false on failure, with the
// errno of the first failure in `error`.
using grid_writer = std::function<bool(const char* path, int* error)>;

// Runs `write` on a hidden name beside `path` (partial_name) and moves the
// result to `path`. Returns false with the reason in `why` (the system's
// words, e.g. "No space left on device").
bool write_grid_file(const std::string& path, const grid_writer& write, std::string& why);
