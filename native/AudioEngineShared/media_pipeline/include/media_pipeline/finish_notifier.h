// The finish callback of an element whose threads report while its owner may replace the
// callback: set and call under one lock, so once replaced (the pipeline detaches it after stop)
// the old callback is no longer running anywhere. A callback that throws is logged: reports come
// from thread bodies, which nothing may leave.
#pragma once

#include <easylogging++.h>

#include <exception>
#include <mutex>

#include "media_pipeline/media_filter.h"

namespace norva_meetings {

class FinishNotifier {
 public:
  void set(FilterFinishStatusCallback callback) {
    std::lock_guard<std::mutex> lock(mutex);
    this->callback = std::move(callback);
  }
  // Calls the callback, when one is set, with (filter, status).
  void notify(IMediaFilter* filter, MediaFilterError status) noexcept {
    std::lock_guard<std::mutex> lock(mutex);
    if (!callback) return;
    try {
      callback(filter, status);
    } catch (const std::exception& e) {
      LOG(ERROR) << "A finish callback threw: " << e.what();
    } catch (...) {
      LOG(ERROR) << "A finish callback threw an unknown exception";
    }
  }

 private:
  std::mutex mutex;
  FilterFinishStatusCallback callback;
};

}  // namespace norva_meetings
