// How a capture operation reaches the JavaScript functions its creator gave: one ordered queue per
// operation (CallbackPoster) carries every call, whichever function it names, so JavaScript sees
// the calls in the order they were posted, across callbacks. CaptureCallbacks is what the operation
// and each observer it hands to the sources hold of that queue.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <variant>
#include <vector>

namespace norva_capture {

// The functions of the option object, in their fixed order.
enum class CaptureCallback : int {
  onChunkReady,
  onPower,
  onDeviceChange,
  onError,
  onComplete,
  onKeepalive,
  onPtsStats,
};
inline constexpr std::size_t kCaptureCallbackCount = 7;

// "onChunkReady", "onPower", ...: the option's property name.
const char* captureCallbackName(CaptureCallback callback);

// A JavaScript string, number or boolean.
using CallbackArgument = std::variant<std::string, double, bool>;

// One queue towards the host that created the operation. The host delivers the calls in the order
// of post, on its own thread, to the function given under the callback's name, with `undefined` as
// `this`. Implementations are thread-safe; destroying one releases the queue (calls already queued
// are still delivered).
class CallbackPoster {
 public:
  virtual ~CallbackPoster() = default;
  // Whether the host gave a function under this name.
  virtual bool has(CaptureCallback callback) const = 0;
  // Queues one call without blocking; false when the host no longer takes calls (it is dropped).
  virtual bool post(CaptureCallback callback, std::vector<CallbackArgument> arguments) = 0;
};

// The operation's end of the queue, shared by the operation and the observers it hands to the
// sources, so that the queue lives as long as the last of them (a source thread may still post
// after the operation is gone). Once onComplete is posted only onError still gets through (the
// report of an exception that ended the worker): levels or device changes from a source thread
// that outlived its pipeline never follow the completion.
class CaptureCallbacks {
 public:
  // poster may be null: nothing is posted.
  explicit CaptureCallbacks(std::shared_ptr<CallbackPoster> poster = nullptr);
  CaptureCallbacks(const CaptureCallbacks&) = delete;
  CaptureCallbacks& operator=(const CaptureCallbacks&) = delete;

  bool has(CaptureCallback callback) const;
  // Posts when the function was given and the queue takes it; a failed post is dropped.
  void post(CaptureCallback callback, std::vector<CallbackArgument> arguments);
  // The same, but nothing once onComplete was posted: news about a recording that has ended.
  void postBeforeCompletion(CaptureCallback callback, std::vector<CallbackArgument> arguments);
  // Posts onComplete(operationId) the first time only.
  void complete(const std::string& operationId);
  // Lets the queue go (the operation's destruction, after its worker has ended).
  void release();

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<CallbackPoster> poster_;
  bool completed_ = false;
};

}  // namespace norva_capture
