// Every I/O call and every large allocation of a run made to fail, one per
// run (fault_inject.cpp, preloaded): each run must end with its documented
// message and status, leave its input as it was, and exit 0 only with a
// complete and correct output, or with the message of a failure after which
// the run goes on by design (a short header read; a statistics write). For
// gridtool a failed run must also leave an existing output as it was and no
// file beside it. Each test prints its table of call and outcome.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "gridtool_fixture.h"

namespace fs = std::filesystem;

namespace {

const char* const KINDS[] = {"open", "read", "write", "seek", "truncate", "flush", "close", "move", "alloc"};

struct fault_run {
  tool_result result;
  std::map<std::string, long> counts;
  bool injected = false;
};

// Runs a tool in `dir` with `input` on standard input and the fault library
// preloaded, failing call `at` of `kind` (none when `kind` is empty); the
// counts come back.
fault_run run_with_fault(const std::string& dir, const std::vector<std::string>& args,
                         const std::string& input, const std::string& kind, long at,
                         std::vector<std::string> env) {
  const std::string counts_path = dir + ".counts";
  env.insert(env.end(),
             {std::string("LD_PRELOAD=") + FAULT_LIB, "FAULT_DIR=" + dir, "FAULT_COUNTS=" + counts_path,
              "FAULT_CALL=" + kind, "FAULT_AT=" + std::to_string(at)});
  fault_run r;
  r.result = run_tool(dir, args, input, env);
  std::istringstream lines(read_file(counts_path));
  std::string name, value;
  while (lines >> name >> value) {
    if (name == "injected")
      r.injected = value == "yes";
    else
      r.counts[name] = std::stol(value);
  }
  fs::remove(counts_path);
  return r;
}

// The files of a directory and their bytes, but for run_tool's own.
std::map<std::string, std::string> snapshot(const std::string& dir) {
  std::map<std::string, std::string> files;
  for (const auto& e : fs::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    if (name != ".stdout" && name != ".stderr") files[name] = read_file(e.path().string());
  }
  return files;
}

void restore(const std::string& dir, const std::map<std::string, std::string>& files) {
  for (const auto& e : fs::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    if (name != ".stdout" && name != ".stderr" && files.count(name) == 0) fs::remove_all(e.path());
  }
  for (const auto& [name, bytes] : files) write_file(dir + "/" + name, bytes);
}

// The names and sizes of a snapshot's files, for a message.
std::string names(const std::map<std::string, std::string>& files) {
  std::string s;
  for (const auto& [name, bytes] : files) s += " " + name + " (" + std::to_string(bytes.size()) + " bytes)";
  return s;
}

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// What one failure led to, for the table each test prints.
using outcome_table = std::map<std::string, std::vector<std::string>>;

void print_table(const std::string& title, const outcome_table& table) {
  std::printf("%s\n", title.c_str());
  for (const auto& [kind, outcomes] : table) {
    std::string line;
    for (size_t i = 0; i < outcomes.size(); ++i) {
      line += ' ';
      line += std::to_string(i + 1);
      line += ':';
      line += outcomes[i];
    }
    std::printf("  %-9s%s\n", kind.c_str(), line.c_str());
  }
}

// Fails every call of every kind in turn; `judge` checks one run and
// returns a short name for its outcome.
template <class Judge>
void fail_each_call(const std::string& dir, const std::vector<std::string>& args, const std::string& input,
                    const std::vector<std::string>& env, const std::string& title, Judge judge) {
  const std::map<std::string, std::string> before = snapshot(dir);
  const fault_run clean = run_with_fault(dir, args, input, "", 0, env);
  ASSERT_EQ(clean.result.status, 0) << clean.result.out << clean.result.err;
  const std::map<std::string, std::string> done = snapshot(dir);
  outcome_table table;
  for (const char* kind : KINDS) {
    const long calls = clean.counts.count(kind) != 0 ? clean.counts.at(kind) : 0;
    for (long at = 1; at <= calls; ++at) {
      restore(dir, before);
      const fault_run r = run_with_fault(dir, args, input, kind, at, env);
      SCOPED_TRACE(std::string(kind) + " call " + std::to_string(at) + ": status " +
                   std::to_string(r.result.status) + "\nstdout: " + r.result.out +
                   "\nstderr: " + r.result.err);
      table[kind].push_back(judge(r, before, done, snapshot(dir)));
    }
  }
  print_table(title, table);
}

// A grid of whole numbers with holes and a fractional strip: windows the
// integer sums take and windows the kernel takes, over several bands.
std::string fixture_grid() {
  const int rows = 120, columns = 300;
  std::vector<float> cells;
  for (int i = 0; i < rows * columns; ++i)
    cells.push_back(i % 17 == 0         ? -9999.0f
                    : i % columns > 280 ? static_cast<float>(i % 101) * 0.37f
                                        : static_cast<float>((i * 7919) % 1001));
  return grid_file_bytes(columns, rows, -9999.0f, cells);
}

class FaultTest : public Gridtool {};

struct wavgrid_case {
  const char* name;
  const char* window;
  const char* threads;
  bool from_pipe;  // the grid on standard input: read whole, not streamed
};

// wavgrid's statuses and the message each must come with.
std::string judge_wavgrid(const std::string& in_name, const fault_run& r,
                          const std::map<std::string, std::string>& before,
                          const std::map<std::string, std::string>& done,
                          const std::map<std::string, std::string>& after) {
  const std::string& out = r.result.out;
  EXPECT_EQ(after.at("in.grd"), before.at("in.grd")) << "the input changed";
  const std::string written = after.count("out.grd") != 0 ? after.at("out.grd") : "";
  const std::string& right = done.at("out.grd");
  switch (r.result.status) {
    case 0:
      if (written == right) return r.injected ? "0" : "0(none)";
      if (has(out, "error reading from " + in_name + "\n")) return "0+header-read";
      // The statistics are the one part that may be missing from a
      // complete run, and it says so.
      EXPECT_TRUE(has(out, "Fehler beim Schreiben in out.grd i=")) << "status 0 with a wrong output";
      EXPECT_EQ(written.size(), right.size());
      EXPECT_EQ(written.substr(0, 24), right.substr(0, 24));
      EXPECT_EQ(written.substr(48), right.substr(48)) << "status 0 with wrong cells";
      return "0+stats-write";
    case 1:
      EXPECT_TRUE(has(out, "cannot find or open ")) << "status 1 without its message";
      return "1";
    case 2:
      EXPECT_TRUE(has(out, "Fehler beim Lesen der Werte aus " + in_name + "\n"))
          << "status 2 without its message";
      return "2";
    case 3:
      EXPECT_TRUE(has(out, "Fehler beim Schreiben in out.grd\n")) << "status 3 without its message";
      return "3";
    case 5:
      EXPECT_TRUE(has(out, "not enough memory") || has(out, "cannot start a thread"))
          << "status 5 without its message";
      return "5";
    default:
      ADD_FAILURE() << "an undocumented status";
      return std::to_string(r.result.status) + "!";
  }
}

TEST_F(FaultTest, WavgridReportsEveryFailingCall) {
  for (const wavgrid_case& c : {wavgrid_case{"window 5, one thread", "5", "1", false},
                                wavgrid_case{"window 21 (integer sums), three threads", "21", "3", false},
                                wavgrid_case{"window 5, grid from a pipe, two threads", "5", "2", true}}) {
    SCOPED_TRACE(c.name);
    const std::string grid = fixture_grid();
    write_file(path("in.grd"), grid);
    // An older, longer output: written over in place and cut.
    write_file(path("out.grd"), std::string(grid.size() + 4096, 'x'));
    const std::string in_name = c.from_pipe ? "/dev/stdin" : "in.grd";
    fail_each_call(dir_, {WAVGRID_BIN, in_name, "out.grd", c.window}, c.from_pipe ? grid : "",
                   {std::string("WAVGRID_THREADS=") + c.threads},
                   std::string("wavgrid, ") + c.name + ": failing call -> status",
                   [&](const fault_run& r, const auto& before, const auto& done, const auto& after) {
                     return judge_wavgrid(in_name, r, before, done, after);
                   });
    fs::remove(path("in.grd"));
    fs::remove(path("out.grd"));
  }
}

// The calls that fail only when gridtool's own code makes them, not when
// GDAL (or a library under it) does: GDAL's handling of its own failures is
// GDAL's (GDAL 3.6 aborts when its CPLMalloc fails, loses a failed block
// write or a failed close of a PNG without a word, and libtiff crashes on a
// failed read while it flushes). Opening and moving the files fail wherever
// they happen.
constexpr const char* GDAL_OWN_CALLS = "read,write,seek,flush,truncate,close,alloc";

struct gridtool_case {
  const char* command;
  std::vector<std::string> args;  // after the command
  const char* output;
};

class GridtoolFaultTest : public Gridtool {};

TEST_F(GridtoolFaultTest, EveryFailingCallLeavesTheOutputAsItWas) {
  // A mask of more than 64 KiB: its buffer is one of the large allocations.
  const int columns = 300, rows = 240;
  ASSERT_TRUE(write_raster(path("in.tif"), {"GTiff", columns, rows, {terrain(columns * rows)}, -9999.0}));
  write_file(path("in.grd"), fixture_grid());
  const std::vector<gridtool_case> cases = {
      {"filter", {"in.tif", "out.tif", "--window", "5"}, "out.tif"},
      {"import", {"in.tif", "out.grd"}, "out.grd"},
      {"export", {"in.grd", "out.tif"}, "out.tif"},
      {"render", {"in.grd", "out.png", "--hillshade"}, "out.png"},
  };
  for (const gridtool_case& c : cases) {
    SCOPED_TRACE(c.command);
    const std::string output = c.output;
    write_file(path(output), "an older output");
    std::vector<std::string> args = {GRIDTOOL_BIN, c.command};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const std::string prefix = std::string("gridtool ") + c.command + ": ";
    fail_each_call(
        dir_, args, "", {"FAULT_PROGRAM_ONLY=" + std::string(GDAL_OWN_CALLS)},
        std::string("gridtool ") + c.command + ": failing call -> status",
        [&](const fault_run& r, const std::map<std::string, std::string>& before,
            const std::map<std::string, std::string>& done, const std::map<std::string, std::string>& after) {
          if (r.result.status == 0) {
            EXPECT_TRUE(after == done) << "status 0 with another output than a clean run's:" << names(after);
            return std::string(r.injected ? "0" : "0(none)");
          }
          EXPECT_EQ(r.result.status, 1);
          EXPECT_TRUE(has(r.result.err, prefix)) << "a failure without its message";
          EXPECT_TRUE(after == before)
              << "a failed run changed the output or left a file beside it:" << names(after);
          return std::to_string(r.result.status);
        });
    fs::remove(path(output));
  }
}

}  // namespace
