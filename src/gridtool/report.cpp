/*
 * Writes the gridtool error and warning lines to standard error. Both public functions pass their
 * arguments on to report as a va_list. The kind text that follows the command name is empty for
 * errors and "warning: " for warnings.
 */
#include "gridtool/report.h"

#include <cstdarg>
#include <cstdio>

namespace {

void report(const char* command, const char* kind, const char* format, va_list arguments) {
  std::fprintf(stderr, "gridtool %s: %s", command, kind);
  std::vfprintf(stderr, format, arguments);
  std::fputc('\n', stderr);
}

}  // namespace

void report_error(const char* command, const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  report(command, "", format, arguments);
  va_end(arguments);
}

void report_warning(const char* command, const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  report(command, "warning: ", format, arguments);
  va_end(arguments);
}
