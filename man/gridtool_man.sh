#!/bin/sh
# Makes gridtool's manual page, gzipped, from what the built command says:
# help2man turns `gridtool --help` and `--version` into the page, and every
# subcommand's own --help goes into its SUBCOMMANDS section, so the page
# never tells of options the command lacks.
#   gridtool_man.sh GRIDTOOL HELP2MAN STATIC_INCLUDE OUTPUT.1.gz
set -eu
gridtool=$1 help2man=$2 static_include=$3 output=$4

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# Run as plain `gridtool`, so that its usage lines name the command, not
# the build directory.
ln -s "$(realpath "$gridtool")" "$work/gridtool"
PATH="$work:$PATH"
export PATH

# The subcommands, as the top-level help lists them under "Subcommands:".
subcommands=$(gridtool --help | sed -n '/^Subcommands:/,/^$/p' | sed '1d;/^$/d' | awk '{print $1}')
[ -n "$subcommands" ] || { echo "gridtool_man.sh: gridtool --help lists no subcommands" >&2; exit 1; }

# Each subcommand's help, kept as printed (no filling), with roff's escape
# character and line-leading control characters neutralised.
{
  echo "[>SUBCOMMANDS]"
  for s in $subcommands; do
    echo ".SS \"gridtool $s\""
    echo ".nf"
    gridtool "$s" --help | sed -e 's/\\/\\e/g' -e "s/^\\([.']\\)/\\\\\\&\\1/"
    echo ".fi"
  done
  echo
  cat "$static_include"
} > "$work/include.h2m"

"$help2man" --no-info --no-discard-stderr \
  --name "bring rasters into wavgrid's grid files and out again, filter them, look at them, check them" \
  --include "$work/include.h2m" --output "$work/gridtool.1" gridtool
gzip -9n -c "$work/gridtool.1" > "$output.tmp"
mv "$output.tmp" "$output"
