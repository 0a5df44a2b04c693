// What gridtool's writing subcommands leave behind when things go wrong: an
// output that names an input (under any of its names) is refused, an
// output added to a file keeps what the file held, a write that fails (a full disk)
// leaves the older output as it was and no unfinished file, and a run
// stopped by a signal removes what it had started.
#include <cpl_vsi.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <ogr_api.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "gis_rasters.h"
#include "grid/grid_file.h"
#include "gridtool_fixture.h"
#include "raster/output_guard.h"
#include "synth/synth_file.h"

namespace {

// Every file of a directory with its bytes, leaving out the captured output
// of the last run: what a failed or stopped run must leave exactly as it was.
std::map<std::string, std::string> files_in(const std::string& dir) {
  std::map<std::string, std::string> files;
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return files;
  while (const dirent* e = readdir(d)) {
    const std::string name = e->d_name;
    if (name == "." || name == ".." || name == ".stdout" || name == ".stderr") continue;
    files[name] = read_file(dir + "/" + name);
  }
  closedir(d);
  return files;
}

std::vector<std::string> names_starting(const std::string& dir, const std::string& prefix) {
  std::vector<std::string> names;
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return names;
  while (const dirent* e = readdir(d))
    if (std::strncmp(e->d_name, prefix.c_str(), prefix.size()) == 0) names.push_back(e->d_name);
  closedir(d);
  return names;
}

// Values with no pattern a compressor or the integer window sums could use.
std::vector<float> noise(int n) {
  std::vector<float> v(static_cast<size_t>(n));
  uint32_t x = 12345;
  for (float& f : v) {
    x = x * 1664525u + 1013904223u;
    f = static_cast<float>(x >> 8) * 0.0037f;
  }
  return v;
}

std::vector<std::string> with_output(std::vector<std::string> args, const std::string& output) {
  for (std::string& a : args)
    if (a == "OUT") a = output;
  return args;
}

}  // namespace

// ---------------------------------------------------------------------------
// Output that is an input

TEST(SafetySameFile, FollowsLinksAndComparesFilesNotContents) {
  char tmpl[] = "/tmp/gridtool-same-XXXXXX";
  const std::string dir = mkdtemp(tmpl);
  const std::string a = dir + "/a.grd", twin = dir + "/twin.grd";
  write_file(a, "the same bytes");
  write_file(twin, "the same bytes");
  ASSERT_EQ(link(a.c_str(), (dir + "/hard.grd").c_str()), 0);
  ASSERT_EQ(symlink("a.grd", (dir + "/sym.grd").c_str()), 0);
  ASSERT_EQ(symlink("sym.grd", (dir + "/sym-of-sym.grd").c_str()), 0);
  struct same_case {
    std::string other;
    bool same;
  } cases[] = {
      {a, true},
      {dir + "/./a.grd", true},
      {dir + "/hard.grd", true},
      {dir + "/sym.grd", true},
      {dir + "/sym-of-sym.grd", true},
      {twin, false},  // equal bytes, another file
      {dir + "/missing.grd", false},
      {"", false},
  };
  for (const same_case& c : cases) {
    EXPECT_EQ(same_file(a, c.other), c.same) << c.other;
    EXPECT_EQ(same_file(c.other, a), c.same) << c.other;
  }
  EXPECT_FALSE(same_file(dir + "/missing.grd", dir + "/missing.grd")) << "nothing to overwrite";
  std::filesystem::remove_all(dir);
}

