// The error reporter of the macOS components: error events through the error-reporting SDK, each
// process on its own database folder. Captures never throw; a reporter that is not set up (or is
// disabled) only logs.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "SentryInstanceManagerBase.h"

struct sentry_options_s;

namespace norva_meetings {

// The DSN built in with -DNORVA_SENTRY_DSN=...; empty by default. The stand-in SDK never sends
// anything, so events stay in the local database folder either way.
extern const std::string SENTRY_DSN;

enum ReporterLevel : int32_t {
  ReporterLevelDebug = 0,
  ReporterLevelInfo = 1,
  ReporterLevelWarning = 2,
  ReporterLevelError = 3,
  ReporterLevelFatal = 4,
};

// "debug", "info", "warning", "error", "fatal"; "error" for anything else.
const char* reporterLevelName(ReporterLevel level);

void setSentryHandlerPath(sentry_options_s* options, const std::filesystem::path& path);
void setSentryDatabasePath(sentry_options_s* options, const std::filesystem::path& path);
void addSentryAttachment(sentry_options_s* options, const std::filesystem::path& path);

class ReporterSentry {
 public:
  ReporterSentry() = default;
  virtual ~ReporterSentry();
  ReporterSentry(const ReporterSentry&) = delete;
  ReporterSentry& operator=(const ReporterSentry&) = delete;

  // Wide paths are byte-widened narrow strings. Throws std::filesystem::filesystem_error when the
  // data folder or the instance folder cannot be made. Where no instance folder may be used (the
  // report folder is a symbolic link), the reporter stays not set up.
  virtual void setup(std::wstring& filesPath, const std::wstring& userEmail, const std::string& moduleDir,
                     const std::string& release);
  void setupFromSentryPath(std::filesystem::path& filesPath, std::filesystem::path& databasePath,
                           const std::wstring& userEmail, const std::string& moduleDir, const std::string& release);
  void errorSetup();

  void captureException(const std::exception& e);
  void captureException(const std::string& message);
  void captureBoundaryException(const std::string& type, const std::string& boundary, const std::string& what,
                                const std::string& detail, void* const* frames, std::size_t frameCount,
                                const std::string& stackOrigin);
  void captureExceptionWithContext(const std::string& message, const std::map<std::string, std::string>& extra,
                                   ReporterLevel level, const std::vector<std::string>& fingerprint);

  bool isSetup() const { return isSetup_.load(std::memory_order_acquire); }
  void flushEvents(uint64_t timeoutMs);
  void setDisabled();

 private:
  std::atomic<bool> isSetup_{false};
  std::atomic<bool> isDisabled_{false};
  std::unique_ptr<SentryInstanceManagerBase> instanceManager_;
};

}  // namespace norva_meetings
