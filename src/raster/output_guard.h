// Refusing an output that is one of the run's inputs: writing it would
// destroy what is being read, under whatever name it is given.
#pragma once

#include <string>

// True when both paths exist and name the same file: the same path, a hard
// link, or a symbolic link (followed) to it. False when either is missing.
bool same_file(const std::string& a, const std::string& b);

// True, with a line on standard error saying so, when `output` is the file
// `input` (`command` starts the line, e.g. "gridtool import"). An empty
// `input` (an option not given) is never the output.
bool output_is_input(const char* command, const std::string& input, const std::string& output);
