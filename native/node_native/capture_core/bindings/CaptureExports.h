// The native functions behind the capture addon's exports. Each checks and converts its arguments,
// then calls the module; errors are left pending as JavaScript exceptions and the result is null.
#pragma once

#include <napi.h>

namespace norva_capture {

Napi::Value InitializeCaptureCore(const Napi::CallbackInfo& info);
Napi::Value CreateSystemAudioCapture(const Napi::CallbackInfo& info);
Napi::Value CreateMicrophoneCapture(const Napi::CallbackInfo& info);
Napi::Value StopOperation(const Napi::CallbackInfo& info);
Napi::Value CancelOperation(const Napi::CallbackInfo& info);
Napi::Value UninitializeCaptureCore(const Napi::CallbackInfo& info);
Napi::Value HasMicPermission(const Napi::CallbackInfo& info);
Napi::Value RequestMicPermission(const Napi::CallbackInfo& info);
Napi::Value CheckSystemAudioPermission(const Napi::CallbackInfo& info);

}  // namespace norva_capture
