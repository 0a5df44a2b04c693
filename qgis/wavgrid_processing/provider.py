"""The "wavgrid" Processing provider: the exact focal mean, and the setting
that says where gridtool is when it is not on PATH."""

from processing.core.ProcessingConfig import ProcessingConfig, Setting
from qgis.core import QgsProcessingProvider

from . import gridtool
from .focal_mean import FocalMean


class WavgridProvider(QgsProcessingProvider):
    def id(self):
        return "wavgrid"

    def name(self):
        return "wavgrid"

    def longName(self):  # noqa: N802
        return "wavgrid (exact moving-window mean)"

    def load(self):
        ProcessingConfig.settingIcons[self.name()] = self.icon()
        ProcessingConfig.addSetting(
            Setting(self.name(), gridtool.SETTING, "gridtool command (empty: gridtool on PATH)", "",
                    valuetype=Setting.FILE))
        ProcessingConfig.readSettings()
        self.refreshAlgorithms()
        return True

    def unload(self):
        ProcessingConfig.removeSetting(gridtool.SETTING)

    def loadAlgorithms(self):  # noqa: N802
        self.addAlgorithm(FocalMean())
