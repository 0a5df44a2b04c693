#!/usr/bin/env python3
"""OpenCV's moving-window mean of a grid file, for comparison with wavgrid.

    opencv_box_mean.py IN.grd OUT.grd WINDOW

Empty cells (not greater than the header's no-data value) are left out of
each window as wavgrid leaves them out: the sums of the values and of a
mask of valid cells are both taken with cv2.boxFilter (running sums in
single precision, so the last bits differ from the in-order sums), and
their quotient is the mean. Empty cells are written as the no-data value.
The header is copied; its statistics block is left as it was (this script
is for timing, not for use).
"""
import sys

import cv2
import numpy as np


def main() -> int:
    if len(sys.argv) != 4:
        print(__doc__.strip().splitlines()[2].strip(), file=sys.stderr)
        return 2
    src, dst, window = sys.argv[1], sys.argv[2], int(sys.argv[3])
    header = np.fromfile(src, dtype="<f4", count=12)
    cols, rows, nodata = int(header[0]), int(header[1]), header[5]
    cells = np.fromfile(src, dtype="<f4", offset=48, count=rows * cols).reshape(rows, cols)
    valid = cells > nodata
    values = np.where(valid, cells, np.float32(0))
    size = (window, window)
    sums = cv2.boxFilter(values, cv2.CV_32F, size, normalize=False, borderType=cv2.BORDER_CONSTANT)
    counts = cv2.boxFilter(valid.astype(np.float32), cv2.CV_32F, size, normalize=False,
                           borderType=cv2.BORDER_CONSTANT)
    with np.errstate(divide="ignore", invalid="ignore"):
        mean = np.where(valid, sums / counts, nodata).astype("<f4")
    with open(dst, "wb") as out:
        header.astype("<f4").tofile(out)
        mean.tofile(out)
    return 0


if __name__ == "__main__":
    sys.exit(main())
