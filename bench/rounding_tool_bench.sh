#!/usr/bin/env bash
# gridtool filter in both roundings on a large tiled float32 GeoTIFF of
# terrain (heights 0 to 3000 with fractions, 5 % empty), and in the default
# rounding on a 0/1 mask of the same size: wall time and peak memory per
# window, the memory as a share of the raster's cells (rows x cols x 4
# bytes), and for rounding once the time at each window over the time at
# the first.
#
#   bench/rounding_tool_bench.sh [ROWS COLS [WINDOW...]]   (default 8000 8000 3 101 1001)
#
# Set BENCH_DIR for where the rasters go (default build/bench-data) and RUNS
# for how many runs each median takes (default 3).
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/timing.sh
bench_arguments "$@"
[ "$#" -le 2 ] && windows=(3 101 1001)
cmake --build build --target gridtool > /dev/null
make_tiff() {  # name, then gridtool make's options
  local name=$1
  shift
  local grid="$dir/$name-${rows}x${cols}.grd" tif="$dir/$name-${rows}x${cols}-tiled.tif"
  [ -f "$grid" ] || build/gridtool make "$grid" --rows "$rows" --cols "$cols" --seed 11 "$@" > /dev/null
  [ -f "$tif" ] || gdal_translate -q -co TILED=YES "$grid" "$tif" 2> /dev/null ||
    { build/gridtool export "$grid" "$dir/plain.tif" > /dev/null && gdal_translate -q -co TILED=YES "$dir/plain.tif" "$tif"; }
  echo "$tif"
}
terrain=$(make_tiff terrain --holes 0.05 --scale 3000)
mask=$(make_tiff mask --integer --scale 1)
cells_kib=$((rows * cols * 4 / 1024))
echo "tiled float32 rasters of $rows x $cols ($((cells_kib / 1024)) MiB of cells), median of $runs runs"
printf '%-28s %7s %9s %9s %12s\n' "raster, rounding" window seconds "peak MiB" "peak / cells"
first_once=""
for w in "${windows[@]}"; do
  for run in "terrain sequential $terrain" "terrain once $terrain" "mask sequential $mask"; do
    read -r name rounding tif <<< "$run"
    measure "$runs" build/gridtool filter "$tif" "$dir/out.tif" --window "$w" --rounding "$rounding"
    printf '%-28s %7s %9s %9s %12s' "$name, $rounding" "$w" "$WALL" "$((RSS / 1024))" "$(ratio "$RSS" "$cells_kib")"
    if [ "$name $rounding" = "terrain once" ]; then
      [ -n "$first_once" ] || first_once=$WALL
      printf '   over window %s: %s' "${windows[0]}" "$(ratio "$WALL" "$first_once")"
    fi
    printf '\n'
  done
done
rm -f "$dir/out.tif" "$dir/plain.tif"