// The file on disk behind each kind of name GDAL reads, however deep; and
// none behind a name of nothing on the local disk.
TEST(SafetySameFile, FindsTheFileBehindSubdatasetAndVsiNames) {
  char tmpl[] = "/tmp/gridtool-behind-XXXXXX";
  const std::string dir = mkdtemp(tmpl);
  const std::string file = dir + "/a:b.nc";  // a colon of its own
  write_file(file, "bytes");
  write_file(dir + "/x.zip", "not read: the name alone says where");
  struct behind_case {
    std::string name;
    std::string file;  // empty: nothing behind it
  } cases[] = {
      {file, file},
      {"NETCDF:\"" + file + "\":temp", file},
      {"NETCDF:" + file + ":temp", file},
      {"HDF4_SDS:UNKNOWN:\"" + file + "\":2", file},
      {"GTIFF_DIR:2:" + file, file},
      {"/vsigzip/" + file, file},
      {"/vsizip/" + dir + "/x.zip/inner/c.tif", dir + "/x.zip"},
      {"/vsizip/{" + dir + "/x.zip}/c.tif", dir + "/x.zip"},
      {"/vsitar/" + dir + "/x.zip/inner/c.tif", dir + "/x.zip"},
      {"/vsigzip//vsitar/" + dir + "/x.zip/c.gz", dir + "/x.zip"},
      {"/vsisubfile/0_5," + file, file},
      {"/vsigzip//vsizip/" + dir + "/x.zip/c.gz", dir + "/x.zip"},
      {"GPKG:/vsizip/" + dir + "/x.zip/s.gpkg:table", dir + "/x.zip"},
      {dir + "/missing.nc", ""},
      {"NETCDF:\"" + dir + "/missing.nc\":temp", ""},
      {"/vsimem/" + file, ""},
      {"/vsicurl/http://example.com" + file, ""},
  };
  for (const behind_case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<std::string> found = files_behind(c.name);
    if (c.file.empty()) {
      EXPECT_TRUE(found.empty()) << found.front();
      continue;
    }
    bool same = false;
    for (const std::string& f : found) same = same || same_file(f, c.file);
    EXPECT_TRUE(same) << found.size() << " found";
  }
  std::filesystem::remove_all(dir);
}

// Each writing subcommand refuses an output that is one of its inputs under
// the input's own name, a hard link or a symbolic link, and touches nothing.
TEST_F(Gridtool, SafetyOutputThatIsAnInputIsRefused) {
  const int columns = 7, rows = 5;
  ASSERT_TRUE(write_raster(path("src.tif"), {"GTiff", columns, rows, {terrain(columns * rows)}, -9999.0}));
  write_grid("in.grd", columns, rows, ND, terrain(columns * rows, 3));
  write_grid("other.grd", columns, rows, ND, terrain(columns * rows, 9));
  struct command_case {
    const char* what;
    std::vector<std::string> args;  // "OUT" stands for the output
    std::string input;              // the input OUT names
  } commands[] = {
      {"import", {"import", "src.tif", "OUT"}, "src.tif"},
      {"export", {"export", "in.grd", "OUT", "--format", "GTiff"}, "in.grd"},
      {"export --like", {"export", "in.grd", "OUT", "--like", "src.tif"}, "src.tif"},
      {"render", {"render", "in.grd", "OUT"}, "in.grd"},
      {"render --beside", {"render", "in.grd", "OUT", "--beside", "other.grd"}, "other.grd"},
      {"filter", {"filter", "src.tif", "OUT", "--window", "3"}, "src.tif"},
  };
  struct form_case {
    const char* what;
    int (*make)(const char* target, const char* name);  // null: the input's own name
  } forms[] = {
      {"the same name", nullptr},
      {"a hard link", link},
      {"a symbolic link", symlink},
  };
  for (const command_case& c : commands) {
    for (const form_case& f : forms) {
      SCOPED_TRACE(std::string(c.what) + ", output " + f.what);
      const std::string output = f.make == nullptr ? c.input : "link-" + c.input;
      if (f.make != nullptr) {
        ASSERT_EQ(f.make(path(c.input).c_str(), path(output).c_str()), 0);
      }
      const auto before = files_in(dir_);
      const tool_result r = gridtool(with_output(c.args, output));
      EXPECT_EQ(r.status, 1) << r.err;
      EXPECT_NE(r.err.find("the same file"), std::string::npos) << r.err;
      EXPECT_EQ(files_in(dir_), before) << "the input and everything beside it stay as they were";
      if (f.make != nullptr) std::filesystem::remove(path(output));
    }
  }
}

// ---------------------------------------------------------------------------
// A full disk

TEST(SafetyGridWrites, SayWhyTheSystemRefused) {
  grid_header h{};
  header_set(h, 0, 4);
  header_set(h, 1, 3);
  header_derive(h);
  const grid_raster r = make_raster(3, 4, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12});
  synth_options s;
  s.rows = 200;
  s.columns = 200;
  struct write_case {
    const char* path;
    int error;
  } cases[] = {
      {"/dev/full", ENOSPC},                       // the write, or its flush, fails
      {"/nonexistent-directory/out.grd", ENOENT},  // the open fails
  };
  for (const write_case& c : cases) {
    SCOPED_TRACE(c.path);
    int error = -1;
    EXPECT_FALSE(grid_save(c.path, h, r, &error));
    EXPECT_EQ(error, c.error) << std::strerror(error);
    error = -1;
    EXPECT_FALSE(synth_write(c.path, s, &error));
    EXPECT_EQ(error, c.error) << std::strerror(error);
  }
}

