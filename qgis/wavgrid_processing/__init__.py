"""QGIS loads the plugin through classFactory."""


def classFactory(iface):  # noqa: N802 (the name QGIS calls)
    from .plugin import WavgridPlugin

    return WavgridPlugin()
