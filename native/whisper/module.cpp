#include "module.h"

#include <mutex>

#include <easylogging++.h>

#include "NorvaErrorHelpers.h"
#include "NorvaFileLogger.h"
#include "NorvaModuleArgs.h"

namespace {

const std::string SENTRY_DSN = NORVA_SENTRY_DSN;
constexpr uintmax_t kLogMaxSize = 1048576;

std::mutex g_moduleLock;
// Never destroyed: at exit, static destruction could otherwise join the monitor thread or let it log
// after the logging library's storage is gone.
std::shared_ptr<WhisperWatchdog>& g_watchdog = *new std::shared_ptr<WhisperWatchdog>();

void setModuleObjects(std::shared_ptr<norva_meetings::NorvaReporterSentry> reporter,
                      std::shared_ptr<WhisperWatchdog> watchdog) {
  std::shared_ptr<WhisperWatchdog> previous;
  {
    std::lock_guard<std::mutex> lk(g_moduleLock);
    // The error helpers read g_reporter on this (the JavaScript) thread; other threads go
    // through ModuleReporter(), which takes the same lock.
    norva_meetings::g_reporter = std::move(reporter);
    previous = std::exchange(g_watchdog, std::move(watchdog));
  }
  // Released outside the lock: if nothing else holds it, its destructor joins its monitor thread.
  previous.reset();
}

}  // namespace

std::shared_ptr<WhisperWatchdog> ModuleWatchdog() {
  std::lock_guard<std::mutex> lk(g_moduleLock);
  return g_watchdog;
}

std::shared_ptr<norva_meetings::NorvaReporterSentry> ModuleReporter() {
  std::lock_guard<std::mutex> lk(g_moduleLock);
  return norva_meetings::g_reporter;
}

Napi::Value InitializeModule(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  try {
    const auto args = norva_meetings::ReadModuleArgs(info);
    if (!args) {
      return env.Null();
    }
    LOG(INFO) << "InitializeModule called with:";
    LOG(INFO) << "  filesPath: " << args->filesPath;
    LOG(INFO) << "  userEmail: " << args->userEmail;
    LOG(INFO) << "  moduleDir: " << args->moduleDir;
    LOG(INFO) << "  disableSentry: " << (args->disableSentry ? "true" : "false");

    auto reporter =
        norva_meetings::logging_init(SENTRY_DSN, args->userEmail, args->filesPath, "norva_whisper", kLogMaxSize,
                                     args->moduleDir, args->logToStdout, args->appVersion, args->disableSentry);
    if (!reporter) {
      Napi::TypeError::New(env, "Failed to initialize logging in whisper").ThrowAsJavaScriptException();
      return env.Null();
    }
    auto watchdog = std::make_shared<WhisperWatchdog>(reporter, kWatchdogTimeoutMs);
    setModuleObjects(std::move(reporter), std::move(watchdog));
    LOG(INFO) << "Whisper watchdog initialized with 300s timeout";
    return Napi::Boolean::New(env, true);
  } catch (const std::exception& e) {
    norva_meetings::LogToConsoleError(env, e.what());
  } catch (...) {
    norva_meetings::LogToConsoleError(env, "Unknown error in InitializeModule");
  }
  return env.Null();
}
