#include "NorvaFileLogger.h"

#include <pwd.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <sstream>
#include <thread>

#include <easylogging++.h>

#include "log_file_name.h"
#include "log_reconfigure.h"

// The logging library's global storage, once per addon: it lives with this translation unit so
// that every addon linking this library gets it exactly once.
INITIALIZE_EASYLOGGINGPP

namespace fs = std::filesystem;

namespace norva_meetings {

namespace {

constexpr int kRotationAttempts = 3;
constexpr auto kRotationPause = std::chrono::milliseconds(300);
constexpr uintmax_t kLibraryMaxSizeMargin = 1048576;

// One set-up at a time in this addon (initializeModule from the main thread and from workers): two
// would rotate the same file and swap the library's configuration under each other.
std::mutex& setUpMutex() {
  static auto* mutex = new std::mutex;  // outlives threads still setting up at exit
  return *mutex;
}

// A path as the log shows it: double-quoted, with backslashes and quotes escaped.
std::string quoted(const fs::path& path) {
  std::ostringstream out;
  out << path;
  return out.str();
}

std::string homeDirectory() {
  // An empty HOME counts as unset: it would otherwise put the folder at the filesystem root.
  if (const char* home = std::getenv("HOME"); home != nullptr && home[0] != '\0') {
    return home;
  }
  if (const passwd* entry = getpwuid(getuid()); entry != nullptr && entry->pw_dir != nullptr) {
    return entry->pw_dir;
  }
  return {};
}

}  // namespace

std::string NorvaFileLogger::defaultLogDir() {
  const std::string home = homeDirectory();
  if (home.empty()) {
    return "/tmp/Norva-development/logs";
  }
  return home + "/Library/Application Support/Norva-development/logs";
}

namespace {

// The log folder for `filesPath`, ending in "/".
std::string loggingDirectoryOf(const std::string& filesPath) {
  const fs::path base = filesPath.empty() ? fs::path(NorvaFileLogger::defaultLogDir()) : fs::path(filesPath);
  std::string result = (base / "logs").string();
  if (result.empty() || result.back() != '/') {
    result += '/';
  }
  return result;
}

}  // namespace

std::string NorvaFileLogger::getLoggingDirectory(const std::string& filesPath) {
  const std::string dir = loggingDirectoryOf(filesPath);
  std::error_code ignored;
  fs::create_directories(dir, ignored);
  return dir;
}

void NorvaFileLogger::rotateLogs(const std::string& logDir, const std::string& logName, uintmax_t maxSize) {
  const fs::path main = fs::path(logDir) / (logName + ".log");
  const fs::path firstBackup = fs::path(logDir) / (logName + "-1.log");
  const fs::path secondBackup = fs::path(logDir) / (logName + "-2.log");

  if (!fs::exists(main) || fs::file_size(main) <= maxSize) {
    return;
  }

  for (int attempt = 1;; ++attempt) {
    try {
      // rename() replaces the old backup atomically, so no moment exists without one.
      fs::rename(main, firstBackup);
      return;
    } catch (const fs::filesystem_error& e) {
      if (attempt < kRotationAttempts) {
        std::this_thread::sleep_for(kRotationPause);
        continue;
      }
      LOG(ERROR) << "Failed to rotate log file to " << quoted(firstBackup) << ": " << e.what();
      break;
    }
  }

  try {
    fs::rename(main, secondBackup);
    LOG(WARNING) << "Log file renamed to " << quoted(secondBackup) << " as a backup.";
  } catch (const fs::filesystem_error& e) {
    LOG(ERROR) << "Failed to rename log file to " << quoted(secondBackup) << ": " << e.what();
  }
}

void NorvaFileLogger::setupLogging(const std::string& filesPath, const std::string& logName, uintmax_t maxSize,
                                   bool logToStdout) {
  std::lock_guard<std::mutex> setUp(setUpMutex());
  const std::string logDir = loggingDirectoryOf(filesPath);
  // A folder that could not be made (a file, a device or an unreachable place in its path) takes no
  // log: the set-up fails with the reason, before anything is reconfigured.
  fs::create_directories(fs::path(logDir).parent_path());
  const fs::path logFile = fs::path(logDir) / (logName + ".log");

  // Rotation logs through whatever configuration is still in force.
  rotateLogs(logDir, logName, maxSize);

  el::Configurations conf;
  conf.setToDefault();
  conf.set(el::Level::Global, el::ConfigurationType::Filename, fileNameForLogLibrary(logFile.string()));
  conf.set(el::Level::Global, el::ConfigurationType::ToFile, "true");
  conf.set(el::Level::Global, el::ConfigurationType::ToStandardOutput, logToStdout ? "true" : "false");
  conf.set(el::Level::Global, el::ConfigurationType::MaxLogFileSize, std::to_string(maxSize + kLibraryMaxSizeMargin));
  conf.set(el::Level::Global, el::ConfigurationType::LogFlushThreshold, "3");
  conf.set(el::Level::Debug, el::ConfigurationType::ToFile, "false");
  conf.set(el::Level::Trace, el::ConfigurationType::ToFile, "false");
  // Transcriptions, the watchdog and the speech library go on logging on their threads: they wait only
  // while the configuration is swapped in.
  reconfigureAllLoggersExclusively(conf);
  el::Loggers::getLogger("default", true);

  logName_ = logName;
  mainLogFilePath_ = logFile.string();

  LOG(INFO) << "Logging initialized to file: " << quoted(logFile);
}

std::string NorvaFileLogger::getMainLogFilePath() const { return mainLogFilePath_; }

std::shared_ptr<NorvaReporterSentry> logging_init(const std::string& dsn, const std::string& userEmail,
                                                  const std::string& filesPath, const std::string& logName,
                                                  uintmax_t maxSize, const std::string& moduleDir, bool logToStdout,
                                                  const std::string& appVersion, bool disableSentry) {
  NorvaFileLogger logger;
  logger.setupLogging(filesPath, logName, maxSize, logToStdout);

  const fs::path databasePath = fs::path(filesPath) / "sentry" / logName;
  auto reporter = std::make_shared<NorvaReporterSentry>();
  if (disableSentry) {
    reporter->setDisabled();
    LOG(INFO) << "Sentry disabled via disableSentry=true for " << logName;
  } else {
    reporter->setup(dsn, databasePath.string(), logger.getMainLogFilePath(), userEmail, moduleDir, appVersion);
  }
  return reporter;
}

}  // namespace norva_meetings
