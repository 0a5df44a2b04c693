"""The package as a whole: its examples run as written, its help names what
it offers, its type hints check, and importing it from its source tree says
what to do."""

import doctest
import importlib
import importlib.util
import inspect
import pydoc
import subprocess
import sys

import pytest
from conftest import ROOT

import wavgrid
import wavgrid.dask
import wavgrid.xarray

MODULES = ["wavgrid", "wavgrid._filter", "wavgrid._gridfile", "wavgrid.dask", "wavgrid.xarray"]

PUBLIC = [wavgrid.focal_mean, wavgrid.statistics, wavgrid.read_grid, wavgrid.write_grid,
          wavgrid.dask.focal_mean, wavgrid.dask.statistics, wavgrid.xarray.focal_mean,
          wavgrid.xarray.DataArrayAccessor, wavgrid.xarray.DatasetAccessor]


@pytest.mark.parametrize("module", MODULES)
def test_the_examples_give_what_they_show(module, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)  # the grid file examples write there
    result = doctest.testmod(importlib.import_module(module), optionflags=doctest.NORMALIZE_WHITESPACE)
    assert result.failed == 0


@pytest.mark.parametrize("function", PUBLIC, ids=lambda f: f"{f.__module__}.{f.__qualname__}")
def test_every_public_function_has_an_example(function):
    assert ">>>" in (inspect.getdoc(function) or "")


def test_help_names_what_the_package_offers():
    text = pydoc.render_doc(wavgrid, renderer=pydoc.plaintext)
    for name in wavgrid.__all__ + ["wavgrid.dask", "wavgrid.xarray", "masked"]:
        assert name in text, name


def test_version_is_the_projects_as_gridtool_prints_it(gridtool_bin):
    # "gridtool 1.1.0 (wavgrid's companion command; GDAL ...)"
    printed = subprocess.run([gridtool_bin, "--version"], capture_output=True, text=True, check=True).stdout
    assert printed.split()[:2] == ["gridtool", wavgrid.__version__]


def test_importing_from_the_source_tree_says_to_install():
    # Run from python/, Python finds the source package before the
    # installed one.
    result = subprocess.run([sys.executable, "-c", "import wavgrid"], cwd=ROOT / "python", capture_output=True,
                            text=True)
    assert result.returncode != 0
    assert "Install the package" in result.stderr and "circular" not in result.stderr


def test_type_hints_check():
    if importlib.util.find_spec("mypy") is None:
        pytest.skip("mypy is not installed (scripts/setup.sh installs Debian's)")
    # No cache: a stale one is the usual source of mypy's surprises.
    result = subprocess.run([sys.executable, "-m", "mypy", "--cache-dir", "/dev/null", "--no-error-summary"],
                            cwd=ROOT / "python", capture_output=True, text=True)
    assert result.returncode == 0, result.stdout + result.stderr


def test_metadata_declares_the_licence_and_what_each_module_needs():
    from importlib.metadata import metadata

    declared = metadata("wavgrid")
    assert declared["License"] == "MIT"
    assert "License :: OSI Approved :: MIT License" in declared.get_all("Classifier")
    extras = set(declared.get_all("Provides-Extra"))
    assert {"xarray", "dask", "zarr", "gdal"} <= extras
    needs = declared.get_all("Requires-Dist")
    for extra, package in (("dask", "dask"), ("zarr", "zarr"), ("xarray", "xarray"), ("gdal", "GDAL")):
        assert any(line.startswith(package) and f"extra == '{extra}'" in line for line in needs), (extra, needs)
