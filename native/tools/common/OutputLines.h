// Lines on standard output and on standard error (the system log here), each written whole in one
// write call, so that lines of several threads never interleave and none waits in a buffer.
#pragma once

#include <string_view>

namespace norva_tools {

void printLine(std::string_view line);
// An error-level line of the system log.
void logError(std::string_view line);

}  // namespace norva_tools
