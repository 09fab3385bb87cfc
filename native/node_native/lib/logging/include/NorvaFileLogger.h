#pragma once
// File logging of the Linux addons: chooses the log folder, rotates the previous log at start-up
// and points every easylogging++ logger at the addon's own log file.

#include <cstdint>
#include <memory>
#include <string>

#include "NorvaReporterSentry.h"

namespace norva_meetings {

class NorvaFileLogger {
 public:
  static std::string defaultLogDir();
  // Always ends in "/"; the folder is created when missing (errors are ignored).
  static std::string getLoggingDirectory(const std::string& filesPath);
  // Moves <logName>.log to <logName>-1.log when it is larger than maxSize.
  static void rotateLogs(const std::string& logDir, const std::string& logName, uintmax_t maxSize);

  // Throws std::filesystem::filesystem_error when the log folder cannot be made.
  void setupLogging(const std::string& filesPath, const std::string& logName, uintmax_t maxSize, bool logToStdout);
  std::string getMainLogFilePath() const;

 private:
  std::string logName_;
  std::string mainLogFilePath_;
};

// Sets up the log file and returns a new reporter (never empty on return).
std::shared_ptr<NorvaReporterSentry> logging_init(const std::string& dsn, const std::string& userEmail,
                                                  const std::string& filesPath, const std::string& logName,
                                                  uintmax_t maxSize, const std::string& moduleDir, bool logToStdout,
                                                  const std::string& appVersion, bool disableSentry);

}  // namespace norva_meetings
