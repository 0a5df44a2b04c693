"""The algorithm: gridtool filter on a raster layer, with the choices the
command offers (bands, window, output type, no-data values, rounding), so that its
output has the bits `gridtool filter` writes."""

import os

from qgis.core import (QgsProcessingAlgorithm, QgsProcessingException, QgsProcessingParameterBand,
                       QgsProcessingParameterBoolean,
                       QgsProcessingParameterEnum, QgsProcessingParameterNumber,
                       QgsProcessingParameterRasterDestination, QgsProcessingParameterRasterLayer,
                       QgsProcessingParameterString)

from . import gridtool

# gridtool filter's --ot, Float32 (its default) first.
OUTPUT_TYPES = ["Float32", "Float64", "Byte", "Int16", "UInt16", "Int32", "UInt32", "Int64", "UInt64"]

# gridtool filter's --rounding, sequential (its default) first.
ROUNDINGS = ["sequential", "once"]


def _is_nodata_text(text):
    if text.lower() == "nan":
        return True
    try:
        return float(text) == float(text)  # a number, not NaN spelled otherwise
    except ValueError:
        return False


def _file_identity(path):
    """What tells a file at PATH from the one there before: its device,
    inode and modification time (None: no file)."""
    try:
        st = os.stat(path)
    except OSError:
        return None
    return (st.st_dev, st.st_ino, st.st_mtime_ns)


class FocalMean(QgsProcessingAlgorithm):
    INPUT = "INPUT"
    BANDS = "BANDS"
    WINDOW = "WINDOW"
    DATA_TYPE = "DATA_TYPE"
    NODATA = "NODATA"
    DST_NODATA = "DST_NODATA"
    AS_NUMBERS = "AS_NUMBERS"
    ROUNDING = "ROUNDING"
    OUTPUT = "OUTPUT"

    def name(self):
        return "focalmean"

    def displayName(self):  # noqa: N802
        return "Focal mean (exact)"

    def shortHelpString(self):  # noqa: N802
        return (
            "Every valid cell becomes the mean of the valid cells of an odd square window centred on it; "
            "missing cells stay missing. A cell is missing where GDAL's mask says so: the band's no-data "
            "value (or the source no-data value given here), a mask or alpha band, or NaN. The sums are "
            "exact to the last bit on every CPU and thread count.\n\n"
            "Bands: those chosen, in that order; none chosen: every band. Integer output types take the "
            "mean rounded to the nearest whole number (halves away from zero) and clamped to the type's "
            "range. Output no-data value: a number or nan; empty: the source's when the type holds it, "
            "else NaN in a float type, else -9999.\n\n"
            "Rounding: sequential (the default) adds the window's cells in row order, rounding each sum to "
            "float32: wavgrid's own bits. Once divides the window's exact sum by the count and rounds once "
            "to float32: the most accurate float32 mean, the same in any order of the cells.\n\n"
            "A layer with a colour table or a raster attribute table of classes holds class codes, whose "
            "mean is no class: it is refused unless 'Filter class codes as numbers' is checked (the output "
            "then has no colour table).\n\n"
            "Runs gridtool filter (the wavgrid Debian package); the output's format follows its "
            "extension. Cancelling stops gridtool and leaves no output.")

    def createInstance(self):  # noqa: N802
        return FocalMean()

    def initAlgorithm(self, config=None):  # noqa: N802
        self.addParameter(QgsProcessingParameterRasterLayer(self.INPUT, "Input layer"))
        self.addParameter(QgsProcessingParameterBand(self.BANDS, "Bands (none: every band)", None, self.INPUT,
                                                     optional=True, allowMultiple=True))
        self.addParameter(QgsProcessingParameterNumber(self.WINDOW, "Window size (odd, at least 3)",
                                                       QgsProcessingParameterNumber.Integer, 3, minValue=3))
        self.addParameter(QgsProcessingParameterEnum(self.DATA_TYPE, "Output data type", OUTPUT_TYPES,
                                                     defaultValue=0))
        self.addParameter(QgsProcessingParameterNumber(
            self.NODATA, "Source no-data value (in place of the layer's own)",
            QgsProcessingParameterNumber.Double, optional=True))
        self.addParameter(QgsProcessingParameterString(self.DST_NODATA, "Output no-data value (a number or nan)",
                                                       optional=True))
        self.addParameter(QgsProcessingParameterBoolean(self.AS_NUMBERS, "Filter class codes as numbers",
                                                        defaultValue=False))
        self.addParameter(QgsProcessingParameterEnum(self.ROUNDING, "Rounding", ROUNDINGS, defaultValue=0))
        self.addParameter(QgsProcessingParameterRasterDestination(self.OUTPUT, "Focal mean"))

    def checkParameterValues(self, parameters, context):  # noqa: N802
        window = self.parameterAsInt(parameters, self.WINDOW, context)
        if window % 2 == 0:
            return False, f"The window size must be odd: {window}"
        dst_nodata = self.parameterAsString(parameters, self.DST_NODATA, context).strip()
        if dst_nodata and not _is_nodata_text(dst_nodata):
            return False, f"The output no-data value must be a number or nan: {dst_nodata}"
        return super().checkParameterValues(parameters, context)

    def processAlgorithm(self, parameters, context, feedback):  # noqa: N802
        layer = self.parameterAsRasterLayer(parameters, self.INPUT, context)
        if layer is None:
            raise QgsProcessingException(self.invalidRasterError(parameters, self.INPUT))
        if layer.providerType() != "gdal":
            raise QgsProcessingException(f"{layer.name()} is not a raster GDAL reads (its provider is "
                                         f"{layer.providerType()})")
        output = self.parameterAsOutputLayer(parameters, self.OUTPUT, context)
        arguments = ["filter", layer.source(), output,
                     "--window", str(self.parameterAsInt(parameters, self.WINDOW, context)),
                     "--ot", OUTPUT_TYPES[self.parameterAsEnum(parameters, self.DATA_TYPE, context)]]
        for band in self.parameterAsInts(parameters, self.BANDS, context):
            arguments += ["--band", str(band)]
        if parameters.get(self.NODATA) is not None:
            arguments += ["--nodata", repr(self.parameterAsDouble(parameters, self.NODATA, context))]
        dst_nodata = self.parameterAsString(parameters, self.DST_NODATA, context).strip()
        if dst_nodata:
            arguments += ["--dst-nodata", dst_nodata]
        if self.parameterAsBoolean(parameters, self.AS_NUMBERS, context):
            arguments.append("--as-numbers")
        arguments += ["--rounding", ROUNDINGS[self.parameterAsEnum(parameters, self.ROUNDING, context)]]
        # The output and the statistics GDAL may keep beside it.
        written = [output, output + ".aux.xml"]
        before = [_file_identity(path) for path in written]
        try:
            gridtool.run(arguments, feedback)
        except gridtool.Cancelled:
            # gridtool removes an unfinished output itself. One it had moved
            # into place before the stop reached it (it may then still end
            # with the signal's status) is a new file at the output's path,
            # removed here.
            for path, old in zip(written, before):
                if _file_identity(path) not in (None, old):
                    os.remove(path)
            raise QgsProcessingException("Cancelled: gridtool was stopped and no output was written")
        return {self.OUTPUT: output}
