// Holds the elements of one chain, starts and stops them in a fixed order and turns their finish
// reports into one status that the owner waits for on a shared condition variable.
#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

#include "media_pipeline/media_filter.h"

namespace norva_meetings {

class MediaPipeline {
 public:
  MediaPipeline(std::shared_ptr<std::condition_variable>& conditionVariable, std::shared_ptr<std::mutex>& mutex);
  // Detaches the callbacks (they point here) if stop never ran, e.g. after a failed start.
  virtual ~MediaPipeline();
  MediaPipeline(const MediaPipeline&) = delete;
  MediaPipeline& operator=(const MediaPipeline&) = delete;

  // Add sources first and the final sink last.
  void addFilter(std::shared_ptr<IMediaFilter> filter);

  // Last added first, so sinks run before the sources that feed them.
  virtual void start();
  // Once; in the order of adding, each element's callback detached right after its stop. Every
  // element is stopped and detached even when one throws; the first exception is rethrown.
  virtual void stop();
  // First non-zero status reported, 0 when none.
  virtual MediaFilterError getPipelineFinishStatus();
  virtual bool hasFinished();

  void onError(const MediaFilterError& status);

 private:
  std::vector<std::shared_ptr<IMediaFilter>> filters;
  std::shared_ptr<std::condition_variable> conditionVariable;
  std::shared_ptr<std::mutex> mutex;
  std::atomic<MediaFilterError> pipelineFinishStatus{MediaFilterError::Success};
  std::atomic<bool> finished{false};
  bool stopped = false;
};

}  // namespace norva_meetings
