// Writes the seed corpora of the fuzz targets: DIR/<target>/<n> for each
// target, from grids like those of the test suite (whole, cut short, with
// trailing bytes, with unusable counts) and small rasters in the formats
// GDAL reads most.
#include <cpl_conv.h>
#include <cpl_vsi.h>
#include <gdal.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include "raster/gdal_support.h"
#include "test_grids.h"

namespace fs = std::filesystem;

namespace {

const float ND = -9999.0f;

void write_seeds(const fs::path& dir, const std::vector<std::string>& seeds) {
  fs::create_directories(dir);
  for (size_t i = 0; i < seeds.size(); ++i) write_file((dir / std::to_string(i)).string(), seeds[i]);
}

std::vector<float> ramp(int n, bool holes) {
  std::vector<float> v;
  for (int i = 0; i < n; ++i)
    v.push_back(holes && i % 7 == 3 ? ND : static_cast<float>((i * 37) % 101) * 0.37f - 3.0f);
  return v;
}

std::vector<float> whole_numbers(int n) {
  std::vector<float> v;
  for (int i = 0; i < n; ++i) v.push_back(static_cast<float>((i * 7919) % 1001));
  return v;
}

// Settings byte first (window 3, 5, 21, 301 ...), then the file.
std::vector<std::string> grid_read_seeds() {
  const std::string g3 = grid_file_bytes(3, 3, ND, {1, 2, 3, 4, 5, 6, 7, 8, 9});
  const std::string g20 = grid_file_bytes(20, 20, ND, ramp(400, true));
  const std::string gw = grid_file_bytes(25, 16, ND, whole_numbers(400));
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const std::vector<std::string> files = {
      g3,
      g20,
      gw,
      g3.substr(0, g3.size() - 5),
      g3 + "trailing",
      g3.substr(0, 48),
      g3.substr(0, 30),
      "",
      grid_file_bytes(7, 0, ND, {}),
      grid_file_bytes(0, 5, ND, {}),
      grid_file_bytes(nan, 3, ND, {1, 2, 3}),
      grid_file_bytes(2147483520.0f, 2147483520.0f, ND, {1}),
      grid_file_bytes(-1.0f, 3, ND, {}),
      grid_file_bytes(10.9f, 3.2f, 0.0f, ramp(30, false)),
      grid_file_bytes(4, 4, nan, ramp(16, false)),
  };
  std::vector<std::string> seeds;
  const char settings[] = {0, 1, 9, 15, 0x12, 0x40 | 9};
  for (size_t i = 0; i < files.size(); ++i)
    seeds.push_back(std::string(1, settings[i % sizeof settings]) + files[i]);
  return seeds;
}

// The filter's and the statistics' inputs are settings then value bytes:
// a few shapes, draws and no-data choices to start from.
std::vector<std::string> parameter_seeds(const std::vector<std::vector<uint8_t>>& heads) {
  std::vector<std::string> seeds;
  for (const auto& head : heads) {
    std::string s(head.begin(), head.end());
    for (int i = 0; i < 64; ++i) s += static_cast<char>((i * 73 + 11) & 0xff);
    seeds.push_back(s);
  }
  return seeds;
}

// A small raster through GDAL into memory, then its bytes, after the byte
// that names its extension to the target.
std::string raster_bytes(const char* driver, const char* name, uint8_t extension, GDALDataType type,
                         bool nodata) {
  GDALDatasetH mem = GDALCreate(GDALGetDriverByName("MEM"), "", 5, 4, 1, type, nullptr);
  std::vector<float> cells = ramp(20, false);
  GDALRasterBandH band = GDALGetRasterBand(mem, 1);
  if (GDALRasterIO(band, GF_Write, 0, 0, 5, 4, cells.data(), 5, 4, GDT_Float32, 0, 0) != CE_None) return {};
  if (nodata) GDALSetRasterNoDataValue(band, 0.37 * 7 - 3.0);
  const std::string path = std::string("/vsimem/") + name;
  GDALDatasetH out =
      GDALCreateCopy(GDALGetDriverByName(driver), path.c_str(), mem, FALSE, nullptr, nullptr, nullptr);
  GDALClose(mem);
  if (out == nullptr) return {};
  GDALClose(out);
  vsi_l_offset length = 0;
  GByte* bytes = VSIGetMemFileBuffer(path.c_str(), &length, TRUE);
  std::string s(1, static_cast<char>(extension));
  s.append(reinterpret_cast<const char*>(bytes), static_cast<size_t>(length));
  CPLFree(bytes);
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  const fs::path dir = argv[1];
  write_seeds(dir / "fuzz_grid_read", grid_read_seeds());
  // split, rows, columns, reach, draw, exponent, no-data choice
  write_seeds(dir / "fuzz_filter",
              parameter_seeds({{3, 9, 0, 12, 0, 1, 0, 149, 0},
                               {7, 40, 0, 30, 0, 10, 8, 149, 0},
                               {1, 30, 0, 50, 0, 12, 10, 140, 3},
                               {2, 1, 0, 200, 0, 149, 3, 149, 2},
                               {5, 64, 0, 3, 0, 149, 8, 20, 6},
                               // non-negative: terrain-like fractions, halves, any values
                               {4, 30, 0, 40, 0, 20, 0x31, 159, 0},
                               {6, 20, 0, 25, 0, 12, 0x18, 148, 0},
                               {2, 16, 0, 16, 0, 7, 0x10, 149, 6}}));
  // exponent, no-data choice, start, count, split
  write_seeds(dir / "fuzz_stats", parameter_seeds({{149, 1, 0, 0, 16, 7, 0},
                                                   {149, 1, 81, 0x10, 0x30, 0x13, 0x10},
                                                   {170, 0, 41, 0xff, 0x3f, 0xff, 0x0f},
                                                   {100, 1, 0, 0x01, 0x10, 0x00, 0x10}}));
  gdal_start();
  write_seeds(dir / "fuzz_import", {raster_bytes("GTiff", "a.tif", 1, GDT_Float32, true),
                                    raster_bytes("GTiff", "b.tif", 1, GDT_Int16, false),
                                    raster_bytes("AAIGrid", "c.asc", 2, GDT_Float32, true),
                                    raster_bytes("PNG", "d.png", 3, GDT_Byte, false),
                                    raster_bytes("BMP", "e.bmp", 4, GDT_Byte, false)});
  gdal_stop();
  return 0;
}
