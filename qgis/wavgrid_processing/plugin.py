"""The plugin: registers the wavgrid Processing provider while it is loaded.
It has no window of its own; the algorithm appears in the Processing toolbox,
in the graphical modeler and in qgis_process."""

from qgis.core import QgsApplication

from .provider import WavgridProvider


class WavgridPlugin:
    def __init__(self):
        self.provider = None

    # Processing calls this before the interface exists (qgis_process too).
    def initProcessing(self):  # noqa: N802
        self.provider = WavgridProvider()
        QgsApplication.processingRegistry().addProvider(self.provider)

    def initGui(self):  # noqa: N802
        self.initProcessing()

    def unload(self):
        if self.provider is not None:
            QgsApplication.processingRegistry().removeProvider(self.provider)
            self.provider = None
