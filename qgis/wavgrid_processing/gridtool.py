"""Finding gridtool and running it under Processing's feedback: its progress
lines move the progress bar, its messages go to the log, and a cancel stops
it the way Ctrl-C would (gridtool then removes what it had written aside, so
no output is left)."""

import os
import queue
import shutil
import signal
import subprocess
import threading

from processing.core.ProcessingConfig import ProcessingConfig
from qgis.core import QgsProcessingException

SETTING = "WAVGRID_GRIDTOOL"

# gridtool --progress-lines writes "progress P" (P a whole percent) on stderr.
PROGRESS_PREFIX = "progress "


def command():
    """The gridtool to run: the provider's setting, else gridtool on PATH."""
    configured = (ProcessingConfig.getSetting(SETTING) or "").strip()
    if configured:
        if not os.access(configured, os.X_OK):
            raise QgsProcessingException(
                f"gridtool is set to {configured} (Processing > Options > Providers > wavgrid), which is not "
                "an executable file")
        return configured
    found = shutil.which("gridtool")
    if found is None:
        raise QgsProcessingException(
            "gridtool was not found on PATH: install the wavgrid Debian package, or set the gridtool "
            "command in Processing > Options > Providers > wavgrid")
    return found


class Cancelled(Exception):
    """The run was cancelled. gridtool removed what it had written aside; an
    output it had already moved into place may be there."""

    def __init__(self):
        super().__init__("cancelled")


def _pump(stream, name, lines):
    for line in stream:
        lines.put((name, line.rstrip("\n")))
    lines.put((name, None))


def run(arguments, feedback):
    """Runs gridtool with ARGUMENTS (after --progress-lines) and returns its
    standard error's messages when it succeeds. Raises Cancelled when the
    user cancelled it, QgsProcessingException when it failed."""
    argv = [command(), "--progress-lines", *arguments]
    feedback.pushCommandInfo(subprocess.list2cmdline(argv))
    messages = []
    stopped = False
    with subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          text=True, errors="replace") as process:
        lines = queue.Queue()
        pumps = [threading.Thread(target=_pump, args=(process.stdout, "out", lines), daemon=True),
                 threading.Thread(target=_pump, args=(process.stderr, "err", lines), daemon=True)]
        for p in pumps:
            p.start()
        open_streams = 2
        # The queue is polled, not waited on, so that a cancel is seen within
        # a tenth of a second even while gridtool says nothing.
        while open_streams > 0:
            if feedback.isCanceled() and not stopped:
                process.send_signal(signal.SIGTERM)
                stopped = True
            try:
                name, line = lines.get(timeout=0.1)
            except queue.Empty:
                continue
            if line is None:
                open_streams -= 1
            elif name == "err" and line.startswith(PROGRESS_PREFIX) and line[len(PROGRESS_PREFIX):].isdigit():
                feedback.setProgress(int(line[len(PROGRESS_PREFIX):]))
            elif name == "out":
                feedback.pushInfo(line)
            else:
                messages.append(line)
                feedback.pushWarning(line)
        for p in pumps:
            p.join()
    status = process.returncode
    if stopped:
        raise Cancelled()
    if status != 0:
        raise QgsProcessingException("\n".join(messages) or f"gridtool ended with status {status}")
    return messages
