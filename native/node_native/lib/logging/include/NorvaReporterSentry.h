#pragma once
// Error reporter of the Linux addons. Reports are never sent from Linux builds: every operation
// that would set up or send something does nothing, so callers can report unconditionally.

#include <exception>
#include <map>
#include <memory>
#include <string>

// The built-in error-reporting DSN comes from the build (CMake setting NORVA_SENTRY_DSN).
#ifndef NORVA_SENTRY_DSN
#define NORVA_SENTRY_DSN ""
#endif

namespace norva_meetings {

enum class ReporterLevel : int { Debug = 0, Info = 1, Warning = 2, Error = 3, Fatal = 4 };

class NorvaReporterSentry {
 public:
  ~NorvaReporterSentry();

  void setup(const std::string& dsn, const std::string& databasePath, const std::string& mainLogFilePath,
             const std::string& userEmail, const std::string& moduleDir, const std::string& appVersion);
  void captureException(const std::exception& e);
  void captureException(const std::string& message);
  void captureExceptionWithContext(const std::string& message, const std::map<std::string, std::string>& extra,
                                   ReporterLevel level);
  bool isSetup() const;
  void setDisabled();
  void errorSetup(std::string& error);

 private:
  bool setupDone_ = false;
  bool disabled_ = false;
};

// The addon's reporter: empty until its initializer succeeds; the error helpers read it every time.
// Initializers in several environments (the main thread and workers) replace it while other threads read
// it: use the two functions below, never the variable itself.
extern std::shared_ptr<NorvaReporterSentry> g_reporter;
std::shared_ptr<NorvaReporterSentry> moduleReporter();
void setModuleReporter(std::shared_ptr<NorvaReporterSentry> reporter);

}  // namespace norva_meetings
