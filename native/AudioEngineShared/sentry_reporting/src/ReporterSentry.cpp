/*
 * Reports native errors through the sentry-native SDK and tracks whether the SDK is running with
 * an atomic set-up flag. setup turns a byte-widened data path into a folder and asks a
 * SentryInstanceManagerBase for this process's database folder. It then hands both to
 * setupFromSentryPath, which configures and starts the SDK; errorSetup starts it with only the
 * built-in DSN. Captures reach the SDK only while isSetup_ is true, and all but
 * captureExceptionWithContext log first. setDisabled and the destructor close the SDK at most once
 * through exchange(false) and give back the instance folder's lock.
 */
#include "ReporterSentry.h"

#include <cstdlib>
#include <typeinfo>

#include "NMLogger.h"
#include "easylogging++.h"
#include "sentry.h"
#include "string_utils.h"

#ifndef NORVA_BUILTIN_SENTRY_DSN
#define NORVA_BUILTIN_SENTRY_DSN ""
#endif

namespace fs = std::filesystem;

namespace norva_meetings {

const std::string SENTRY_DSN = NORVA_BUILTIN_SENTRY_DSN;

namespace {

constexpr const char* kInitFailed = "sentry_init failed; native error reporting is disabled for this process";

// An empty value counts as unset, so NORVA_SENTRY_DSN="" falls back to SENTRY_DSN instead of
// giving the SDK an empty DSN.
bool envSet(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && value[0] != '\0';
}

void setString(sentry_value_t object, const char* key, const std::string& value) {
  sentry_value_set_by_key(object, key, sentry_value_new_string(value.c_str()));
}

}  // namespace

const char* reporterLevelName(ReporterLevel level) {
  // Switching on the unsigned value sends negative levels to the default too: -1 becomes
  // 4294967295 and yields "error".
  switch (static_cast<uint32_t>(level)) {
    case 0:
      return "debug";
    case 1:
      return "info";
    case 2:
      return "warning";
    case 3:
      return "error";
    case 4:
      return "fatal";
    default:
      return "error";
  }
}

void setSentryHandlerPath(sentry_options_s* options, const fs::path& path) {
  sentry_options_set_handler_path(options, path.c_str());
}

void setSentryDatabasePath(sentry_options_s* options, const fs::path& path) {
  sentry_options_set_database_path(options, path.c_str());
}

void addSentryAttachment(sentry_options_s* options, const fs::path& path) {
  sentry_options_add_attachment(options, path.c_str());
}

// exchange(false) makes sentry_close run once even if setDisabled already closed it; the lock is
// removed before the manager is destroyed.
ReporterSentry::~ReporterSentry() {
  if (isSetup_.exchange(false)) sentry_close();
  if (instanceManager_) {
    instanceManager_->removeLock();
    instanceManager_.reset();
  }
}

void ReporterSentry::setup(std::wstring& filesPath, const std::wstring& userEmail, const std::string& moduleDir,
                           const std::string& release) {
  // A disabled reporter never creates folders or claims an instance.
  if (isDisabled_) return;
  // Byte-exact: filesPath holds the bytes of a UTF-8 path, one per wide character.
  fs::path dataPath = pathFromUtf8(wstringToString(filesPath));
  // An empty path is refused with the same error type that create_directories throws, so callers
  // handle one kind of exception.
  if (dataPath.empty()) {
    throw fs::filesystem_error("cannot create the data folder", dataPath,
                               std::make_error_code(std::errc::no_such_file_or_directory));
  }
  fs::create_directories(dataPath);
  instanceManager_ = SentryInstanceManagerBase::create();
  // The manager gets the wide string, not dataPath; it converts it the same way and appends its
  // own base folder name.
  instanceManager_->acquireInstance(filesPath);
  fs::path databasePath = instanceManager_->getActiveInstancePath();
  // No folder of our own (the manager logged why): the reporter stays off and only logs.
  if (databasePath.empty()) return;
  setupFromSentryPath(dataPath, databasePath, userEmail, moduleDir, release);
}

void ReporterSentry::setupFromSentryPath(fs::path& filesPath, fs::path& databasePath, const std::wstring& userEmail,
                                         const std::string& moduleDir, const std::string& release) {
  if (isDisabled_) return;
  // Set up again: give back our share of the SDK first, so one destruction still closes it.
  if (isSetup_.exchange(false)) sentry_close();
  sentry_options_t* options = sentry_options_new();
  // The crash handler binary is expected in moduleDir; NORVA_SENTRY_NO_CRASH_BACKEND below drops
  // the crash backend entirely.
  setSentryHandlerPath(options, pathFromUtf8(moduleDir) / "crashpad_handler");
  setSentryDatabasePath(options, databasePath);
  if (envSet("NORVA_SENTRY_NO_CRASH_BACKEND")) sentry_options_set_backend(options, nullptr);
  // The environment DSN wins over the built-in one; the std::string keeps the text alive for
  // c_str.
  const std::string dsn = envSet("NORVA_SENTRY_DSN") ? std::getenv("NORVA_SENTRY_DSN") : SENTRY_DSN;
  sentry_options_set_dsn(options, dsn.c_str());
  sentry_options_set_debug(options, envSet("NORVA_SENTRY_DEBUG") ? 1 : 0);
  if (!release.empty()) {
    sentry_options_set_release(options, release.c_str());
    LOG(INFO) << "Sentry release (appVersion) set: " << release;
  }
  // The main log file, relative to the data folder, is attached to every event sent after this
  // setup.
  const fs::path attachment = filesPath / NMLogger::getMainLogFilePath();
  addSentryAttachment(options, attachment);

  // sentry_init returns nonzero on failure; isSetup_ stays false, so captures only log.
  if (sentry_init(options) != 0) {
    LOG(ERROR) << kInitFailed;
    isSetup_ = false;
    return;
  }
  isSetup_ = true;

  // The email doubles as the user id, and "{{auto}}" asks for the IP address to be filled in on
  // the receiving side.
  if (!userEmail.empty()) {
    const std::string email = wstringToString(userEmail);
    sentry_value_t user = sentry_value_new_object();
    setString(user, "email", email);
    setString(user, "id", email);
    setString(user, "ip_address", "{{auto}}");
    sentry_set_user(user);
    LOG(INFO) << "User email set for Sentry: " << email;
  }
  LOG(INFO) << "Sentry initialized with database at: " << NMLogger::obfuscatePath(stringFromPath(databasePath));
  LOG(INFO) << "Log file attached: " << NMLogger::obfuscatePath(stringFromPath(attachment));
}

// Fallback start with only the built-in DSN: no database folder, crash handler, attachment,
// release, user or environment DSN override.
void ReporterSentry::errorSetup() {
  if (isDisabled_) return;
  if (isSetup_.exchange(false)) sentry_close();
  sentry_options_t* options = sentry_options_new();
  sentry_options_set_dsn(options, SENTRY_DSN.c_str());
  sentry_options_set_debug(options, envSet("NORVA_SENTRY_DEBUG") ? 1 : 0);
  if (sentry_init(options) != 0) {
    LOG(ERROR) << kInitFailed;
    isSetup_ = false;
    return;
  }
  isSetup_ = true;
}

void ReporterSentry::captureException(const std::exception& e) {
  LOG(ERROR) << "Captured exception: " << e.what();
  if (!isSetup()) return;
  sentry_value_t event = sentry_value_new_event();
  sentry_value_t exception = sentry_value_new_exception(typeid(e).name(), e.what());
  // A null frame list with count 0 makes the SDK capture the current stack, which is the capture
  // site rather than the throw site.
  sentry_value_set_stacktrace(exception, nullptr, 0);
  sentry_event_add_exception(event, exception);
  sentry_capture_event(event);
}

void ReporterSentry::captureException(const std::string& message) {
  LOG(ERROR) << "Captured error message: " << message;
  if (!isSetup()) return;
  sentry_value_t event = sentry_value_new_event();
  setString(event, "message", message);
  sentry_capture_event(event);
}

void ReporterSentry::captureBoundaryException(const std::string& type, const std::string& boundary,
                                              const std::string& what, const std::string& detail, void* const* frames,
                                              std::size_t frameCount, const std::string& stackOrigin) {
  // Logged whether or not the SDK is set up, so the log file always records boundary errors.
  if (detail.empty()) {
    LOG(ERROR) << "[" << boundary << "] " << type << ": " << what;
  } else {
    LOG(ERROR) << "[" << boundary << "] " << type << ": " << what << "\n" << detail;
  }
  if (!isSetup()) return;
  sentry_value_t event = sentry_value_new_event();
  // The boundary is the exception's value; the what() text goes into extra instead.
  sentry_value_t exception = sentry_value_new_exception(type.c_str(), boundary.c_str());
  // Without frames the exception carries no stack trace at all.
  if (frames != nullptr && frameCount != 0) {
    sentry_value_set_stacktrace(exception, const_cast<void**>(frames), frameCount);
  }
  sentry_event_add_exception(event, exception);

  sentry_value_t tags = sentry_value_new_object();
  setString(tags, "stack_origin", stackOrigin);
  sentry_value_set_by_key(event, "tags", tags);

  sentry_value_t extra = sentry_value_new_object();
  setString(extra, "what", what);
  if (!detail.empty()) setString(extra, "detail", detail);
  sentry_value_set_by_key(event, "extra", extra);

  // Grouped by type and boundary only, so the same failure with different what() texts lands in
  // one issue.
  sentry_value_t fingerprint = sentry_value_new_list();
  sentry_value_append(fingerprint, sentry_value_new_string(type.c_str()));
  sentry_value_append(fingerprint, sentry_value_new_string(boundary.c_str()));
  sentry_value_set_by_key(event, "fingerprint", fingerprint);

  sentry_capture_event(event);
}

void ReporterSentry::captureExceptionWithContext(const std::string& message,
                                                 const std::map<std::string, std::string>& extra, ReporterLevel level,
                                                 const std::vector<std::string>& fingerprint) {
  // Unlike the other captures, this one does not log, so nothing is recorded while the SDK is off.
  if (!isSetup()) return;
  sentry_value_t event = sentry_value_new_event();
  setString(event, "message", message);
  setString(event, "level", reporterLevelName(level));
  sentry_value_t extraObject = sentry_value_new_object();
  for (const auto& [key, value] : extra) setString(extraObject, key.c_str(), value);
  sentry_value_set_by_key(event, "extra", extraObject);
  // An empty fingerprint leaves grouping to the SDK's default.
  if (!fingerprint.empty()) {
    sentry_value_t list = sentry_value_new_list();
    for (const auto& part : fingerprint) sentry_value_append(list, sentry_value_new_string(part.c_str()));
    sentry_value_set_by_key(event, "fingerprint", list);
  }
  sentry_capture_event(event);
}

// Blocks for up to timeoutMs while queued events are sent; does nothing when not set up.
void ReporterSentry::flushEvents(uint64_t timeoutMs) {
  if (isSetup()) sentry_flush(timeoutMs);
}

void ReporterSentry::setDisabled() {
  // Set before closing, so later setup and errorSetup calls return early and the reporter stays
  // off for good.
  isDisabled_ = true;
  if (isSetup_.exchange(false)) sentry_close();
  if (instanceManager_) {
    instanceManager_->removeLock();
    instanceManager_.reset();
  }
}

}  // namespace norva_meetings
