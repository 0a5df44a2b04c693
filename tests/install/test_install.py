"""cmake --install into a fresh prefix: the commands, their manual pages, the
copyright file and the QGIS plugin's zip land where a prefix keeps them, and
the installed commands do what the built ones do, with nothing of the build
or source tree."""

import shutil
import subprocess
from pathlib import Path

import pytest
from conftest import INSTALLED, outputs_of_both_commands, run

@pytest.fixture(scope="module")
def prefix(build_dir, tmp_path_factory):
    prefix = tmp_path_factory.mktemp("prefix") / "usr-local"
    run(["cmake", "--install", build_dir, "--prefix", prefix], build_dir)
    return prefix


def test_installs_the_commands_pages_copyright_and_plugin(prefix):
    assert {str(p.relative_to(prefix)) for p in prefix.rglob("*") if p.is_file()} == INSTALLED


def test_the_installed_commands_work_on_their_own(prefix, from_the_build, tmp_path, version):
    # Installed somewhere else again: nothing points back at the prefix or
    # the build.
    moved = tmp_path / "moved"
    shutil.copytree(prefix / "bin", moved)
    installed = outputs_of_both_commands(moved, tmp_path / "run")
    assert installed == from_the_build
    assert installed[2].startswith(f"gridtool {version} ")


def needed_libraries(binary):
    dynamic = subprocess.run(["readelf", "-d", binary], capture_output=True, text=True, check=True).stdout
    return {line.split("[")[1].rstrip("]") for line in dynamic.splitlines() if "(NEEDED)" in line}


def test_wavgrid_links_nothing_beyond_the_c_and_cxx_runtimes(prefix):
    # gridtool is the command that reads through GDAL; wavgrid links neither
    # GDAL nor anything else.
    runtimes = {"libc.so.6", "libm.so.6", "libstdc++.so.6", "libgcc_s.so.1", "ld-linux-x86-64.so.2"}
    assert needed_libraries(prefix / "bin" / "wavgrid") <= runtimes
    assert any(name.startswith("libgdal") for name in needed_libraries(prefix / "bin" / "gridtool"))


@pytest.mark.parametrize("page", ["wavgrid", "gridtool"])
def test_man_shows_each_installed_page(prefix, tmp_path, page):
    # man finds the page through MANPATH, in the prefix alone.
    result = subprocess.run(["man", page], env={"MANPATH": str(prefix / "share" / "man"), "MANWIDTH": "80",
                                                "PATH": "/usr/bin:/bin", "HOME": str(tmp_path), "LC_ALL": "C.UTF-8"},
                            capture_output=True, text=True)
    assert result.returncode == 0, result.stderr
    assert result.stdout.startswith(f"{page.upper()}(1)")


def test_the_installed_copyright_grants_the_licence_of_LICENSE(prefix):
    # The Debian copyright file states wavgrid's own licence (Expat, Debian's
    # name for MIT) with the very grant and disclaimer of LICENSE, word for
    # word, so the two cannot drift apart.
    copyright = (prefix / "share/doc/wavgrid/copyright").read_text()
    own = copyright.split("\n\nFiles: ")[1]
    assert own.startswith("*\n") and "\nLicense: Expat\n" in own
    licence = (Path(__file__).resolve().parents[2] / "LICENSE").read_text()
    grant = licence[licence.index("Permission is hereby granted"):].split()
    assert [w for w in own.split() if w != "."][-len(grant):] == grant
