#include "module.h"

#include <mutex>

#include <easylogging++.h>

#include "NorvaExportGuard.h"
#include "NorvaModuleLogging.h"
#include "cpu_backend.h"
#include "log_redirect.h"
#include "whisper.h"

namespace norva_whisper {

namespace {

using norva_meetings::ExportFailure;

std::mutex g_moduleLock;
// Held for a whole initializeModule (never while JavaScript runs).
std::mutex g_setUpLock;
// Never destroyed: at exit, static destruction could otherwise join the monitor thread or let it log
// after the logging library's storage is gone.
std::shared_ptr<WhisperWatchdog>& g_watchdog = *new std::shared_ptr<WhisperWatchdog>();

void setModuleObjects(std::shared_ptr<norva_meetings::NorvaReporterSentry> reporter,
                      std::shared_ptr<WhisperWatchdog> watchdog) {
  norva_meetings::setModuleReporter(std::move(reporter));
  std::shared_ptr<WhisperWatchdog> previous;
  {
    std::lock_guard<std::mutex> lk(g_moduleLock);
    previous = std::exchange(g_watchdog, std::move(watchdog));
  }
  // Released outside the lock: if nothing else holds it, its destructor joins its monitor thread.
  previous.reset();
}

}  // namespace

void quietLogsUntilSetUp() {
  static std::once_flag once;
  std::call_once(once, [] {
    el::Configurations quiet;
    quiet.setToDefault();
    quiet.set(el::Level::Global, el::ConfigurationType::ToStandardOutput, "false");
    quiet.set(el::Level::Global, el::ConfigurationType::ToFile, "false");
    el::Loggers::setDefaultConfigurations(quiet, true);
  });
}

std::shared_ptr<WhisperWatchdog> moduleWatchdog() {
  std::lock_guard<std::mutex> lk(g_moduleLock);
  return g_watchdog;
}

Napi::Value InitializeModule(const Napi::CallbackInfo& info) {
  // A log that cannot be set up under filesPath is thrown, as the other addons' initializers do.
  static const ExportFailure kFailure{ExportFailure::Kind::Throw, "initializeModule", "unknown native exception"};
  Napi::Env env = info.Env();
  return norva_meetings::guardExport(env, kFailure, env.Null(), [&]() -> Napi::Value {
    const auto args = norva_meetings::ReadModuleArgs(info);
    if (!args) {
      return env.Null();
    }
    bool initialized = false;
    {
      // The main thread and workers may initialize at once: one set-up of logging, reporter and
      // watchdog at a time, so that the last one's objects are the ones left in place.
      std::lock_guard<std::mutex> setUp(g_setUpLock);
      if (auto reporter = norva_meetings::initModuleLogging(*args, "norva_whisper")) {
        // Logged once the log is set up: before, they would go to wherever the previous set-up sent lines.
        LOG(INFO) << "InitializeModule called with:";
        LOG(INFO) << "  filesPath: " << args->filesPath;
        LOG(INFO) << "  userEmail: " << args->userEmail;
        LOG(INFO) << "  moduleDir: " << args->moduleDir;
        LOG(INFO) << "  disableSentry: " << (args->disableSentry ? "true" : "false");
        auto watchdog = std::make_shared<WhisperWatchdog>(reporter, kWatchdogTimeoutMs);
        setModuleObjects(std::move(reporter), std::move(watchdog));
        LOG(INFO) << "Whisper watchdog initialized with 300s timeout";
        // The library's lines about the variant it loads go to this module's log.
        whisper_log_set(cb_log_redirect, nullptr);
        loadCpuBackend();
        initialized = true;
      }
    }
    if (!initialized) {
      Napi::TypeError::New(env, "Failed to initialize logging in whisper").ThrowAsJavaScriptException();
      return env.Null();
    }
    return Napi::Boolean::New(env, true);
  });
}

}  // namespace norva_whisper
