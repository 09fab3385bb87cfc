// Where a capture may put its JPEG: it replaces only a regular file, or takes a name that does not
// exist yet. Anything else there (a FIFO, a device node, a folder, a symbolic link, dangling or not)
// is left as it is.
#pragma once

#include <string>

namespace norva_screenshot {

// Throws std::runtime_error "Capture: outputFile is not a regular file: " + the path when the path
// names something other than a regular file. A path that cannot be looked at passes: writing to it
// then fails with its own error.
void CheckOutputFile(const std::string& outputFile);

}  // namespace norva_screenshot
