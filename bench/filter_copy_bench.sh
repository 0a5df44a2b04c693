#!/usr/bin/env bash
# gridtool filter on a large tiled float32 GeoTIFF against gdal_translate
# copying the same raster with the same creation options: the least any
# one-pass tool must spend reading and writing it. Target at window 3:
# filter at most 1.3 of the copy's time, with its peak memory flat (bounded
# by the bands of rows, not the raster).
#
#   bench/filter_copy_bench.sh [ROWS COLS [WINDOW...]]   (default 20000 20000 3)
#
# The two commands run in turn, round after round, so that both see the same
# state of this shared machine; each run writes a new file (the output of
# the run before is removed outside the timing). A first round is not
# counted. Reported: the median wall times, their ratio, the median of the
# rounds' own ratios, and each command's largest peak resident set.
#
# Set BENCH_DIR for where the rasters go (default build/bench-data; a
# 20000 x 20000 raster takes 1.6 GB, and there are three of them), RUNS for
# the counted rounds (default 5) and CO for the creation options (default
# "TILED=YES", blocks of 256 x 256).
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/timing.sh

rows=${1:-20000}
cols=${2:-20000}
shift $(($# < 2 ? $# : 2))
set -- "$rows" "$cols" "${@:-3}"
bench_arguments "$@"
runs=${RUNS:-5}
read -r -a co_words <<< "${CO:-TILED=YES}"
filter_co=() copy_co=()
for o in "${co_words[@]}"; do
  filter_co+=(--co "$o")
  copy_co+=(-co "$o")
done

cmake --build build --target gridtool > /dev/null
grid="$dir/terrain-${rows}x${cols}.grd"
src="$dir/tiled-${rows}x${cols}.tif"
[ -f "$grid" ] || build/gridtool make "$grid" --rows "$rows" --cols "$cols" --seed 11 --holes 0.05
[ -f "$src" ] || build/gridtool -q export "$grid" "$src" --co TILED=YES
copy="$dir/copy.tif"
out="$dir/filtered.tif"
echo "source $src: $rows x $cols float32, tiled, $(stat -c %s "$src") bytes; creation options: ${co_words[*]}"
echo "median of $runs rounds (one more first, not counted)"

printf '%-7s %9s %9s %11s %13s %10s %10s\n' window filter_s copy_s filter/copy median_ratio filter_MiB copy_MiB
for w in "${windows[@]}"; do
  filter_walls=() copy_walls=() ratios=()
  filter_rss=0 copy_rss=0
  for ((round = 0; round <= runs; round++)); do
    rm -f "$copy" "$out"
    measure 1 gdal_translate -q "$src" "$copy" "${copy_co[@]}"
    copy_wall=$WALL
    ((RSS > copy_rss)) && copy_rss=$RSS
    rm -f "$copy" "$out"
    measure 1 build/gridtool -q filter "$src" "$out" --window "$w" "${filter_co[@]}"
    filter_wall=$WALL
    ((RSS > filter_rss)) && filter_rss=$RSS
    ((round == 0)) && continue
    copy_walls+=("$copy_wall")
    filter_walls+=("$filter_wall")
    ratios+=("$(ratio "$filter_wall" "$copy_wall")")
  done
  f=$(median "${filter_walls[@]}")
  c=$(median "${copy_walls[@]}")
  printf '%-7s %9s %9s %11s %13s %10s %10s\n' "$w" "$f" "$c" "$(ratio "$f" "$c")" "$(median "${ratios[@]}")" \
    "$((filter_rss / 1024))" "$((copy_rss / 1024))"
  echo "  rounds, filter/copy: ${ratios[*]}"
  rm -f "$copy" "$out"
done
