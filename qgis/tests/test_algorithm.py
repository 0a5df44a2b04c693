"""The algorithm inside a QGIS application without a display, as the
Processing toolbox runs it: each choice gives the bits gridtool filter writes
for the same options, wrong choices are refused with a reason, gridtool's
progress moves Processing's progress bar, and a cancel stops gridtool and
leaves no output."""

import os
import sys

import numpy as np
import pytest
from osgeo import gdal

from conftest import PLUGIN, gridtool_filter_bits, raster_bits, write_geotiff


@pytest.fixture(scope="module")
def processing(qgis_env):
    """QGIS started once in this process, with Processing and the plugin's
    provider loaded from the installed zip's folder."""
    os.environ.update(qgis_env)
    from qgis.core import QgsApplication

    app = QgsApplication([], False)
    app.initQgis()
    sys.path.append("/usr/share/qgis/python/plugins")
    sys.path.append(os.path.join(qgis_env["QGIS_CUSTOM_CONFIG_PATH"], "profiles", "default", "python", "plugins"))
    import processing as qgis_processing
    from processing.core.Processing import Processing

    Processing.initialize()
    plugin = __import__(PLUGIN).classFactory(None)
    plugin.initProcessing()
    yield qgis_processing
    plugin.unload()
    # Not app.exitQgis(): it unloads GDAL's drivers, which the other tests
    # of this process still use; the process's end frees the rest.


@pytest.fixture
def large(tmp_path):
    """A float raster that takes gridtool a while at window 31 (about a second
    on two cores): long enough to be cancelled halfway."""
    rng = np.random.default_rng(5)
    values = rng.random((1500, 3000), dtype=np.float32) * 1000
    return write_geotiff(tmp_path / "large.tif", [values], -9999, data_type=gdal.GDT_Float32)


def feedback_recording_progress(cancel_at=None):
    from qgis.core import QgsProcessingFeedback

    feedback = QgsProcessingFeedback()
    feedback.seen = []

    def progressed(percent):
        feedback.seen.append(percent)
        if cancel_at is not None and percent >= cancel_at:
            feedback.cancel()

    feedback.progressChanged.connect(progressed)
    return feedback


# (name, the algorithm's parameters, the same as gridtool filter's options,
# the output's extension and the GDAL driver it names)
CASES = [
    ("every band, window 5", {"WINDOW": 5}, ["--window", "5"], ".tif", "GTiff"),
    ("band 2 as Int16 with an output no-data value",
     {"WINDOW": 3, "BANDS": [2], "DATA_TYPE": 3, "DST_NODATA": "-1"},
     ["--window", "3", "--band", "2", "--ot", "Int16", "--dst-nodata", "-1"], ".tif", "GTiff"),
    ("bands 2 then 1 as UInt16, zeros missing",
     {"WINDOW": 5, "BANDS": [2, 1], "DATA_TYPE": 4, "NODATA": 0},
     ["--window", "5", "--band", "2", "--band", "1", "--ot", "UInt16", "--nodata", "0"], ".tif", "GTiff"),
    ("the format the output's extension names", {"WINDOW": 3}, ["--window", "3"], ".img", "HFA"),
]


@pytest.mark.parametrize("name, parameters, options, extension, driver", CASES, ids=[c[0] for c in CASES])
def test_the_output_has_the_bits_gridtool_filter_writes(processing, two_bands, gridtool_bin, tmp_path, name,
                                                        parameters, options, extension, driver):
    output = tmp_path / f"qgis{extension}"
    processing.run("wavgrid:focalmean", {"INPUT": str(two_bands), **parameters, "OUTPUT": str(output)})
    assert gdal.Open(str(output)).GetDriver().ShortName == driver
    assert raster_bits(output) == gridtool_filter_bits(gridtool_bin, two_bands, tmp_path / f"direct{extension}",
                                                       options)


@pytest.mark.parametrize("parameters, message", [
    ({"WINDOW": 4}, "The window size must be odd: 4"),
    ({"WINDOW": 3, "DST_NODATA": "none"}, "The output no-data value must be a number or nan: none"),
    ({"WINDOW": 3, "BANDS": [3]}, "no band 3"),
], ids=["even window", "no-data that is no number", "a band the source lacks"])
def test_wrong_choices_are_refused_with_a_reason_and_no_output(processing, two_bands, tmp_path, parameters,
                                                               message):
    from qgis.core import QgsProcessingException

    output = tmp_path / "out.tif"
    with pytest.raises(QgsProcessingException, match=message):
        processing.run("wavgrid:focalmean", {"INPUT": str(two_bands), **parameters, "OUTPUT": str(output)})
    assert [p.name for p in tmp_path.iterdir() if "out.tif" in p.name] == []


