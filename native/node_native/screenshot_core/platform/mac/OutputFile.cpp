#include "OutputFile.h"

#include <filesystem>
#include <stdexcept>
#include <system_error>

#include "string_utils.h"

namespace norva_screenshot {

void CheckOutputFile(const std::string& outputFile) {
  std::error_code error;
  // The name itself, not what a link there points to: a link is refused, never replaced.
  const std::filesystem::file_status status =
      std::filesystem::symlink_status(norva_meetings::pathFromUtf8(outputFile), error);
  if (error) return;
  const std::filesystem::file_type type = status.type();
  if (type == std::filesystem::file_type::not_found || type == std::filesystem::file_type::regular) return;
  throw std::runtime_error("Capture: outputFile is not a regular file: " + outputFile);
}

}  // namespace norva_screenshot