// A directory on a small tmpfs, so that a write can run out of space.
class SafetyFullDisk : public Gridtool {
 protected:
  void SetUp() override {
    Gridtool::SetUp();
    disk_ = path("disk");
    ASSERT_EQ(mkdir(disk_.c_str(), 0755), 0);
    if (mount("tmpfs", disk_.c_str(), "tmpfs", 0, "size=2m") != 0)
      GTEST_SKIP() << "cannot mount a 2 MB tmpfs to fill (" << std::strerror(errno)
                   << "); it takes root or CAP_SYS_ADMIN";
    mounted_ = true;
  }
  void TearDown() override {
    if (mounted_) umount2(disk_.c_str(), MNT_DETACH);
    Gridtool::TearDown();
  }
  std::string disk_;
  bool mounted_ = false;
};

// Every writing subcommand, writing more than the disk holds over an older
// output that fits: it fails with the system's reason, and the older output
// and nothing else is left.
TEST_F(SafetyFullDisk, FailedWriteKeepsTheOlderOutputAndLeavesNothingBeside) {
  const int small = 8, big = 1000;  // a big raster takes 4 MB as float32
  ASSERT_TRUE(write_raster(path("small.tif"), {"GTiff", small, small, {noise(small * small)}, -9999.0}));
  ASSERT_TRUE(write_raster(path("big.tif"), {"GTiff", big, big, {noise(big * big)}, -9999.0}));
  write_grid("small.grd", small, small, ND, noise(small * small));
  write_grid("big.grd", big, big, ND, noise(big * big));
  struct full_case {
    const char* what;
    std::vector<std::string> fits;
    std::vector<std::string> too_big;
  } cases[] = {
      {"import", {"import", "small.tif", "disk/out.grd"}, {"import", "big.tif", "disk/out.grd"}},
      {"export GTiff", {"export", "small.grd", "disk/out.tif"}, {"export", "big.grd", "disk/out.tif"}},
      // GDAL's own words lack the reason for these two drivers.
      {"export AAIGrid", {"export", "small.grd", "disk/out.asc"}, {"export", "big.grd", "disk/out.asc"}},
      {"render", {"render", "small.grd", "disk/out.png"}, {"render", "big.grd", "disk/out.png"}},
      {"export HFA", {"export", "small.grd", "disk/out.img"}, {"export", "big.grd", "disk/out.img"}},
      {"make",
       {"make", "disk/out.grd", "--rows", "8", "--cols", "8"},
       {"make", "disk/out.grd", "--rows", "1000", "--cols", "1000"}},
      {"filter",
       {"filter", "small.tif", "disk/out.tif", "--window", "3"},
       {"filter", "big.tif", "disk/out.tif", "--window", "3"}},
      {"filter, copied into its format at the end",
       {"filter", "small.tif", "disk/out.asc", "--window", "3"},
       {"filter", "big.tif", "disk/out.asc", "--window", "3"}},
  };
  const std::string no_space = std::strerror(ENOSPC);
  for (const full_case& c : cases) {
    SCOPED_TRACE(c.what);
    const tool_result good = gridtool(c.fits);
    ASSERT_EQ(good.status, 0) << good.err;
    const auto before = files_in(disk_);
    ASSERT_FALSE(before.empty());
    const tool_result r = gridtool(c.too_big);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find(no_space), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("partial"), std::string::npos) << "no temporary name: " << r.err;
    EXPECT_EQ(files_in(disk_), before) << "the older output as it was, nothing unfinished beside it";
    // The next case starts on an empty disk.
    for (const auto& e : std::filesystem::directory_iterator(disk_)) std::filesystem::remove_all(e.path());
  }
}

// ---------------------------------------------------------------------------
// Stopped by a signal

