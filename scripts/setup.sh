#!/usr/bin/env bash
# Installs the Debian packages the build needs:
#   scripts/setup.sh demo   what building wavgrid and gridtool takes (the demo)
#   scripts/setup.sh        everything: the tests, the fuzz targets, the Python
#                           package, the manual pages, the Debian package and
#                           QGIS for the plugin's tests
# Safe to run again: it says in one line what it installs, or that nothing is
# missing, and keeps apt's own output in a log file, so that the screen shows
# what happened rather than hundreds of apt lines. Never reads standard input
# (apt and dpkg get /dev/null); sudo, when needed, asks for a password on the
# terminal.
set -euo pipefail

if [ "$#" -gt 1 ] || { [ "$#" -eq 1 ] && [ "$1" != demo ]; }; then
  echo "usage: scripts/setup.sh [demo]" >&2
  exit 2
fi

# Building wavgrid and gridtool: compiler, build tools, GDAL, Highway, CLI11.
packages=(
  cmake ninja-build g++ pkg-config
  libhwy-dev
  libgdal-dev libcli11-dev
)
what="to build wavgrid and gridtool"

if [ "${1:-}" != demo ]; then
  what="to build and test everything"
  packages+=(
    libgtest-dev libgmock-dev libbenchmark-dev
    gdal-bin
    clang-format
    # The fuzz targets: clang with libFuzzer.
    clang libfuzzer-14-dev
    # The Python package: built against Debian's Python, numpy and pybind11,
    # installed into a virtual environment that sees them, tested with pytest.
    python3-dev python3-venv python3-pip python3-setuptools python3-wheel
    python3-numpy pybind11-dev python3-pybind11 python3-pytest
    # The test command runs the package's tests on every processor.
    python3-pytest-xdist
    # wavgrid.dask and wavgrid.xarray, and what their tests read and write.
    python3-dask python3-distributed python3-xarray python3-rioxarray python3-zarr python3-gdal
    # rasterio: the masked-array test reads a GeoTIFF as its users do.
    python3-rasterio
    # The type checker the tests run on the package's hints.
    mypy
    # The peers the Python benchmark measures against.
    python3-scipy python3-opencv
    # gridtool's manual page, made from its --help; man and groff to read
    # the pages; cpack's Debian package (dpkg-shlibdeps) and readelf.
    help2man man-db groff-base dpkg-dev binutils
    # The QGIS plugin's tests: QGIS 3.22 run headless, and its Python.
    qgis python3-qgis
  )
fi
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null </dev/null | grep -q "install ok installed" || missing+=("$p")
done

if [ "${#missing[@]}" -eq 0 ]; then
  echo "setup: the ${#packages[@]} Debian packages $what are installed; nothing to do"
  exit 0
fi

sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then
  if ! command -v sudo >/dev/null; then
    echo "setup: the build needs these Debian packages: ${missing[*]}" >&2
    echo "setup: install them as root (this script can, when run as root or with sudo available)" >&2
    exit 1
  fi
  sudo_cmd=(sudo)
fi

log=$(mktemp --suffix=.log "${TMPDIR:-/tmp}/wavgrid-setup.XXXXXX")
echo "setup: installing ${#missing[@]} Debian package(s) $what (apt's output: $log): ${missing[*]}"

# sudo resets the environment, so the setting is passed through env.
apt_quietly() {
  "${sudo_cmd[@]}" env DEBIAN_FRONTEND=noninteractive apt-get "$@" </dev/null >>"$log" 2>&1
}

if ! apt_quietly update || ! apt_quietly install -y --no-install-recommends "${missing[@]}"; then
  echo "setup: installing the packages failed; apt's output is in $log. Its last lines:" >&2
  tail -n 5 "$log" | sed 's/^/  /' >&2
  exit 1
fi
echo "setup: installed"
