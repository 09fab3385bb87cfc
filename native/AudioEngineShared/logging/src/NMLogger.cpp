#include "NMLogger.h"

#include <pwd.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "easylogging++.h"
#include "log_file_name.h"
#include "log_reconfigure.h"
#include "string_utils.h"

namespace fs = std::filesystem;

namespace norva_meetings {

namespace {

constexpr const char* kMainLogName = "norva_audio.log";
constexpr const char* kFirstBackupName = "norva_audio-1.log";
constexpr const char* kSecondBackupName = "norva_audio-2.log";
constexpr std::uintmax_t kRotateAboveBytes = 4194304;
constexpr auto kRecentRotation = std::chrono::nanoseconds(59999999999LL);
constexpr int kRenameAttempts = 3;
constexpr auto kRetryDelay = std::chrono::milliseconds(300);

// One set-up at a time in this module (the main thread's initializer and a worker's): two would
// rotate the same file and swap the library's configuration under each other.
std::mutex& setUpMutex() {
  static auto* mutex = new std::mutex;  // outlives threads still setting up at exit
  return *mutex;
}

std::string homeFolder() {
  if (const char* home = std::getenv("HOME")) return home;
  const passwd* entry = getpwuid(getuid());
  if (entry == nullptr || entry->pw_dir == nullptr) {
    throw std::runtime_error("Cannot find the home folder: HOME is unset and the user has no password entry");
  }
  return entry->pw_dir;
}

// A byte-widened wide path as a filesystem path, byte for byte.
fs::path toPath(const std::wstring& widePath) { return pathFromUtf8(wstringToString(widePath)); }

// True when the backup was written less than 60 s ago (or in the future): another process has just rotated.
bool rotatedRecently(const fs::path& firstBackup) {
  std::error_code ec;
  if (!fs::exists(firstBackup, ec) || ec) return false;
  const auto written = fs::last_write_time(firstBackup, ec);
  if (ec) return false;
  return fs::file_time_type::clock::now() - written <= kRecentRotation;
}

el::Configurations lineFormat(const std::string& tag) {
  el::Configurations conf;
  conf.setToDefault();
  conf.set(el::Level::Global, el::ConfigurationType::Format, "%datetime %level [" + tag + "] %msg");
  return conf;
}

}  // namespace

std::wstring NMLogger::defaultLogDir() {
  return stringToWstring(homeFolder() + "/Library/Application Support/Norva-development/");
}

fs::path NMLogger::getLoggingDirectory(const std::wstring& filesPath) {
  const fs::path base = filesPath.empty() ? toPath(defaultLogDir()) : toPath(filesPath);
  fs::path dir = base / "logs";
  fs::create_directories(dir);
  return dir;
}

void NMLogger::rotateLogs(const fs::path& logDir) {
  const fs::path mainLog = logDir / kMainLogName;
  const fs::path firstBackup = logDir / kFirstBackupName;
  const fs::path secondBackup = logDir / kSecondBackupName;

  if (rotatedRecently(firstBackup)) return;
  if (!fs::exists(mainLog)) return;
  if (fs::file_size(mainLog) <= kRotateAboveBytes) return;

  for (int attempt = 1; attempt <= kRenameAttempts; ++attempt) {
    try {
      // rename replaces an old backup in one step, so there is never a moment without one.
      fs::rename(mainLog, firstBackup);
      // A rename keeps the old write time; the recent-rotation guard needs the moment of rotation.
      std::error_code ignored;
      fs::last_write_time(firstBackup, fs::file_time_type::clock::now(), ignored);
      return;
    } catch (const fs::filesystem_error& e) {
      if (attempt < kRenameAttempts) {
        std::this_thread::sleep_for(kRetryDelay);
        continue;
      }
      LOG(ERROR) << "Failed to rotate log file to " << stringFromPath(firstBackup) << ": " << e.what();
    }
  }
  try {
    fs::rename(mainLog, secondBackup);
    LOG(WARNING) << "Log file renamed to " << stringFromPath(secondBackup) << " as a backup.";
  } catch (const fs::filesystem_error& e) {
    LOG(ERROR) << "Failed to rename log file to " << stringFromPath(secondBackup) << ": " << e.what();
  }
}

void NMLogger::setupLogging(const std::wstring& filesPath, bool logToStdout, const std::string& tag) {
  std::lock_guard<std::mutex> setUp(setUpMutex());
  const fs::path logFile = getLoggingDirectory(filesPath) / kMainLogName;
  rotateLogs(logFile.parent_path());

  el::Configurations conf = lineFormat(tag);
  conf.set(el::Level::Global, el::ConfigurationType::Filename, fileNameForLogLibrary(stringFromPath(logFile)));
  conf.set(el::Level::Global, el::ConfigurationType::ToFile, "true");
  conf.set(el::Level::Global, el::ConfigurationType::ToStandardOutput, logToStdout ? "true" : "false");
  conf.set(el::Level::Global, el::ConfigurationType::MaxLogFileSize, "6291456");
  conf.set(el::Level::Global, el::ConfigurationType::LogFlushThreshold, "3");
  conf.set(el::Level::Debug, el::ConfigurationType::ToFile, "false");
  conf.set(el::Level::Trace, el::ConfigurationType::ToFile, "false");

  // Other threads (audio, device notifications) go on logging: they wait only while the configuration
  // is swapped in.
  reconfigureAllLoggersExclusively(conf);
  el::Loggers::getLogger("default", true);
  LOG(INFO) << "Logging initialized to directory: " << stringFromPath(logFile);
}

void NMLogger::setupConsoleLogging(const std::string& tag) {
  el::Configurations conf = lineFormat(tag);
  conf.set(el::Level::Global, el::ConfigurationType::ToFile, "false");
  conf.set(el::Level::Global, el::ConfigurationType::ToStandardOutput, "true");
  el::Loggers::reconfigureAllLoggers(conf);
  el::Loggers::getLogger("default", true);
}

std::string NMLogger::obfuscatePath(const std::string& path) { return path; }

std::wstring NMLogger::obfuscatePath(const std::wstring& path) { return path; }

std::string NMLogger::getMainLogFilePath() { return "logs/norva_audio.log"; }

}  // namespace norva_meetings