// A run stopped while writing removes everything it had started beside the
// output, says so in one line and exits with 128 + the signal's number; an
// older output stays as it was.
TEST_F(Gridtool, SafetyStoppedRunLeavesNothingBeside) {
  // Long enough to be caught at work: a window of 61 on one thread takes
  // seconds over 2000 x 2000 cells.
  const int n = 2000;
  ASSERT_TRUE(write_raster(path("src.tif"), {"GTiff", n, n, {noise(n * n)}, -9999.0}));
  ASSERT_TRUE(write_raster(path("dst.tif"), {"GTiff", 4, 4, {noise(16)}, -9999.0}));
  write_grid("dst.grd", 4, 4, ND, noise(16));
  struct stop_case {
    int signal;
    const char* name;
    std::vector<std::string> args;
    const char* aside;               // how the unfinished output's name starts
    const char* launcher = nullptr;  // a command that starts gridtool with the signal ignored
  } cases[] = {
      {SIGTERM, "SIGTERM", {"filter", "src.tif", "dst.tif", "--window", "61"}, ".dst.partial-"},
      {SIGINT, "SIGINT", {"filter", "src.tif", "dst.tif", "--window", "61"}, ".dst.partial-"},
      {SIGHUP, "SIGHUP", {"filter", "src.tif", "dst.tif", "--window", "61"}, ".dst.partial-"},
      {SIGTERM, "SIGTERM", {"make", "dst.grd", "--rows", "4000", "--cols", "4000"}, ".dst.partial-"},
      // Ignored when the run started (nohup execs gridtool in its own
      // process): it stays ignored, and the run ends as if never sent.
      {SIGHUP,
       "SIGHUP under nohup",
       {"filter", "src.tif", "dst.tif", "--window", "61"},
       ".dst.partial-",
       "/usr/bin/nohup"},
  };
  for (const stop_case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " during " + c.args[0]);
    const auto before = files_in(dir_);
    std::vector<std::string> args = c.args;
    args.insert(args.begin(), GRIDTOOL_BIN);
    if (c.launcher != nullptr) args.insert(args.begin(), c.launcher);
    const pid_t pid = start_tool(dir_, args, {"WAVGRID_THREADS=1"});
    ASSERT_GT(pid, 0);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (names_starting(dir_, c.aside).empty() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const bool caught = !names_starting(dir_, c.aside).empty();
    kill(pid, c.signal);
    const tool_result r = finish_tool(dir_, pid);
    ASSERT_TRUE(caught) << "no unfinished output appeared; the run said: " << r.err;
    if (c.launcher != nullptr) {
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(r.err, "");
      const std::optional<gdal_raster> written = read_raster(path("dst.tif"));
      ASSERT_TRUE(written.has_value());
      EXPECT_EQ(written->columns, n);
      EXPECT_TRUE(names_starting(dir_, c.aside).empty()) << "nothing left aside";
      continue;
    }
    EXPECT_EQ(r.status, 128 + c.signal) << r.err;
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << "one line: " << r.err;
    EXPECT_NE(r.err.find(c.name), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("removed"), std::string::npos) << r.err;
    EXPECT_EQ(files_in(dir_), before) << "nothing left beside the older output";
  }
}

// ---------------------------------------------------------------------------
// Other names of an input, and adding to a file

namespace {

// A GeoPackage with a vector layer "roads" of one line and the raster
// table "old" of `cells`; true when written.
bool make_store(const std::string& file, const std::vector<float>& cells, int columns, int rows) {
  GDALDatasetH ds = GDALCreate(GDALGetDriverByName("GPKG"), file.c_str(), 0, 0, 0, GDT_Unknown, nullptr);
  if (ds == nullptr) return false;
  OGRLayerH layer = GDALDatasetCreateLayer(ds, "roads", nullptr, wkbLineString, nullptr);
  bool ok = layer != nullptr;
  if (ok) {
    OGRFeatureH f = OGR_F_Create(OGR_L_GetLayerDefn(layer));
    OGRGeometryH line = OGR_G_CreateGeometry(wkbLineString);
    OGR_G_AddPoint_2D(line, 500010, 3999990);
    OGR_G_AddPoint_2D(line, 500040, 3999960);
    OGR_F_SetGeometryDirectly(f, line);
    ok = OGR_L_CreateFeature(layer, f) == OGRERR_NONE;
    OGR_F_Destroy(f);
  }
  GDALClose(ds);
  return ok && write_raster(file, {"GPKG",
                                   columns,
                                   rows,
                                   {cells},
                                   -9999.0,
                                   {500000, 10, 0, 4000000, 0, -10},
                                   32631,
                                   {"APPEND_SUBDATASET=YES", "RASTER_TABLE=old"}});
}

// The features of the layer `name` in the vector dataset at `file`; -1
// when there is no such layer.
int64_t features_in(const std::string& file, const char* name) {
  GDALDatasetH ds = GDALOpenEx(file.c_str(), GDAL_OF_VECTOR, nullptr, nullptr, nullptr);
  if (ds == nullptr) return -1;
  OGRLayerH layer = GDALDatasetGetLayerByName(ds, name);
  const int64_t n = layer == nullptr ? -1 : OGR_L_GetFeatureCount(layer, TRUE);
  GDALClose(ds);
  return n;
}

bool copy_through_vsi(const std::string& from, const std::string& to) {
  const std::string bytes = read_file(from);
  VSILFILE* f = VSIFOpenL(to.c_str(), "wb");
  if (f == nullptr) return false;
  const bool ok = VSIFWriteL(bytes.data(), 1, bytes.size(), f) == bytes.size();
  return VSIFCloseL(f) == 0 && ok;
}

}  // namespace

