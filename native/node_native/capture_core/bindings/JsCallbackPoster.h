// The capture operations' callbacks as JavaScript gave them: one thread-safe function per function
// of the option object, each call carrying copies of its values to the JavaScript thread.
#pragma once

#include <napi.h>

#include <array>
#include <memory>

#include "../core/CaptureCallbacks.h"
#include "ThreadSafeJsFunction.h"

namespace norva_capture {

class JsCallbackPoster final : public CallbackPoster {
 public:
  // Reads the option object's functions (onPtsStats only when withPtsStats). A property that is
  // not a function is ignored. Null, with a JavaScript exception pending, after a failed lookup or
  // a function that could not be made; the functions made before it are released then.
  static std::shared_ptr<JsCallbackPoster> fromOptions(Napi::Object options, bool withPtsStats);

  // Releases every function, in the callbacks' order.
  ~JsCallbackPoster() override;

  bool has(CaptureCallback callback) const override;
  bool post(CaptureCallback callback, std::vector<CallbackArgument> arguments) override;

 private:
  JsCallbackPoster() = default;

  std::array<std::unique_ptr<ThreadSafeJsFunction>, kCaptureCallbackCount> functions;
};

}  // namespace norva_capture
