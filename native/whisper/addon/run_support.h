#pragma once
// What a transcription borrows from the module, captured on the JavaScript thread when it starts.

#include "transcription_run.h"

namespace norva_whisper {

// The module's reporter, log redirect, progress bridge and hang watchdog (JavaScript thread).
RunSupport currentRunSupport();

}  // namespace norva_whisper