// An output that is a file the input is read from, under any other name
// GDAL takes for it, is refused before anything is written: the message
// names both as given, and every file stays as it was.
TEST_F(Gridtool, SafetyOutputThatIsAnInputUnderAnotherNameIsRefused) {
  const int columns = 6, rows = 5;
  const std::vector<float> cells = noise(columns * rows);
  ASSERT_TRUE(write_raster(path("dem.tif"), {"GTiff", columns, rows, {cells}, -9999.0}));
  ASSERT_TRUE(make_store(path("store.gpkg"), cells, columns, rows));
  ASSERT_TRUE(write_raster(path("multi.nc"), {"netCDF", columns, rows, {cells}, -9999.0}));
  ASSERT_TRUE(copy_through_vsi(path("dem.tif"), "/vsigzip/" + path("dem.tif.gz")));
  ASSERT_TRUE(copy_through_vsi(path("dem.tif"), "/vsizip/" + path("dem.zip") + "/inner/dem.tif"));
  // A folder beside the test's own, with a link back to it: other ways to
  // reach the same files (kept out of the test's folder, whose files are
  // compared).
  const std::string side = dir_ + "-side";
  const std::string back = side + "/../" + std::filesystem::path(dir_).filename().string();
  std::filesystem::create_directory(side);
  std::filesystem::remove(side + "/up");
  ASSERT_EQ(symlink(dir_.c_str(), (side + "/up").c_str()), 0);
  struct name_case {
    std::string source;
    std::string output;
    std::vector<std::string> more;
    const char* says;
  } cases[] = {
      {"NETCDF:\"multi.nc\":Band1", "multi.nc", {}, "the same file"},
      {"NETCDF:multi.nc:Band1", "./multi.nc", {}, "the same file"},
      {"GPKG:store.gpkg:old", "store.gpkg", {}, "the same file"},
      {"GPKG:" + path("store.gpkg") + ":old", back + "/store.gpkg", {}, "the same file"},
      {"/vsigzip/dem.tif.gz", "dem.tif.gz", {}, "the same file"},
      {"/vsizip/dem.zip/inner/dem.tif", path("dem.zip"), {}, "the same file"},
      {"/vsizip/{" + path("dem.zip") + "}/inner/dem.tif", side + "/up/dem.zip", {}, "the same file"},
      {"dem.tif", side + "/up/dem.tif", {}, "the same file"},
      {path("dem.tif"), back + "/dem.tif", {}, "the same file"},
      {"multi.nc", "NETCDF:multi.nc:Band1", {}, "the same file"},
      // Adding to the very file the input is read from.
      {"GPKG:store.gpkg:old",
       "store.gpkg",
       {"--co", "APPEND_SUBDATASET=YES", "--co", "RASTER_TABLE=other"},
       "read while it is written"},
  };
  for (const name_case& c : cases) {
    SCOPED_TRACE(c.source + " to " + c.output);
    const auto before = files_in(dir_);
    std::vector<std::string> args = {"filter", c.source, c.output, "--window", "3"};
    args.insert(args.end(), c.more.begin(), c.more.end());
    const tool_result r = gridtool(args);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(c.source), std::string::npos) << "names the input as given: " << r.err;
    EXPECT_NE(r.err.find(c.output), std::string::npos) << "names the output as given: " << r.err;
    EXPECT_EQ(files_in(dir_), before) << "the input and everything beside it stay as they were";
  }
  EXPECT_EQ(features_in(path("store.gpkg"), "roads"), 1);
  std::filesystem::remove_all(side);
}

