#!/usr/bin/env bash
# gridtool filter on a large tiled float32 GeoTIFF against gdal_translate
# copying the same raster with the same creation options: the least any
# one-pass tool must spend reading and writing it. Target at window 3:
# filter at most 1.3 of the copy's wall time, with its peak memory flat
# (bounded by the bands of rows, not the raster).
#
#   bench/filter_copy_bench.sh [ROWS COLS [WINDOW...]]   (default 20000 20000 3)
#
# The commands run in turn, round after round, so that all see the same
# state of this shared machine; each run writes a new file (the output of
# the run before is removed outside the timing). A first round is not
# counted. Reported per command: the median wall time and processor time
# (user and system, all threads), each as a ratio to the copy's, the median
# of the rounds' own wall ratios, and the largest peak resident set. On a
# busy machine the processor time is what a run costs: its threads wait
# for processors others hold.
#
# Set BENCH_DIR for where the rasters go (default build/bench-data; a
# 20000 x 20000 raster takes 1.6 GB, and there are three of them), RUNS for
# the counted rounds (default 5), CO for the creation options (default
# "TILED=YES", blocks of 256 x 256), BEFORE to the path of another
# gridtool binary (an older build) to time it too, in the same rounds, and
# COPY_CACHE to a size in MB to time a second copy whose block cache GDAL
# holds to that size (filter holds its own to what a band of rows touches:
# 83 MB at 20000 columns), which shows what the default cache costs the
# copy.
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
tools=(build/gridtool)
[ -n "${BEFORE:-}" ] && tools+=("$BEFORE")

cmake --build build --target gridtool > /dev/null
grid="$dir/terrain-${rows}x${cols}.grd"
src="$dir/tiled-${rows}x${cols}.tif"
[ -f "$grid" ] || build/gridtool make "$grid" --rows "$rows" --cols "$cols" --seed 11 --holes 0.05
[ -f "$src" ] || build/gridtool -q export "$grid" "$src" --co TILED=YES
copy="$dir/copy.tif"
out="$dir/filtered.tif"
echo "source $src: $rows x $cols float32, tiled, $(stat -c %s "$src") bytes; creation options: ${co_words[*]}"
echo "median of $runs rounds (one more first, not counted)"

for w in "${windows[@]}"; do
  declare -A walls=() cpus=() ratios=() peak=()
  for ((round = 0; round <= runs; round++)); do
    rm -f "$copy" "$out"
    measure 1 gdal_translate -q "$src" "$copy" "${copy_co[@]}"
    copy_wall=$WALL
    ((round > 0)) && walls[copy]+="$WALL " cpus[copy]+="$CPU "
    ((RSS > ${peak[copy]:-0})) && peak[copy]=$RSS
    rm -f "$copy"
    if [ -n "${COPY_CACHE:-}" ]; then
      measure 1 gdal_translate -q "$src" "$copy" "${copy_co[@]}" --config GDAL_CACHEMAX "$COPY_CACHE"
      ((round > 0)) && walls[bounded]+="$WALL " cpus[bounded]+="$CPU " ratios[bounded]+="$(ratio "$WALL" "$copy_wall") "
      ((RSS > ${peak[bounded]:-0})) && peak[bounded]=$RSS
      rm -f "$copy"
    fi
    for t in "${tools[@]}"; do
      rm -f "$out"
      measure 1 "$t" -q filter "$src" "$out" --window "$w" "${filter_co[@]}"
      ((RSS > ${peak[$t]:-0})) && peak[$t]=$RSS
      ((round == 0)) && continue
      walls[$t]+="$WALL " cpus[$t]+="$CPU "
      ratios[$t]+="$(ratio "$WALL" "$copy_wall") "
    done
  done
  rm -f "$copy" "$out"
  # shellcheck disable=SC2086 # the lists are words
  {
    copy_wall=$(median ${walls[copy]})
    copy_cpu=$(median ${cpus[copy]})
    echo "window $w"
    printf '  %-34s %8s %8s %8s %8s %12s %8s\n' command wall_s /copy cpu_s /copy median_ratio peak_MiB
    printf '  %-34s %8s %8s %8s %8s %12s %8s\n' gdal_translate "$copy_wall" 1.00 "$copy_cpu" 1.00 1.00 \
      "$((peak[copy] / 1024))"
    labels=("${tools[@]}")
    [ -n "${COPY_CACHE:-}" ] && labels=(bounded "${labels[@]}")
    for t in "${labels[@]}"; do
      name="$t filter"
      [ "$t" = bounded ] && name="gdal_translate, cache ${COPY_CACHE} MB"
      f_wall=$(median ${walls[$t]})
      f_cpu=$(median ${cpus[$t]})
      printf '  %-34s %8s %8s %8s %8s %12s %8s\n' "$name" "$f_wall" "$(ratio "$f_wall" "$copy_wall")" \
        "$f_cpu" "$(ratio "$f_cpu" "$copy_cpu")" "$(median ${ratios[$t]})" "$((peak[$t] / 1024))"
      echo "    rounds, wall / copy's: ${ratios[$t]}"
    done
  }
  unset walls cpus ratios peak
done
