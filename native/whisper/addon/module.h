#pragma once
// Module-wide objects of the addon and the initializeModule export.
//
// The reporter (norva_meetings::moduleReporter()) and the watchdog are replaced by each
// initializeModule, in whichever environment it runs. Work on other threads takes its own reference,
// so a replacement never destroys either under a running load or transcription.

#include <memory>

#include <napi.h>

#include "NorvaReporterSentry.h"
#include "watchdog.h"

namespace norva_whisper {

constexpr unsigned kWatchdogTimeoutMs = 300000;

// Lines logged before the first initializeModule of the process (the speech library's, a load's) go
// nowhere: without it the addon has no log file, and the host's standard output is not the addon's.
// Call when the addon is loaded, before anything logs; later calls do nothing.
void quietLogsUntilSetUp();

// The current watchdog; empty before initializeModule. Safe from any thread.
std::shared_ptr<WhisperWatchdog> moduleWatchdog();

// initializeModule(filesPath, userEmail, moduleDir, logToStdout, appVersion, [disableSentry])
Napi::Value InitializeModule(const Napi::CallbackInfo& info);

}  // namespace norva_whisper