// --co APPEND_SUBDATASET=YES adds the raster to the file that is there,
// as gdal_translate does, and keeps everything it held; a failed run
// leaves the file as it was.
TEST_F(Gridtool, SafetyAppendingKeepsWhatTheFileHolds) {
  const int columns = 9, rows = 7;
  const std::vector<float> old_cells = noise(columns * rows);
  std::vector<double> dem(static_cast<size_t>(columns * rows));
  for (size_t i = 0; i < dem.size(); ++i)
    dem[i] = i % 11 == 0 ? -9999.0 : 100.0 + static_cast<double>(i * i % 97);
  typed_raster src;
  src.columns = columns;
  src.rows = rows;
  src.bands = {dem};
  src.nodata = -9999.0;
  src.transform = {500000, 10, 0, 4000000, 0, -10};
  ASSERT_TRUE(make_raster(path("dem.tif"), src));
  const auto expect_new_cells = [&](const std::string& name) {
    GDALDatasetH in = GDALOpen(path("dem.tif").c_str(), GA_ReadOnly);
    GDALDatasetH out = GDALOpen(name.c_str(), GA_ReadOnly);
    ASSERT_NE(in, nullptr);
    ASSERT_NE(out, nullptr) << name;
    expect_filtered(read_band(in, 1, GDT_Float32), read_band(out, 1, GDT_Float32), rows, columns, 1,
                    GDT_Float32);
    GDALClose(out);
    GDALClose(in);
  };
  const auto expect_old_cells = [&](const std::string& name) {
    const std::optional<gdal_raster> r = read_raster(name);
    ASSERT_TRUE(r.has_value()) << name;
    EXPECT_EQ(r->cells, old_cells) << name;
  };

  // A GeoPackage with a vector layer and a raster table.
  ASSERT_TRUE(make_store(path("proj.gpkg"), old_cells, columns, rows));
  tool_result r = gridtool({"filter", "dem.tif", "proj.gpkg", "--window", "3", "--co",
                            "APPEND_SUBDATASET=YES", "--co", "RASTER_TABLE=dem_mean3"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(features_in(path("proj.gpkg"), "roads"), 1);
  expect_old_cells("GPKG:" + path("proj.gpkg") + ":old");
  expect_new_cells("GPKG:" + path("proj.gpkg") + ":dem_mean3");

  // A failed addition (tiles that change the cells) leaves it as it was.
  const std::string whole = read_file(path("proj.gpkg"));
  r = gridtool({"filter", "dem.tif", "proj.gpkg", "--window", "3", "--co", "APPEND_SUBDATASET=YES", "--co",
                "RASTER_TABLE=lossy", "--co", "TILE_FORMAT=JPEG"});
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_EQ(read_file(path("proj.gpkg")), whole);
  r = gridtool({"filter", "dem.tif", "proj.gpkg", "--window", "3", "--co", "APPEND_SUBDATASET=YES", "--co",
                "RASTER_TABLE=png", "--co", "TILE_FORMAT=PNG"});
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_EQ(read_file(path("proj.gpkg")), whole);
  EXPECT_EQ(names_starting(dir_, ".proj.partial-"), std::vector<std::string>{});

  // A GeoTIFF: the new raster is a second directory beside the first.
  ASSERT_TRUE(write_raster(path("pages.tif"), {"GTiff", columns, rows, {old_cells}, -9999.0}));
  r = gridtool({"filter", "dem.tif", "pages.tif", "--window", "3", "--co", "APPEND_SUBDATASET=YES"});
  ASSERT_EQ(r.status, 0) << r.err;
  expect_old_cells("GTIFF_DIR:1:" + path("pages.tif"));
  expect_new_cells("GTIFF_DIR:2:" + path("pages.tif"));
}

// A DST name as long as the file system allows (249 bytes and the hidden
// folder's name around it would pass 255) is written, and nothing is left
// beside it.
TEST_F(Gridtool, SafetyLongestOutputNameIsWritten) {
  ASSERT_TRUE(write_raster(path("dem.tif"), {"GTiff", 6, 5, {noise(30)}, -9999.0}));
  const std::string long_name = std::string(245, 'n') + ".tif";
  ASSERT_EQ(long_name.size(), 249u);
  for (const char* ot : {"Float32", "Int16"}) {
    SCOPED_TRACE(ot);
    const tool_result r = gridtool({"filter", "dem.tif", long_name, "--window", "3", "--ot", ot});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(read_raster(path(long_name)).has_value());
    EXPECT_EQ(files_in(dir_).size(), 2u) << "the source and the output alone";
  }
  // Through the copy into another format, whose intermediate GeoTIFF must
  // fit in the folder too.
  const std::string long_asc = std::string(245, 'a') + ".asc";
  const tool_result r = gridtool({"filter", "dem.tif", long_asc, "--window", "3"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(read_raster(path(long_asc)).has_value());
}
