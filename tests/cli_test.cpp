// End-to-end cases: the built wavgrid binary run with arguments and standard
// input; standard output, standard error, exit status and files compared.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "compute/definition/focal_mean.h"
#include "compute/stats.h"
#include "grid/grid_file.h"
#include "run_tool.h"
#include "test_grids.h"

namespace fs = std::filesystem;

namespace {

// Expected first line of standard output on every run. It repeats msg::BANNER, so any change to
// the tool's wording fails these cases.
const std::string B = "wavgrid v1.0 by Tesmark\n";
// The tool prints the description line and then the usage lines. In the cases both follow the
// banner when fewer than three arguments are given, and the run gives status 1.
const std::string USAGE =
    "filtering grid data by a moving window\n"
    "usage: wavgrid <in-Grid> <out-Grid> <windowsize>\n<windowsize: 3, 5, 7 ... as a single value\n";
const std::string BAD_WINDOW = "The windowsize has to be an odd number greater than 1 (minimum 3)\n";
// The prompt has no line end of its own. After an accepted answer the tool prints "\r\n"; after an
// empty answer it prints nothing more and exits with status 1.
const std::string PROMPT = "please enter the name: ";
// No-data value for most test grids. NaN and INF are also used as unusual no-data values and as
// invalid header dimensions.
const float ND = -9999.0f;
const float NaN = std::numeric_limits<float>::quiet_NaN();
const float INF = std::numeric_limits<float>::infinity();

// These messages have a space before their CR LF, and the helpers reproduce it exactly.
std::string cannot_in(const std::string& n) { return "cannot find or open input file " + n + " \r\n"; }
std::string cannot_out(const std::string& n) { return "cannot find or open output file " + n + " \r\n"; }

// What the tool must write for a grid file's bytes: computed cell by cell
// with the definition and the statistics rules.
std::string expected_output(const std::string& input, int64_t half_width) {
  std::string copy = input;
  // fmemopen needs a non-const buffer, so the const input is copied and the copy is opened for
  // reading.
  FILE* f = fmemopen(copy.data(), copy.size(), "rb");
  grid_header h;
  grid_read_header(f, h);
  grid_raster in, out;
  raster_create(in, h.rows, h.columns);
  raster_create(out, h.rows, h.columns);
  grid_read_values(f, in);
  std::fclose(f);
  // The reference definition over all rows gives the cells the tool must match byte for byte,
  // whatever kernel, thread count or band layout the tool chose.
  focal_mean_rows(in, out, 0, in.rows, h.nodata, half_width);
  stats_accumulator s;
  stats_reset(s, h.nodata);
  for (int64_t r = 0; r < out.rows; ++r) stats_add_row(s, raster_row(out, r), out.columns);
  // Statistics are gathered from every filtered row and written into the header by
  // header_set_stats, which gives the header bytes a finished output file must start with.
  header_set_stats(h, stats_finish(s));
  // The result is GRID_HEADER_BYTES of header and then 4 bytes per cell. Any trailing bytes in the
  // input never reach it, which the "trailing bytes ignored" case depends on.
  std::string bytes(reinterpret_cast<const char*>(h.raw), GRID_HEADER_BYTES);
  bytes.append(reinterpret_cast<const char*>(out.cells.get()), 4 * static_cast<size_t>(raster_cells(out)));
  return bytes;
}

std::string zero_header_with_empty_stats(const std::string& first_bytes) {
  // Builds the file the tool leaves when the input header is short: the whole 4-byte values that
  // were read, zero-filled to 24 bytes, then six fixed floats. For a header cut at 6 bytes the
  // cases pass only the first 4 bytes. first_bytes must not be longer than 24 bytes.
  std::string h = first_bytes + std::string(24 - first_bytes.size(), '\0');
  for (float v : {0.0f, 0.0f, 0.0f, 0.0f, -9999.0f, -9999.0f}) h += float_bytes(v);
  return h;
}

// Gives repeatable values from about -3 to 34. (i*37) mod 101 steps through 0..100, and each step
// is scaled by 0.37 and shifted by -3; for example i=1 gives 37*0.37-3 = 10.69.
std::vector<float> ramp(int n) {
  std::vector<float> v;
  for (int i = 0; i < n; ++i) v.push_back(static_cast<float>((i * 37) % 101) * 0.37f - 3.0f);
  return v;
}

// Whole numbers 0..1000 with holes, and fractional values in the last ten
// columns of each row: windows of both kinds in every row.
std::vector<float> whole_and_fractional(int rows, int columns) {
  // Every 13th cell by flat index is no-data. Of the rest, the last ten columns get (i mod
  // 101)*0.37, and the other columns get the whole number (i*7919) mod 1001; for example i=1 gives
  // 912.
  std::vector<float> v;
  for (int r = 0; r < rows; ++r)
    for (int c = 0; c < columns; ++c) {
      const int i = r * columns + c;
      if (i % 13 == 0)
        v.push_back(ND);
      else if (c >= columns - 10)
        v.push_back(static_cast<float>(i % 101) * 0.37f);
      else
        v.push_back(static_cast<float>((i * 7919) % 1001));
    }
  return v;
}

// grid_file_bytes takes the column count first and then the row count. So G45 is 4 rows of 5
// columns, which is why its runs print four dots, and G3 is the 3x3 worked example with cells
// 1..9.
const std::string G3 = grid_file_bytes(3, 3, ND, {1, 2, 3, 4, 5, 6, 7, 8, 9});
const std::string G45 = grid_file_bytes(5, 4, ND, ramp(20));
const std::string G40 = grid_file_bytes(40, 40, ND, ramp(1600));  // larger than a stream buffer
// Holds 30 rows of 40 columns, matching the shape given to whole_and_fractional, so every row has
// whole-number cells and fractional cells.
const std::string GW = grid_file_bytes(40, 30, ND, whole_and_fractional(30, 40));

// Kinds of entries a case creates in its directory before the run. For the two link kinds, the
// entry's content names the target.
enum class entry_kind { file, dir, hardlink, symlink, fifo };
struct entry {
  entry_kind kind;
  std::string name;
  std::string content;  // file bytes, or the target of a link
};

// Ways the output file is judged after the run: not at all, must not exist, zero length, the
// source's first 48 bytes only, the reference filter's bytes, or the case's own exact string.
enum class out_check { none, absent, empty, header_only, filtered, exact };

// Cases are written as positional aggregates, so the field order here fixes what each brace
// position in cases() means. Trailing fields take their defaults when a case leaves them out.
struct cli_case {
  std::string name;
  std::vector<entry> setup;
  std::vector<std::string> args;
  std::string input;  // standard input
  std::string stdout_expected;
  int status;
  out_check check = out_check::none;
  std::string out_name = "out.grd";
  // Half the window used for out_check::filtered. Window 3 pairs with 1, window 5 with 2, and
  // window 25 with 12.
  int64_t half_width = 1;
  std::string exact;                  // for out_check::exact
  // The value "-" means the grid came through standard input, as in the /dev/stdin cases.
  std::string source = "";            // grid the expected output derives from; default: the in.grd entry
  std::vector<std::string> env = {};  // NAME=value settings added to the tool's environment
};

// One dot per row and then a newline, which is the progress line of a run that filters. For
// example, dots(4) is "....\n" for G45's four rows.
std::string dots(int n) { return std::string(static_cast<size_t>(n), '.') + "\n"; }

std::vector<cli_case> cases() {
  // Made of G3's first 24 bytes, six header floats, then the nine filtered cells. The corner
  // window holds 1,2,4,5, whose mean is 3; the next cell's window holds 1..6, whose mean is 3.5;
  // the centre window holds all nine values, whose mean is 5.
  std::string g3_expected = G3.substr(0, 24);
  for (float v : {9.0f, 3.0f, 7.0f, 45.0f, 5.0f, static_cast<float>(std::sqrt(15.0 / 8.0)), 3.0f, 3.5f, 4.0f,
                  4.5f, 5.0f, 5.5f, 6.0f, 6.5f, 7.0f})
    g3_expected += float_bytes(v);
  const std::string long_dir(200, 'd');
  // A path of 405 characters, used both as a name typed at the prompt and next to an output name
  // of 254 characters. It checks that long names pass through whole.
  const std::string long_name = long_dir + "/" + std::string(200, 'f') + ".grd";
  const entry in45{entry_kind::file, "in.grd", G45};
  // An existing output with other content. Cases that use it show the output is either replaced by
  // the filtered bytes or cut to zero length after a rejected window.
  const entry old_out{entry_kind::file, "out.grd", "previous contents"};

  // clang-format off
  std::vector<cli_case> v = {
      {"no arguments", {in45}, {}, "", B + USAGE, 1, out_check::absent},
      {"two arguments", {in45}, {"in.grd", "out.grd"}, "", B + USAGE, 1, out_check::absent},
      {"worked example", {{entry_kind::file, "in.grd", G3}}, {"in.grd", "out.grd", "3"}, "", B + dots(3), 0,
       out_check::exact, "out.grd", 1, g3_expected},
      {"window 5 on 4 rows", {in45, old_out}, {"in.grd", "out.grd", "5"}, "", B + dots(4), 0, out_check::filtered,
       "out.grd", 2},
      {"digits then letters", {in45}, {"in.grd", "out.grd", "5abc"}, "", B + dots(4), 0, out_check::filtered,
       "out.grd", 2},
      {"sign and white space", {in45}, {"in.grd", "out.grd", " +3"}, "", B + dots(4), 0, out_check::filtered},
      {"further arguments ignored", {in45}, {"in.grd", "out.grd", "3", "extra", "more"}, "", B + dots(4), 0,
       out_check::filtered},
      {"window clamped to the largest int", {in45}, {"in.grd", "out.grd", "99999999999"}, "", B + dots(4), 0,
       out_check::filtered, "out.grd", 1073741823},
      // Interaction.
      {"input typed at the prompt", {in45}, {"missing.grd", "out.grd", "3"}, "in.grd\n",
       B + cannot_in("missing.grd") + PROMPT + "\r\n" + dots(4), 0, out_check::filtered},
      {"typed name with a DOS line end", {in45}, {"missing.grd", "out.grd", "3"}, "in.grd\r\n",
       B + cannot_in("missing.grd") + PROMPT + "\r\n" + dots(4), 0, out_check::filtered},
      {"typed name with several carriage returns", {in45}, {"missing.grd", "out.grd", "3"}, "in.grd\r\r\n",
       B + cannot_in("missing.grd") + PROMPT + "\r\n" + dots(4), 0, out_check::filtered},
      {"a line of carriage returns is an empty answer", {in45}, {"missing.grd", "out.grd", "3"}, "\r\r\n",
       B + cannot_in("missing.grd") + PROMPT, 1, out_check::absent},
      {"a line starting with NUL is an empty answer", {in45}, {"missing.grd", "out.grd", "3"},
       std::string("\0in.grd\n", 8), B + cannot_in("missing.grd") + PROMPT, 1, out_check::absent},
      {"a NUL ends the typed name", {in45}, {"missing.grd", "out.grd", "3"}, std::string("in.grd\0junk\n", 12),
       B + cannot_in("missing.grd") + PROMPT + "\r\n" + dots(4), 0, out_check::filtered},
      {"typed name without a line end", {in45}, {"missing.grd", "out.grd", "3"}, "in.grd",
       B + cannot_in("missing.grd") + PROMPT + "\r\n" + dots(4), 0, out_check::filtered},
      {"two wrong names then a right one", {in45}, {"a", "out.grd", "3"}, "b\nin.grd\n",
       B + cannot_in("a") + PROMPT + "\r\n" + cannot_in("b") + PROMPT + "\r\n" + dots(4), 0, out_check::filtered},
      {"empty line at the input prompt", {in45}, {"missing.grd", "out.grd", "3"}, "\n",
       B + cannot_in("missing.grd") + PROMPT, 1, out_check::absent},
      {"end of input at the prompt", {in45}, {"missing.grd", "out.grd", "3"}, "",
       B + cannot_in("missing.grd") + PROMPT, 1, out_check::absent},
      {"output typed at the prompt", {in45}, {"in.grd", "nodir/out.grd", "3"}, "out.grd\n",
       B + cannot_out("nodir/out.grd") + PROMPT + "\r\n" + dots(4), 0, out_check::filtered},
      {"empty line at the output prompt", {in45}, {"in.grd", "nodir/out.grd", "3"}, "\n",
       B + cannot_out("nodir/out.grd") + PROMPT, 1, out_check::absent},
      {"input is a directory", {in45, {entry_kind::dir, "sub", ""}}, {"sub", "out.grd", "3"}, "in.grd\n",
       B + "input file sub is a directory\r\n" + cannot_in("sub") + PROMPT + "\r\n" + dots(4), 0,
       out_check::filtered},
      {"output is the input", {in45}, {"in.grd", "in.grd", "3"}, "out.grd\n",
       B + "output file in.grd is the input file and would be overwritten\r\n" + cannot_out("in.grd") + PROMPT +
           "\r\n" + dots(4),
       0, out_check::filtered},
      {"output is a hard link to the input", {in45, {entry_kind::hardlink, "hard.grd", "in.grd"}},
       {"in.grd", "hard.grd", "3"}, "\n",
       B + "output file hard.grd is the input file and would be overwritten\r\n" + cannot_out("hard.grd") + PROMPT,
       1},
      {"output is a symbolic link to the input", {in45, {entry_kind::symlink, "soft.grd", "in.grd"}},
       {"in.grd", "soft.grd", "3"}, "\n",
       B + "output file soft.grd is the input file and would be overwritten\r\n" + cannot_out("soft.grd") + PROMPT,
       1},
      {"long names", {{entry_kind::dir, long_dir, ""}, {entry_kind::file, long_name, G45}},
       {"missing.grd", long_dir + "/out-" + std::string(250, 'o'), "3"}, long_name + "\n",
       B + cannot_in("missing.grd") + PROMPT + "\r\n" + dots(4), 0, out_check::filtered,
       long_dir + "/out-" + std::string(250, 'o'), 1, "", long_name},
      // Odd grids.
      {"short inside the cells", {{entry_kind::file, "in.grd", G45.substr(0, G45.size() - 1)}},
       {"in.grd", "out.grd", "3"}, "", B + "Fehler beim Lesen der Werte aus in.grd\n", 2, out_check::header_only},
      {"empty input", {{entry_kind::file, "in.grd", ""}}, {"in.grd", "out.grd", "3"}, "",
       B + "error reading from in.grd\n\n", 0, out_check::exact, "out.grd", 1, zero_header_with_empty_stats("")},
      {"header cut inside a value", {{entry_kind::file, "in.grd", G3.substr(0, 6)}}, {"in.grd", "out.grd", "3"}, "",
       B + "error reading from in.grd\n\n", 0, out_check::exact, "out.grd", 1,
       zero_header_with_empty_stats(G3.substr(0, 4))},
      {"header short, cells missing", {{entry_kind::file, "in.grd", G3.substr(0, 20)}}, {"in.grd", "out.grd", "3"},
       "", B + "error reading from in.grd\nFehler beim Lesen der Werte aus in.grd\n", 2, out_check::exact, "out.grd",
       1, G3.substr(0, 20) + std::string(28, '\0')},
      {"zero rows", {{entry_kind::file, "in.grd", grid_file_bytes(5, 0, ND, {})}}, {"in.grd", "out.grd", "3"}, "",
       B + "\n", 0, out_check::filtered},
      {"zero columns", {{entry_kind::file, "in.grd", grid_file_bytes(0, 3, ND, {})}}, {"in.grd", "out.grd", "3"},
       "", B + dots(3), 0, out_check::filtered},
      {"fractional dimensions", {{entry_kind::file, "in.grd", grid_file_bytes(3.7f, 2.9f, ND, ramp(6))}},
       {"in.grd", "out.grd", "3"}, "", B + dots(2), 0, out_check::filtered},
      {"trailing bytes ignored", {{entry_kind::file, "in.grd", G45 + "tail"}}, {"in.grd", "out.grd", "3"}, "",
       B + dots(4), 0, out_check::filtered},
      {"NaN no-data", {{entry_kind::file, "in.grd", grid_file_bytes(5, 4, NaN, ramp(20))}},
       {"in.grd", "out.grd", "3"}, "", B + dots(4), 0, out_check::filtered},
      {"+inf no-data", {{entry_kind::file, "in.grd", grid_file_bytes(5, 4, INF, ramp(20))}},
       {"in.grd", "out.grd", "3"}, "", B + dots(4), 0, out_check::filtered},
      {"-inf no-data", {{entry_kind::file, "in.grd", grid_file_bytes(5, 4, -INF, ramp(20))}},
       {"in.grd", "out.grd", "3"}, "", B + dots(4), 0, out_check::filtered},
      {"negative rows", {{entry_kind::file, "in.grd", grid_file_bytes(5, -2, ND, ramp(10))}},
       {"in.grd", "out.grd", "3"}, "",
       B + "invalid grid header in in.grd: the number of rows is -2, not a count from 0 to 2147483647\n", 5,
       out_check::header_only},
      {"NaN columns and infinite rows", {{entry_kind::file, "in.grd", grid_file_bytes(NaN, INF, ND, {})}},
       {"in.grd", "out.grd", "3"}, "",
       B + "invalid grid header in in.grd: the number of columns is nan, not a count from 0 to 2147483647\n" +
           "invalid grid header in in.grd: the number of rows is inf, not a count from 0 to 2147483647\n",
       5, out_check::header_only},
      {"columns of 2^31", {{entry_kind::file, "in.grd", grid_file_bytes(2147483648.0f, 1, ND, {})}},
       {"in.grd", "out.grd", "3"}, "",
       B + "invalid grid header in in.grd: the number of columns is 2147483648, not a count from 0 to "
           "2147483647\n",
       5, out_check::header_only},
      {"rows of -3.5", {{entry_kind::file, "in.grd", grid_file_bytes(2, -3.5f, ND, {})}}, {"in.grd", "out.grd", "3"},
       "", B + "invalid grid header in in.grd: the number of rows is -3.5, not a count from 0 to 2147483647\n", 5,
       out_check::header_only},
      // 2^62 cells: 4 bytes each overflow a signed 64-bit size.
      {"grid of 2^62 cells in a short file",
       {{entry_kind::file, "in.grd", grid_file_bytes(2147483520.0f, 2147483520.0f, ND, {1, 2})}},
       {"in.grd", "out.grd", "3"}, "", B + "Fehler beim Lesen der Werte aus in.grd\n", 2, out_check::header_only},
      {"huge grid in a short file", {{entry_kind::file, "in.grd", grid_file_bytes(100000, 100000, ND, {1, 2})}},
       {"in.grd", "out.grd", "3"}, "", B + "Fehler beim Lesen der Werte aus in.grd\n", 2, out_check::header_only},
      {"grid from a pipe", {}, {"/dev/stdin", "out.grd", "3"}, G45, B + dots(4), 0, out_check::filtered, "out.grd",
       1, "", "-"},
      // Windows this large take the integer sums where they qualify.
      {"whole numbers beside fractions, window 25", {{entry_kind::file, "in.grd", GW}}, {"in.grd", "out.grd", "25"},
       "", B + dots(30), 0, out_check::filtered, "out.grd", 12},
      {"whole numbers beside fractions from a pipe, window 25", {}, {"/dev/stdin", "out.grd", "25"}, GW,
       B + dots(30), 0, out_check::filtered, "out.grd", 12, "", "-"},
      {"huge grid from a pipe", {}, {"/dev/stdin", "out.grd", "3"}, grid_file_bytes(2147483520.0f, 2147483520.0f, ND, {}),
       B + "not enough memory for a grid of 2147483520 rows and 2147483520 columns from /dev/stdin\n", 5,
       out_check::exact, "out.grd", 1, grid_file_bytes(2147483520.0f, 2147483520.0f, ND, {})},
      // No thread to be had: nothing is filtered, and the output holds the header.
      {"no thread to be had", {in45}, {"in.grd", "out.grd", "3"}, "",
       B + "cannot start a thread to filter in.grd\n", 5, out_check::header_only, "out.grd", 1, "", "",
       {"WAVGRID_FAIL_THREAD_START=1"}},
      {"no thread to be had, grid from a pipe", {}, {"/dev/stdin", "out.grd", "3"}, G45,
       B + "cannot start a thread to filter /dev/stdin\n", 5, out_check::header_only, "out.grd", 1, "", "-",
       {"WAVGRID_FAIL_THREAD_START=1", "WAVGRID_THREADS=2"}},
      // Output trouble.
      {"full disk", {in45}, {"in.grd", "/dev/full", "3"}, "",
       B + dots(4) + "Fehler beim Schreiben in /dev/full i=4\nFehler beim Schreiben in /dev/full\n", 3},
      {"full disk, streamed", {{entry_kind::file, "in.grd", G40}}, {"in.grd", "/dev/full", "3"}, "",
       B + dots(40) + "Fehler beim Schreiben in /dev/full i=40\nFehler beim Schreiben in /dev/full\n", 3},
      {"full disk, grid from a pipe", {}, {"/dev/stdin", "/dev/full", "3"}, G40,
       B + dots(40) + "Fehler beim Schreiben in /dev/full i=40\nFehler beim Schreiben in /dev/full\n", 3},
      {"output to a pipe", {in45, {entry_kind::fifo, "fifo", ""}}, {"in.grd", "fifo", "3"}, "",
       B + dots(4) + "Fehler beim Schreiben in fifo i=4\n", 0},
  };
  // clang-format on
  // How the filter computes is the environment's choice; what comes out
  // never changes.
  const entry in40{entry_kind::file, "in.grd", grid_file_bytes(37, 40, ND, ramp(37 * 40))};
  // Settings that choose the thread count and the kernel. Every one, including values the tool
  // must ignore, has to give the same dots and the same output file as the default run.
  const std::vector<std::pair<std::string, std::vector<std::string>>> settings = {
      {"three threads", {"WAVGRID_THREADS=3"}},
      {"seven threads, scalar kernel", {"WAVGRID_THREADS=7", "WAVGRID_KERNEL=scalar"}},
      {"a target named in lower case", {"WAVGRID_KERNEL=sse4"}},
      {"unusable settings are ignored", {"WAVGRID_THREADS=0", "WAVGRID_KERNEL=fastest"}},
      {"a thread count past the limit is ignored", {"WAVGRID_THREADS=99999999999"}},
  };
  // Each setting runs a grid of 40 rows by 37 columns with window 5, which is half width 2.
  for (const auto& [name, env] : settings)
    v.push_back({name,
                 {in40},
                 {"in.grd", "out.grd", "5"},
                 "",
                 B + dots(40),
                 0,
                 out_check::filtered,
                 "out.grd",
                 2,
                 "",
                 "",
                 env});
  // Window arguments the tool must reject with status 4: even numbers, values below 3, text
  // without digits, empty text and a value below the int range. The old output that is present
  // must end up empty. By contrast, "5abc" and " +3" are accepted above.
  for (const char* w : {"4", "1", "0", "-3", "abc", "", "-2147483649", "2"})
    v.push_back({std::string("bad window '") + w + "'",
                 {in45, old_out},
                 {"in.grd", "out.grd", w},
                 "",
                 B + BAD_WINDOW,
                 4,
                 out_check::empty});
  return v;
}

// Makes gtest print only the case name for a failing parameter, instead of the whole struct with
// its byte strings.
void PrintTo(const cli_case& c, std::ostream* os) { *os << c.name; }

class Cli : public ::testing::TestWithParam<cli_case> {
 protected:
  // Each case gets a fresh directory from mkdtemp, so relative names in setup and args resolve
  // there. TearDown removes the directory with everything in it.
  void SetUp() override {
    char tmpl[] = "/tmp/wavgrid-cli-XXXXXX";
    dir_ = mkdtemp(tmpl);
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string dir_;
};

// Creates the entries, runs the tool, and checks the streams and the status. It then checks that
// the input is unchanged, judges the output, and finally reruns over a longer stale output.
TEST_P(Cli, Case) {
  const cli_case& c = GetParam();
  std::string fifo_path;
  for (const entry& e : c.setup) {
    const std::string p = dir_ + "/" + e.name;
    switch (e.kind) {
      case entry_kind::file:
        write_file(p, e.content);
        break;
      case entry_kind::dir:
        fs::create_directory(p);
        break;
      case entry_kind::hardlink:
        // The hard link's content names an existing entry in the case directory, and the new name
        // is linked to it.
        fs::create_hard_link(dir_ + "/" + e.content, p);
        break;
      case entry_kind::symlink:
        // The target is stored as given, a relative name, so it resolves inside the case
        // directory.
        fs::create_symlink(e.content, p);
        break;
      case entry_kind::fifo:
        // Opening a FIFO for writing blocks until a reader opens it, so its path is kept and a
        // reader thread is started before the tool runs.
        ASSERT_EQ(mkfifo(p.c_str(), 0644), 0);
        fifo_path = p;
        break;
    }
  }
  // A reader for an output that is a pipe; it sees everything the tool wrote.
  std::string fifo_bytes;
  std::thread reader;
  // The reader collects every byte the tool writes. It reaches end of file once the tool closes
  // its write end.
  if (!fifo_path.empty()) reader = std::thread([&] { fifo_bytes = read_file(fifo_path); });

  // WAVGRID_BIN becomes argv[0], placed ahead of the case's arguments.
  std::vector<std::string> args = {WAVGRID_BIN};
  args.insert(args.end(), c.args.begin(), c.args.end());
  const tool_result r = run_tool(dir_, args, c.input, c.env);
  // Joined only after the tool has exited, so fifo_bytes is complete before it is compared.
  if (reader.joinable()) reader.join();

  EXPECT_EQ(r.out, c.stdout_expected);
  // All of the tool's messages go to standard output, so standard error must stay empty in every
  // case.
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, c.status);