def test_progress_rises_to_one_hundred(processing, two_bands, tmp_path):
    feedback = feedback_recording_progress()
    output = tmp_path / "out.tif"
    result = processing.run("wavgrid:focalmean", {"INPUT": str(two_bands), "WINDOW": 3, "OUTPUT": str(output)},
                            feedback=feedback)
    assert result["OUTPUT"] == str(output) and output.exists()
    assert len(feedback.seen) > 2, feedback.seen
    assert feedback.seen == sorted(feedback.seen) and feedback.seen[-1] == 100


def test_a_cancelled_run_stops_gridtool_and_leaves_no_output(processing, large, tmp_path):
    from qgis.core import QgsProcessingException

    feedback = feedback_recording_progress(cancel_at=1)
    output = tmp_path / "out.tif"
    with pytest.raises(QgsProcessingException, match="Cancelled: gridtool was stopped and no output was written"):
        processing.run("wavgrid:focalmean", {"INPUT": str(large), "WINDOW": 31, "OUTPUT": str(output)},
                       feedback=feedback)
    assert max(feedback.seen) < 100, "stopped on its way, not after the end"
    # Neither the output nor what gridtool wrote aside (.out.tif.partial-PID/).
    assert [p.name for p in tmp_path.iterdir() if "out.tif" in p.name] == []


# Erdas Imagine: the statistics go in an .aux.xml beside the output, which
# must go with it.
@pytest.mark.parametrize("name", ["out.tif", "out.img"])
def test_a_run_cancelled_as_it_finishes_leaves_no_output(processing, two_bands, tmp_path, name):
    # The stop reaches gridtool while it moves its output into place, or
    # after it has: either way nothing is left.
    from qgis.core import QgsProcessingException

    feedback = feedback_recording_progress(cancel_at=100)
    output = tmp_path / name
    with pytest.raises(QgsProcessingException, match="Cancelled: gridtool was stopped and no output was written"):
        processing.run("wavgrid:focalmean", {"INPUT": str(two_bands), "WINDOW": 3, "OUTPUT": str(output)},
                       feedback=feedback)
    assert [p.name for p in tmp_path.iterdir() if name in p.name] == []


def test_the_gridtool_set_in_the_options_is_the_one_run(processing, two_bands, gridtool_bin, tmp_path):
    from processing.core.ProcessingConfig import ProcessingConfig
    from qgis.core import QgsProcessingException

    # A gridtool of its own that leaves a mark: the setting, not PATH, chose it.
    marker = tmp_path / "ran"
    wrapper = tmp_path / "my gridtool"
    wrapper.write_text(f'#!/bin/sh\ntouch "{marker}"\nexec "{gridtool_bin}" "$@"\n')
    wrapper.chmod(0o755)
    try:
        ProcessingConfig.setSettingValue("WAVGRID_GRIDTOOL", str(wrapper))
        output = tmp_path / "out.tif"
        processing.run("wavgrid:focalmean", {"INPUT": str(two_bands), "WINDOW": 3, "OUTPUT": str(output)})
        assert marker.exists() and output.exists()
        # (Processing takes only a path that exists.)
        not_a_program = tmp_path / "gridtool-notes.txt"
        not_a_program.write_text("not a program\n")
        ProcessingConfig.setSettingValue("WAVGRID_GRIDTOOL", str(not_a_program))
        with pytest.raises(QgsProcessingException, match="gridtool-notes.txt .*which is not an executable file"):
            processing.run("wavgrid:focalmean", {"INPUT": str(two_bands), "WINDOW": 3,
                                                 "OUTPUT": str(tmp_path / "other.tif")})
        assert not (tmp_path / "other.tif").exists()
    finally:
        ProcessingConfig.setSettingValue("WAVGRID_GRIDTOOL", "")


