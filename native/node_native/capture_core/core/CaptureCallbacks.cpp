/*
 * Guards one operation's CallbackPoster with a mutex and a completed flag, so posts, the single
 * onComplete and the release of the poster are serialized. complete() sets the flag and posts
 * onComplete under the same lock as every other post. That is why later level or device posts
 * cannot follow it.
 */
#include "CaptureCallbacks.h"

namespace norva_capture {

const char* captureCallbackName(CaptureCallback callback) {
  switch (callback) {
    case CaptureCallback::onChunkReady:
      return "onChunkReady";
    case CaptureCallback::onPower:
      return "onPower";
    case CaptureCallback::onDeviceChange:
      return "onDeviceChange";
    case CaptureCallback::onError:
      return "onError";
    case CaptureCallback::onComplete:
      return "onComplete";
    case CaptureCallback::onKeepalive:
      return "onKeepalive";
    case CaptureCallback::onPtsStats:
      return "onPtsStats";
  }
  // Reached only for a value outside the enumerators, such as one cast from an out-of-range
  // integer.
  return "unknown";
}

CaptureCallbacks::CaptureCallbacks(std::shared_ptr<CallbackPoster> poster) : poster_(std::move(poster)) {}

bool CaptureCallbacks::has(CaptureCallback callback) const {
  std::lock_guard lock(mutex_);
  return poster_ && poster_->has(callback);
}

void CaptureCallbacks::post(CaptureCallback callback, std::vector<CallbackArgument> arguments) {
  // Under the lock, so that a post racing complete() lands before onComplete or not at all.
  std::lock_guard lock(mutex_);
  // After complete(), only onError still passes; the poster itself decides whether a function was
  // given under that name.
  if (!poster_ || (completed_ && callback != CaptureCallback::onError) || !poster_->has(callback)) return;
  poster_->post(callback, std::move(arguments));
}

void CaptureCallbacks::postBeforeCompletion(CaptureCallback callback, std::vector<CallbackArgument> arguments) {
  std::lock_guard lock(mutex_);
  if (!poster_ || completed_ || !poster_->has(callback)) return;
  poster_->post(callback, std::move(arguments));
}

void CaptureCallbacks::complete(const std::string& operationId) {
  std::lock_guard lock(mutex_);
  if (completed_) return;
  completed_ = true;
  if (poster_ && poster_->has(CaptureCallback::onComplete)) poster_->post(CaptureCallback::onComplete, {operationId});
}

void CaptureCallbacks::release() {
  std::shared_ptr<CallbackPoster> poster;
  {
    std::lock_guard lock(mutex_);
    poster = std::move(poster_);
  }
  // Outside the lock: the poster's destruction is the host's business.
}

}  // namespace norva_capture
