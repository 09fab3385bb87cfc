// Lines on standard output and on standard error (the system log here), each written whole in one
// write call, so that lines of several threads never interleave and none waits in a buffer.
#pragma once

#include <string_view>

namespace norva_tools {

void printLine(std::string_view line);
// An error-level line of the system log.
void logError(std::string_view line);
// The last line on standard output: nothing printed after it is written.
void printLastLine(std::string_view line);

// For a program whose lines are live status that its caller may stop reading without ending it (the
// recorders): from now on lines are written by writer threads (see LiveLines), so that a reader that
// does not read costs only lines, never the work of the thread that prints them. Call it in main
// before any other thread starts.
void useLiveOutput();
// The end of the output, before the process ends: later lines are dropped, and the live lines queued
// so far are written unless their reader has taken nothing for a while.
void finishOutput();

// Writes the whole text, in one call unless a pipe takes it in parts; a stream that fails (a reader
// that went away) loses the rest.
void writeWhole(int fd, std::string_view text);

}  // namespace norva_tools
