"""The plugin in QGIS as a user's script runs it: installed from its zip into
a profile, enabled, and run by qgis_process (the executable itself: Debian's
wrapper passes an option 3.22 refuses). The output has the bits gridtool
filter writes for the same choices."""

import subprocess

from conftest import gridtool_filter_bits, raster_bits


def qgis_process(env, *arguments):
    return subprocess.run(["qgis_process.bin", *arguments], env=env, stdin=subprocess.DEVNULL,
                          capture_output=True, text=True, timeout=120)


def test_qgis_process_runs_the_installed_plugin(qgis_env, two_bands, gridtool_bin, tmp_path):
    enabled = qgis_process(qgis_env, "plugins", "enable", "wavgrid_processing")
    assert enabled.returncode == 0, enabled.stdout + enabled.stderr
    output = tmp_path / "qgis.tif"
    result = qgis_process(qgis_env, "run", "wavgrid:focalmean", "--", f"INPUT={two_bands}", "WINDOW=7",
                          "BANDS=2", "BANDS=1", "DATA_TYPE=1", "NODATA=0", "DST_NODATA=nan", f"OUTPUT={output}")
    assert result.returncode == 0, result.stdout + result.stderr
    # The log shows the gridtool command it ran ...
    ran = [line for line in result.stdout.splitlines() if "gridtool" in line and " filter " in line]
    assert ran and "--window 7" in ran[0] and "--dst-nodata nan" in ran[0], result.stdout
    # ... and gridtool's summary line reaches the log, and the result names the file.
    assert f"{output}: 20 rows x 30 columns, 2 band(s), GTiff Float64, window 7" in result.stdout
    assert f"OUTPUT:\t{output}" in result.stdout
    options = ["--window", "7", "--band", "2", "--band", "1", "--ot", "Float64", "--nodata", "0",
               "--dst-nodata", "nan"]
    assert raster_bits(output) == gridtool_filter_bits(gridtool_bin, two_bands, tmp_path / "direct.tif", options)