def test_two_steps_of_a_model(processing, two_bands, gridtool_bin, tmp_path):
    # As the graphical modeler builds it: a model whose second step filters
    # the first step's output, each step the algorithm.
    from qgis.core import (QgsProcessingModelAlgorithm, QgsProcessingModelChildAlgorithm,
                           QgsProcessingModelChildParameterSource, QgsProcessingModelOutput,
                           QgsProcessingModelParameter, QgsProcessingParameterRasterLayer)

    model = QgsProcessingModelAlgorithm("means", "tests")
    model.addModelParameter(QgsProcessingParameterRasterLayer("dem", "dem"), QgsProcessingModelParameter("dem"))
    steps = [("first", QgsProcessingModelChildParameterSource.fromModelParameter("dem"), 3),
             ("second", QgsProcessingModelChildParameterSource.fromChildOutput("first", "OUTPUT"), 5)]
    for child_id, source, window in steps:
        step = QgsProcessingModelChildAlgorithm("wavgrid:focalmean")
        step.setChildId(child_id)
        step.addParameterSources("INPUT", [source])
        step.addParameterSources("WINDOW", [QgsProcessingModelChildParameterSource.fromStaticValue(window)])
        output = QgsProcessingModelOutput(f"{child_id} mean")
        output.setChildOutputName("OUTPUT")
        output.setChildId(child_id)
        step.setModelOutputs({output.name(): output})
        model.addChildAlgorithm(step)
    first, second = tmp_path / "first.tif", tmp_path / "second.tif"
    processing.run(model, {"dem": str(two_bands), "first:first mean": str(first),
                           "second:second mean": str(second)})
    direct_first = tmp_path / "direct-first.tif"
    assert raster_bits(first) == gridtool_filter_bits(gridtool_bin, two_bands, direct_first, ["--window", "3"])
    assert raster_bits(second) == gridtool_filter_bits(gridtool_bin, direct_first, tmp_path / "direct-second.tif",
                                                       ["--window", "5"])


@pytest.fixture
def classes(tmp_path):
    """A Byte raster of class codes with its colour table."""
    codes = np.random.default_rng(9).integers(1, 5, size=(12, 16)).astype(np.uint8)
    path = write_geotiff(tmp_path / "classes.tif", [codes], 0, data_type=gdal.GDT_Byte)
    ds = gdal.Open(str(path), gdal.GA_Update)
    table = gdal.ColorTable()
    for code, colour in enumerate([(0, 0, 0), (34, 139, 34), (255, 255, 0), (0, 0, 255), (128, 128, 128)]):
        table.SetColorEntry(code, colour)
    ds.GetRasterBand(1).SetRasterColorTable(table)
    ds = None
    return path


def test_class_codes_are_refused_unless_taken_as_numbers(processing, classes, gridtool_bin, tmp_path):
    from qgis.core import QgsProcessingException

    output = tmp_path / "out.tif"
    with pytest.raises(QgsProcessingException, match="--as-numbers"):
        processing.run("wavgrid:focalmean", {"INPUT": str(classes), "WINDOW": 3, "OUTPUT": str(output)})
    assert not output.exists()
    processing.run("wavgrid:focalmean", {"INPUT": str(classes), "WINDOW": 3, "AS_NUMBERS": True,
                                         "OUTPUT": str(output)})
    assert raster_bits(output) == gridtool_filter_bits(gridtool_bin, classes, tmp_path / "direct.tif",
                                                       ["--window", "3", "--as-numbers"])


@pytest.fixture
def mixed_magnitudes(tmp_path):
    """A Float32 raster whose float32 sums round differently in different
    orders (fractions at three magnitudes), with no-data holes."""
    rng = np.random.default_rng(31)
    scales = np.array([1 / 64, 1, 4096], dtype=np.float32)[rng.integers(0, 3, size=(18, 24))]
    values = (rng.random((18, 24), dtype=np.float32) - np.float32(0.5)) * scales
    values[rng.random((18, 24)) < 0.1] = -9999
    return write_geotiff(tmp_path / "mixed.tif", [values], -9999, data_type=gdal.GDT_Float32)


def test_rounding_gives_the_bits_gridtool_filter_writes(processing, mixed_magnitudes, gridtool_bin, tmp_path):
    # (the Rounding parameter, or None to leave it out; gridtool's option)
    cases = [(None, []), (0, ["--rounding", "sequential"]), (1, ["--rounding", "once"])]
    outputs = []
    for rounding, options in cases:
        output = tmp_path / f"qgis-{rounding}.tif"
        chosen = {} if rounding is None else {"ROUNDING": rounding}
        processing.run("wavgrid:focalmean", {"INPUT": str(mixed_magnitudes), "WINDOW": 5, **chosen,
                                             "OUTPUT": str(output)})
        direct = gridtool_filter_bits(gridtool_bin, mixed_magnitudes, tmp_path / f"direct-{rounding}.tif",
                                      ["--window", "5", *options])
        assert raster_bits(output) == direct, (rounding, options)
        outputs.append(direct)
    default, sequential, once = outputs
    assert default == sequential
    assert once != sequential, "the source shows no difference between the roundings"