  std::string source;
  for (const entry& e : c.setup) {
    if (e.kind != entry_kind::file) continue;
    // The expected output comes from the source entry's bytes. Each matching input file is also
    // checked to be unchanged by the run.
    if (e.name == (c.source.empty() ? "in.grd" : c.source)) {
      source = e.content;
      EXPECT_EQ(read_file(dir_ + "/" + e.name), e.content) << "the input must never change";
    }
  }
  // With source "-" the grid arrived through /dev/stdin, so the case's standard input is the
  // source.
  if (c.source == "-") source = c.input;

  const std::string out_path = dir_ + "/" + c.out_name;
  switch (c.check) {
    case out_check::none:
      break;
    case out_check::absent:
      EXPECT_FALSE(fs::exists(out_path));
      break;
    case out_check::empty:
      EXPECT_EQ(read_file(out_path), "");
      break;
    case out_check::header_only:
      // The file must hold exactly the source's first 48 bytes, which are its header, and no
      // cells.
      EXPECT_EQ(read_file(out_path), source.substr(0, 48));
      break;
    case out_check::filtered:
      EXPECT_EQ(read_file(out_path), expected_output(source, c.half_width));
      break;
    case out_check::exact:
      EXPECT_EQ(read_file(out_path), c.exact);
      break;
  }
  // Over an older, longer file the run gives the same output: the file is
  // written over in place and must end where this run's bytes end.
  bool plain_output = fifo_path.empty() && c.check != out_check::none && c.check != out_check::absent;
  // An output name that the setup created as a link, directory or FIFO is left out of the rerun.
  for (const entry& e : c.setup)
    if (e.name == c.out_name && e.kind != entry_kind::file) plain_output = false;
  if (plain_output) {
    const std::string first = read_file(out_path);
    // The stale file is at least 64 KiB and twice the first output's size, filled with 0xab. Any
    // byte the run neither overwrites nor cuts off makes the comparison fail.
    write_file(out_path, std::string(std::max<size_t>(65536, 2 * first.size()), '\xab'));
    // The same arguments and the same standard input must give the same messages and status over
    // the stale file.
    const tool_result again = run_tool(dir_, args, c.input, c.env);
    EXPECT_EQ(again.out, r.out);
    EXPECT_EQ(again.status, r.status);
    EXPECT_EQ(read_file(out_path), first) << "over an older, longer output file";
  }
  // Half width 1 fits here because the only FIFO case uses window 3.
  if (!fifo_path.empty()) {
    // The statistics could not be written over the header, so the pipe
    // carries the input header as it was, then the filtered cells.
    EXPECT_EQ(fifo_bytes, source.substr(0, 48) + expected_output(source, 1).substr(48));
  }
}

// gtest parameter names may contain only letters, digits and underscores, so every other character
// becomes '_'. The index suffix keeps names unique when two case names map to the same text.
std::string case_name(const ::testing::TestParamInfo<cli_case>& info) {
  std::string n;
  // The cast to unsigned char keeps isalnum defined for bytes above 127.
  for (char ch : info.param.name) n += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
  return n + "_" + std::to_string(info.index);
}

INSTANTIATE_TEST_SUITE_P(Wavgrid, Cli, ::testing::ValuesIn(cases()), case_name);

// The settings that choose how windows are summed (WAVGRID_LATTICE=off: every
// window directly; WAVGRID_SEGMENTS=on or off: the segmented sums at every
// window or at none) give the same messages and the same output file.
TEST(KernelSwitch, EachGivesTheSameRun) {
  // Runs outside the Cli fixture, so it makes and removes its own temporary directory.
  char tmpl[] = "/tmp/wavgrid-switch-XXXXXX";
  const std::string dir = mkdtemp(tmpl);
  write_file(dir + "/in.grd", GW);
  // The run with no setting is the baseline. It must match the reference filter at half width 12,
  // which is window 25, on GW.
  const tool_result plain = run_tool(dir, {WAVGRID_BIN, "in.grd", "plain.grd", "25"}, "");
  EXPECT_EQ(plain.status, 0);
  EXPECT_EQ(read_file(dir + "/plain.grd"), expected_output(GW, 12));
  const std::pair<const char*, const char*> settings[] = {
      {"WAVGRID_LATTICE", "off"}, {"WAVGRID_SEGMENTS", "on"}, {"WAVGRID_SEGMENTS", "off"}};
  for (const auto& [name, value] : settings) {
    // The setting is put into this process's environment only for one run and removed right after
    // it, so later runs and tests do not inherit it.
    setenv(name, value, 1);
    const tool_result run = run_tool(dir, {WAVGRID_BIN, "in.grd", "set.grd", "25"}, "");
    unsetenv(name);
    EXPECT_EQ(run.status, 0) << name << "=" << value;
    EXPECT_EQ(run.out, plain.out) << name << "=" << value;
    // Each setting must reproduce the baseline's file byte for byte, as well as its messages and
    // status.
    EXPECT_EQ(read_file(dir + "/set.grd"), read_file(dir + "/plain.grd")) << name << "=" << value;
  }
  fs::remove_all(dir);
}

}  // namespace
