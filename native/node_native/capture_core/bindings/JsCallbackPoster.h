// The capture operations' callbacks as JavaScript gave them. One thread-safe function per operation
// carries every call, whichever function it names, so that JavaScript receives them in the order
// they were posted (the last chunks before onComplete); each call carries copies of its values.
#pragma once

#include <napi.h>

#include <memory>

#include "../core/CaptureCallbacks.h"
#include "ThreadSafeJsFunction.h"

namespace norva_capture {

class JsCallbackPoster final : public CallbackPoster {
 public:
  // Reads the option object's functions (onPtsStats only when withPtsStats). A property that is
  // not a function is ignored. Null, with a JavaScript exception pending, after a failed lookup or
  // when the queue could not be made; what was taken before is let go then.
  static std::shared_ptr<JsCallbackPoster> fromOptions(Napi::Object options, bool withPtsStats);

  bool has(CaptureCallback callback) const override;
  bool post(CaptureCallback callback, std::vector<CallbackArgument> arguments) override;

 private:
  JsCallbackPoster() = default;

  // Which functions were given; the references themselves live with the queue.
  bool given[kCaptureCallbackCount] = {};
  // Released (calls already queued are still delivered) when the poster goes.
  std::unique_ptr<ThreadSafeJsFunction> queue;
};

}  // namespace norva_capture
