"""Builds wavgrid._core with the project's CMake build, from the same C++
sources and with the same compiler settings as the wavgrid command.

WAVGRID_BUILD_DIR names a CMake build directory to build the module in (the
test script passes its own, so the libraries are compiled once); by default
a private one under setuptools' build directory is used.
"""

import os
import re
import shutil
import subprocess
import sys
from pathlib import Path

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

ROOT = Path(__file__).resolve().parent.parent


def project_version():
    text = (ROOT / "CMakeLists.txt").read_text()
    return re.search(r"project\(wavgrid VERSION ([0-9.]+)", text).group(1)


class CMakeBuild(build_ext):
    def build_extension(self, ext):
        build_dir = Path(os.environ.get("WAVGRID_BUILD_DIR") or Path(self.build_temp) / "cmake").resolve()
        configure = ["cmake", "-S", str(ROOT), "-B", str(build_dir), "-G", "Ninja",
                     "-DWAVGRID_PYTHON=ON", f"-DPYTHON_EXECUTABLE={sys.executable}"]
        if not (build_dir / "CMakeCache.txt").exists():
            configure += ["-DCMAKE_BUILD_TYPE=Release", "-DWAVGRID_BENCH=OFF", "-DWAVGRID_TESTS=OFF"]
        try:
            subprocess.run(configure, check=True)
            subprocess.run(["cmake", "--build", str(build_dir), "--target", "_core",
                            "-j", str(os.cpu_count() or 1)], check=True)
        except (OSError, subprocess.CalledProcessError) as e:
            sys.exit(f"wavgrid: building the C++ module failed ({e}). It needs cmake, ninja, a C++20 "
                     "compiler, Highway and pybind11: run scripts/setup.sh, and make the virtual "
                     "environment from Debian's python3 (/usr/bin/python3) with --system-site-packages.")
        built = [p for p in (build_dir / "python").glob("_core*") if p.suffix in (".so", ".pyd")]
        if len(built) != 1:
            sys.exit(f"wavgrid: expected one built module in {build_dir / 'python'}, found {built}")
        target = Path(self.get_ext_fullpath(ext.name))
        target.parent.mkdir(parents=True, exist_ok=True)
        shutil.copyfile(built[0], target)


setup(
    version=project_version(),
    ext_modules=[Extension("wavgrid._core", sources=[])],
    cmdclass={"build_ext": CMakeBuild},
)
