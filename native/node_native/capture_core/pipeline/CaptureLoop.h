// What the system-audio and the microphone recordings do alike on their worker thread: build a
// pipeline, start it, wait on it in ticks of at most 100 ms while listing the output folder after
// every tick, stop it, report what ended it, rebuild after a device change, and post onComplete
// exactly once at the end. The two kinds fill in how a pipeline is built and what they report
// around it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "../core/CaptureCallbacks.h"
#include "ChunkPoller.h"
#include "PowerMeter.h"
#include "media_pipeline/media_pipeline.h"
#include "steady_time_source.h"

namespace norva_capture {

// "pipeline failed mid-capture: <name> (code=<status>)" and whether it ends the recording for good.
const char* pipelineFailureName(norva_meetings::MediaFilterError status);
bool isFatalPipelineFailure(norva_meetings::MediaFilterError status);

// Logs "<prefix><message>" at Error and posts onError(id, message, fatal).
void emitCaptureError(const char* logPrefix, CaptureCallbacks& callbacks, const std::string& operationId,
                      const std::string& message, bool fatal);

// An exception escaped a recording loop: reports it at `boundary` with the stack where it was
// thrown, then posts it as a fatal onError. Call it inside the handler that caught it.
void reportWorkerException(const char* boundary, const char* logPrefix, CaptureCallbacks& callbacks,
                           const std::string& operationId, const char* typeName, const std::string& message);

class CaptureLoop {
 public:
  struct Settings {
    std::string operationId;
    std::string outputDirectory;  // UTF-8
    int32_t chunkLengthMs;
    norva_meetings::app_defs::RecordingSource source;
    const char* logPrefix;    // "[capture] "
    const char* builderName;  // in the texts of a failed build
    // onKeepalive after every 50 ticks of a pipeline.
    bool keepAlive = false;
    // An unexpected exception is reported as a fatal onError before onComplete; otherwise it leaves
    // run() (after onComplete) for the worker to report.
    bool reportExceptionsHere = false;
  };

  CaptureLoop(Settings settings, std::shared_ptr<CaptureCallbacks> callbacks, const std::atomic<bool>& stopRequested,
              norva_meetings::SteadyTimeSource& clock);
  virtual ~CaptureLoop() = default;
  CaptureLoop(const CaptureLoop&) = delete;
  CaptureLoop& operator=(const CaptureLoop&) = delete;

  // The whole recording, until a stop request, a failure, or a build that fails.
  void run();

 protected:
  // Builds one pipeline over condition and mutex; may throw.
  virtual std::shared_ptr<norva_meetings::MediaPipeline> build(std::shared_ptr<std::condition_variable>& condition,
                                                               std::shared_ptr<std::mutex>& mutex) = 0;
  // Once start has returned.
  virtual void afterStart() {}
  // Once the pipeline is no longer to be reported on: before stop, after a failed start, at an end
  // by exception.
  virtual void detachObservers() {}
  // The pipeline finished while the loop was polling, so its notification found nobody waiting.
  virtual void finishFoundByReread(norva_meetings::MediaPipeline& pipeline, int32_t pollTicks) {}
  // The scan's figures, after every poll that listed the folder.
  virtual void polled(const ChunkPoller::Stats& stats) {}

  bool stopRequested() const { return stopRequested_.load(std::memory_order_acquire); }
  void emitError(const std::string& message, bool fatal);
  // Posts onPower(id, level) for every level, when onPower was given; else empty.
  norva_meetings::PowerMeter::Observer levelForwarder() const;

  const Settings settings;
  const std::shared_ptr<CaptureCallbacks> callbacks;
  // What every pipeline of the run is built with: the folder as a byte-widened string, WAV of
  // 16000 Hz, one channel, 16-bit signed integer, and the chunk length in seconds.
  std::wstring outputFolder;
  norva_meetings::MediaTypeDescription outputType;
  double chunkSeconds;

 private:
  // True for a normal end (stop request, status 0 or a reported failure), false for a build or
  // start that failed while no stop was requested.
  bool runPipelines();
  // A build or start that failed: reported, unless a stop was requested meanwhile (the stop may be
  // what ended it, and nothing but onComplete follows a stop).
  void buildFailed(const std::string& message);
  std::shared_ptr<norva_meetings::MediaPipeline> buildAndStart(std::shared_ptr<std::condition_variable>& condition,
                                                               std::shared_ptr<std::mutex>& mutex);
  void waitWhileRunning(norva_meetings::MediaPipeline& pipeline, std::condition_variable& condition, std::mutex& mutex);
  // Stops the pipeline (a failure is reported, not fatal) and lists the folder once more.
  void stopAndPoll(norva_meetings::MediaPipeline& pipeline);
  // The end after an unexpected exception: whatever the pipeline still holds is finalized and
  // reported before onComplete.
  void finishAfterException() noexcept;
  // Sleeps in slices, leaving early on a stop request.
  void settle(int32_t delayMs);

  const std::atomic<bool>& stopRequested_;
  norva_meetings::SteadyTimeSource& clock;
  ChunkPoller poller;
  std::shared_ptr<norva_meetings::MediaPipeline> pipeline;
};

}  // namespace norva_capture
