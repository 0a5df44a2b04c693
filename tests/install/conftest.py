"""What the tests of the installed layout share: the build directory (from
WAVGRID_BUILD_DIR, which ctest sets), the project's version, and a run of
both commands from a directory of installed binaries."""

import os
import re
import subprocess
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]

# What an installation holds, below its prefix (the Debian package's is /usr).
INSTALLED = {
    "bin/wavgrid",
    "bin/gridtool",
    "share/man/man1/wavgrid.1.gz",
    "share/man/man1/gridtool.1.gz",
    "share/doc/wavgrid/copyright",
    "share/doc/wavgrid/changelog.gz",
    "share/wavgrid/qgis/wavgrid_processing.zip",
}


@pytest.fixture(scope="session")
def build_dir():
    value = os.environ.get("WAVGRID_BUILD_DIR")
    assert value and (Path(value) / "CMakeCache.txt").exists(), "WAVGRID_BUILD_DIR must name the build (ctest sets it)"
    return Path(value)


@pytest.fixture(scope="session")
def version():
    return re.search(r"project\(wavgrid VERSION ([0-9.]+)", (ROOT / "CMakeLists.txt").read_text()).group(1)


def run(argv, cwd, env=None):
    result = subprocess.run([str(a) for a in argv], cwd=cwd, env=env, stdin=subprocess.DEVNULL,
                            capture_output=True, text=True)
    assert result.returncode == 0, f"{argv}: {result.stdout}{result.stderr}"
    return result


def outputs_of_both_commands(bin_dir, work):
    """Runs wavgrid and gridtool from BIN_DIR alone (PATH holds it and the
    system's directories, the working directory is WORK) on a small sample,
    and returns what they wrote: the filtered grid file, the GeoTIFF
    gridtool filter wrote, and gridtool's --version."""
    work.mkdir()
    env = {"PATH": f"{bin_dir}:/usr/bin:/bin", "HOME": str(work), "LC_ALL": "C.UTF-8"}
    run(["gridtool", "make", "sample.grd", "--rows", "30", "--cols", "40", "--seed", "3", "--holes", "0.3"], work, env)
    run(["wavgrid", "sample.grd", "mean.grd", "5"], work, env)
    run(["gridtool", "export", "sample.grd", "sample.tif"], work, env)
    run(["gridtool", "filter", "sample.tif", "mean.tif", "--window", "5"], work, env)
    version = run(["gridtool", "--version"], work, env).stdout
    return (work / "mean.grd").read_bytes(), (work / "mean.tif").read_bytes(), version


@pytest.fixture(scope="session")
def from_the_build(build_dir, tmp_path_factory):
    """The same run with the commands of the build tree, to compare with."""
    return outputs_of_both_commands(build_dir, tmp_path_factory.mktemp("build") / "run")
