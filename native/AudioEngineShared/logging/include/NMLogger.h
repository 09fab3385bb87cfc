// The shared log file of the macOS components: one "norva_audio.log" in the "logs" folder of the data
// path, written through easylogging++'s "default" logger, rotated once when logging is set up.
//
// Wide paths here are byte-widened narrow strings (see string_utils.h). Never stream a wide string into
// the logger: narrow it with wstringToString first.
#pragma once

#include <filesystem>
#include <string>

namespace norva_meetings {

class NMLogger {
 public:
  NMLogger() = delete;

  // Home folder + "/Library/Application Support/Norva-development/", widened byte by byte. The home
  // folder is $HOME, else the password entry's; throws std::runtime_error when neither exists.
  static std::wstring defaultLogDir();
  // filesPath / "logs" (or the default folder's "logs" when filesPath is empty), created with parents.
  static std::filesystem::path getLoggingDirectory(const std::wstring& filesPath);
  // Rotates, then configures every logger to write "%datetime %level [tag] %msg" to the shared file.
  static void setupLogging(const std::wstring& filesPath, bool logToStdout, const std::string& tag);
  // The same line format on standard output only: for a process whose log folder cannot be made,
  // so that its remaining lines still carry its tag.
  static void setupConsoleLogging(const std::string& tag);
  // Moves a main log above 4 MiB aside to "norva_audio-1.log", unless that backup is under 60 s old.
  static void rotateLogs(const std::filesystem::path& logDir);

  // The one place paths pass through on their way into logs; kept as a hook, changes nothing.
  static std::string obfuscatePath(const std::string& path);
  static std::wstring obfuscatePath(const std::wstring& path);

  // The main log relative to the data path.
  static std::string getMainLogFilePath();
};

}  // namespace norva_meetings
