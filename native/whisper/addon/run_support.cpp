/*
 * Snapshots the module's current reporter, log redirect, progress bridge and watchdog into a
 * RunSupport, so a run keeps them even if initializeModule replaces the module's objects
 * meanwhile.
 */
#include "run_support.h"

#include "log_redirect.h"
#include "module.h"
#include "progress_relay.h"
#include "test_hooks.h"
#include "watchdog.h"

namespace norva_whisper {

RunSupport currentRunSupport() {
  RunSupport support;
  support.reporter = norva_meetings::moduleReporter();
  support.logCallback = cb_log_redirect;
  support.progressBridge = whisper_progress_bridge;
  if (std::shared_ptr<WhisperWatchdog> watchdog = moduleWatchdog()) {
    // With no watchdog, watch stays empty. Each scope made here holds the watchdog, keeping it
    // alive while the watch lasts.
    support.watch = [watchdog](const std::string& operation, const std::string& context) {
      return std::static_pointer_cast<void>(std::make_shared<WatchdogScope>(watchdog, operation, context));
    };
  }
#ifdef NORVA_WHISPER_TEST_HOOKS
  support.beforeRecognition = [] { test_hooks::at(test_hooks::Point::Recognition); };
#endif
  return support;
}

}  // namespace norva_whisper
