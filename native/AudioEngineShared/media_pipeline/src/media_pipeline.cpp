/*
 * Owns a list of filters and collects their finish reports. Each filter's callback routes to
 * onError, which keeps the first non-success status, sets finished and wakes waiters on the shared
 * condition variable. stop must run before the pipeline is destroyed while filters can still call
 * back.
 */
#include "media_pipeline/media_pipeline.h"

#include <easylogging++.h>

#include <exception>

namespace norva_meetings {

MediaPipeline::MediaPipeline(std::shared_ptr<std::condition_variable>& conditionVariable,
                             std::shared_ptr<std::mutex>& mutex)
    : conditionVariable(conditionVariable), mutex(mutex) {}

MediaPipeline::~MediaPipeline() {
  // A pipeline that was never stopped still detaches its callbacks, so no filter calls into a
  // destroyed pipeline.
  if (stopped) return;
  for (auto& filter : filters) {
    try {
      filter->setFilterFinishStatusCallback({});
    } catch (...) {
      // A destructor must not throw.
    }
  }
}

void MediaPipeline::addFilter(std::shared_ptr<IMediaFilter> filter) {
  filters.push_back(filter);
  // A plain pointer: stop() detaches every callback before the owner lets the pipeline go.
  filter->setFilterFinishStatusCallback([this](IMediaFilter*, const MediaFilterError& status) { onError(status); });
}

void MediaPipeline::start() {
  // The last added filter starts first.
  for (auto it = filters.rbegin(); it != filters.rend(); ++it) {
    (*it)->start();
  }
}

void MediaPipeline::stop() {
  if (stopped) return;
  stopped = true;
  std::exception_ptr firstError;
  // Every filter is stopped and detached even after an error; only the first error is rethrown at
  // the end.
  for (auto& filter : filters) {
    try {
      filter->stop();
    } catch (...) {
      if (!firstError) firstError = std::current_exception();
    }
    try {
      filter->setFilterFinishStatusCallback({});
    } catch (...) {
      if (!firstError) firstError = std::current_exception();
    }
  }
  if (firstError) std::rethrow_exception(firstError);
}

MediaFilterError MediaPipeline::getPipelineFinishStatus() { return pipelineFinishStatus.load(); }

bool MediaPipeline::hasFinished() { return finished.load(std::memory_order_acquire); }

void MediaPipeline::onError(const MediaFilterError& status) {
  if (status == MediaFilterError::Success) {
    LOG(INFO) << "Received notification from a filter about successful completion";
  } else {
    LOG(ERROR) << "Media pipeline received an error from an underlying filter: " << static_cast<int32_t>(status);
  }
  // Status and flag change under the waiter's mutex, so a thread that checks hasFinished and then
  // waits on the condition variable cannot miss this notify.
  std::lock_guard<std::mutex> lock(*mutex);
  // A later report never overwrites a failure; a success is replaced by the first error.
  if (pipelineFinishStatus.load() == MediaFilterError::Success) pipelineFinishStatus.store(status);
  finished.store(true, std::memory_order_release);
  conditionVariable->notify_all();
}

}  // namespace norva_meetings
