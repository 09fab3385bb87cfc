// The option object of createSystemAudioCapture and createMicrophoneCapture, checked and read.
#pragma once

#include <napi.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "JsCallbackPoster.h"

namespace norva_capture {

struct CaptureOptions {
  std::string outputDirectory;
  int32_t chunkLengthMs = 0;
  std::string deviceId;  // empty when absent or not a string
  std::shared_ptr<JsCallbackPoster> callbacks;
};

// The first argument; nullopt with a TypeError or RangeError (or the error of a failed lookup)
// pending, or with nothing pending when the environment is going away. Callbacks are made last,
// once everything else is right.
std::optional<CaptureOptions> ReadCaptureOptions(const Napi::CallbackInfo& info, bool withPtsStats);

}  // namespace norva_capture
