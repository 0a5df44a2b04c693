// Removing unfinished outputs when gridtool is stopped by a signal. Files
// are written under hidden names beside their outputs (partial_name in
// raster_output.h) and only moved into place when complete; a run stopped
// by SIGINT, SIGTERM or SIGHUP removes every file it had started that way,
// side files included, says so on standard error and exits with status
// 128 + the signal's number.
#pragma once

#include <string>

// Notes the hidden name `aside` (dir/.BASE.TAG-PID.EXT) as being written:
// every file of that directory named .BASE.TAG-PID or starting with
// .BASE.TAG-PID. belongs to it (GDAL may add side files such as .aux.xml);
// a folder of that name goes with the files in it.
void unfinished_register(const std::string& aside);

// The file at `aside` has been moved into place or removed: nothing is left
// to clean up under its name.
void unfinished_forget(const std::string& aside);

// Removes every file belonging to a registered name; returns how many.
int unfinished_remove_all();

// Blocks SIGINT, SIGTERM and SIGHUP in the calling thread, so in every
// thread started after it, and starts a thread that waits for them and then
// cleans up and ends the process. Call once, in the main thread, before any
// other thread starts. A signal ignored when gridtool started (nohup, a
// background job of a shell) stays ignored.
void start_signal_cleanup();
