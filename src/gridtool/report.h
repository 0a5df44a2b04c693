// How every subcommand speaks on standard error, in one form:
// "gridtool COMMAND: what happened" for a failure and "gridtool COMMAND:
// warning: what happened" for what a run changed or left out but survives.
// The line end is added here; `format` is printf's.
#pragma once

[[gnu::format(printf, 2, 3)]] void report_error(const char* command, const char* format, ...);
[[gnu::format(printf, 2, 3)]] void report_warning(const char* command, const char* format, ...);
