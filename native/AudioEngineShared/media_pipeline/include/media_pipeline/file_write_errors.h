// The two ways a write in the sink chain fails; the live sources turn them into DiskFull (512)
// and FileWriteIO (513).
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

namespace norva_meetings {

class FileWriteDiskFullError : public std::runtime_error {
 public:
  FileWriteDiskFullError(const std::string& path, const std::string& context)
      : std::runtime_error("FileWriteDiskFullError: " + context + " - No space left on device"),
        path(path),
        context(context) {}

  std::string path;
  std::string context;
};

class FileWriteIOError : public std::runtime_error {
 public:
  FileWriteIOError(const std::string& path, int errorNumber, const std::string& errorText, const std::string& context)
      : std::runtime_error("FileWriteIOError: " + context + ", errno: " + std::to_string(errorNumber) + " (" +
                           errorText + ")"),
        path(path),
        errorNumber(errorNumber),
        errorText(errorText),
        context(context) {}

  std::string path;
  int32_t errorNumber;
  std::string errorText;
  std::string context;
};

}  // namespace norva_meetings
