// The capture addon's module-wide state and the sequences behind its exports: the initializer and
// uninitializer around the process-wide objects (hooks, logging, reporter, GlobalObjects) and the
// one CaptureCore, and the creation, stop and cancel of capture operations. No Node-API here: the
// exports check and convert their arguments, then call these.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "CaptureCallbacks.h"
#include "CaptureConfig.h"
#include "GlobalObjects.h"
#include "ModuleArgs.h"

namespace norva_capture {

enum class CaptureKind { SystemAudio, Microphone };

// The module's state is per process, shared by every JavaScript environment (the main thread,
// workers) that loaded the addon; `environment` identifies the calling one.

// Null on success, else the text of the Error to throw ("Failed to create platform init hooks",
// "Failed to create Sentry reporter"). Logging or reporter set-up failures throw. The caller's own
// running operations are cancelled and joined before the earlier objects go; those of other
// environments record on, with the objects they started with.
const char* InitializeCaptureModule(const norva_meetings::ModuleArgs& args, const void* environment);
// Stops the engine and frees the process-wide objects; harmless when nothing is initialized. Every
// operation ends; one that another environment started hears why through a fatal onError first.
// environment may be null (the process is exiting: nobody is told).
void UninitializeCaptureModule(const void* environment);

// The readiness test: a CaptureCore that is initialized, and GlobalObjects.
bool CaptureEngineReady();

// Registers and starts an operation of the kind with these callbacks, for the environment. nullopt
// when the registry refused it (it is released, never started). When its worker cannot be started
// the operation is unregistered and released, and the failure propagates.
std::optional<std::string> StartSystemAudioCapture(SystemAudioCaptureConfig config,
                                                   std::shared_ptr<CallbackPoster> callbacks, const void* environment);
std::optional<std::string> StartMicrophoneCapture(MicrophoneCaptureConfig config,
                                                  std::shared_ptr<CallbackPoster> callbacks, const void* environment);

// Stops (or cancels) the operation, waits for its worker, unregisters and releases it; false for
// an unknown identifier.
bool StopCapture(const std::string& operationId);
bool CancelCapture(const std::string& operationId);

// The GlobalObjects of the current initialization (null when there is none), kept alive with its
// reporter for as long as the caller holds it.
std::shared_ptr<norva_meetings::GlobalObjects> SharedGlobalObjects();

// The environment with this identity is going away: its operations end now, while their thread-safe
// functions can still be released. When no other environment that initialized the module is left
// and no operation runs, the uninitialize sequence runs too.
void CaptureModuleEnvironmentEnding(const void* environment);
// The process is exiting without its environments' clean-up (process.exit): the uninitialize
// sequence runs before the module's static objects go.
void CaptureModuleProcessExiting();

}  // namespace norva_capture
