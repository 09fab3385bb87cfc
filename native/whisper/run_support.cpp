// What a transcription borrows from the module: reporter, log redirect, progress bridge and watchdog.
#include "log_redirect.h"
#include "module.h"
#include "progress_relay.h"
#include "transcription_run.h"
#include "watchdog.h"

RunSupport RunSupport::current() {
  RunSupport support;
  support.reporter = ModuleReporter();
  support.log_callback = cb_log_redirect;
  support.progress_bridge = whisper_progress_bridge;
  if (std::shared_ptr<WhisperWatchdog> watchdog = ModuleWatchdog()) {
    support.watch = [watchdog](const std::string& operation, const std::string& context) {
      return std::static_pointer_cast<void>(std::make_shared<WatchdogScope>(watchdog, operation, context));
    };
  }
  return support;
}
