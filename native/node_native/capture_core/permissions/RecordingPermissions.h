// Whether the application may record: the microphone's authorization and the system-audio probe,
// as the texts the JavaScript functions give.
#pragma once

#include <functional>
#include <string>

#include "GlobalObjects.h"

namespace norva_capture {

// "not-determined", "restricted", "denied", "granted", or "unknown" for any other status.
const char* MicPermissionText(long status);
// The microphone's status of the moment, as such a text.
const char* CurrentMicPermission();
// Asks the system for microphone access, every time; answer("granted" or "denied") is called once,
// on a thread of the system's.
void RequestMicAccess(std::function<void(const char* answer)> answer);

// "granted" or "denied" as the system-audio probe finds; "unknown" (and one Error line) when it
// fails. The caller keeps globalObjects (and its reporter) alive until it returns.
std::string RunSystemAudioPermissionProbe(norva_meetings::GlobalObjects& globalObjects);

}  // namespace norva_capture
