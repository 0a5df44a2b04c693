#!/usr/bin/env bash
# Checks the sources' formatting, builds everything and runs the whole test
# suite twice: as released (with the Python package's tests, the installed
# layout, the Debian package and the QGIS plugin in QGIS), and under
# AddressSanitizer and UndefinedBehaviorSanitizer; then runs each fuzz target
# briefly.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh
scripts/check_format.sh

jobs=$(nproc)
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DWAVGRID_WERROR=ON -DWAVGRID_TESTS=ON -DWAVGRID_BENCH=ON
cmake --build build -j "$jobs"
ctest --test-dir build --output-on-failure -j "$jobs"

# The Python package, installed as its users install it: into a virtual
# environment made from Debian's Python (which sees Debian's numpy and
# pybind11), offline. Its module is built in the release build directory,
# so the libraries are not compiled again.
venv=build/venv
/usr/bin/python3 -m venv --system-site-packages "$venv"
WAVGRID_BUILD_DIR="$PWD/build" "$venv/bin/pip" install --quiet --no-index --no-build-isolation ./python
# Spread over the processors (pytest-xdist): most of these tests wait for
# processes of their own (a Dask cluster, the commands, mypy).
WAVGRID_BIN="$PWD/build/wavgrid" GRIDTOOL_BIN="$PWD/build/gridtool" "$venv/bin/python" -m pytest -q -p no:cacheprovider \
  -n "$jobs" python/tests

cmake -S . -B build-sanitize -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DWAVGRID_WERROR=ON \
  -DWAVGRID_SANITIZE=ON -DWAVGRID_TESTS=ON -DWAVGRID_BENCH=OFF
cmake --build build-sanitize -j "$jobs"
ctest --test-dir build-sanitize --output-on-failure -j "$jobs"

# Each fuzz target for a few seconds from its seed corpus: enough to show
# that they build and that the seeds pass (scripts/fuzz.sh SECONDS runs them
# longer).
FUZZ_BUILD_JOBS="$jobs" scripts/fuzz.sh 10
