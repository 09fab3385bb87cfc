// The operation createSystemAudioCapture makes: records what the computer plays into
// "-system.wav" chunks, reports each finished chunk, levels, new default output devices, failures
// (a watchdog that gave up on the tap among them) and a keep-alive every 50 ticks, rebuilds after a
// device change, and ends with one onComplete. A stop cuts the tap's set-up retries short.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "../core/CaptureCallbacks.h"
#include "../core/CaptureOperation.h"
#include "ChunkPoller.h"
#include "GlobalObjects.h"
#include "PowerMeter.h"
#include "media_pipeline/media_pipeline.h"
#include "steady_time_source.h"
#include "system_audio_source_hooks.h"

namespace norva_capture {

// MediaPipelineBuilder::buildSystemAudioRecording's shape.
using SystemAudioPipelineFactory = std::function<std::shared_ptr<norva_meetings::MediaPipeline>(
    std::wstring& outputDir, norva_meetings::MediaTypeDescription& outType, double chunkSeconds,
    std::shared_ptr<std::condition_variable>& condition, std::shared_ptr<std::mutex>& mutex,
    norva_meetings::GlobalObjects& globalObjects, norva_meetings::PowerMeter::Observer powerObserver,
    norva_meetings::SystemAudioSourceHooks hooks)>;

class RealSystemAudioCaptureOperation : public SystemAudioCaptureOperation {
 public:
  // Where the recording loop gets its pipelines and its times from; empty members are the
  // pipeline builder and the steady clock. scanned hears the figures of every folder scan.
  struct Seams {
    SystemAudioPipelineFactory build;
    std::shared_ptr<norva_meetings::SteadyTimeSource> clock;
    std::function<void(const ChunkPoller::Stats&)> scanned;
  };

  // globalObjects is not owned; without it the operation records nothing and only waits for its stop.
  RealSystemAudioCaptureOperation(SystemAudioCaptureConfig config, norva_meetings::GlobalObjects* globalObjects,
                                  std::shared_ptr<CallbackPoster> poster, Seams seams = {});
  // The worker is joined before the callbacks are let go.
  ~RealSystemAudioCaptureOperation() override;

  void ReportOutsideEnd(const std::string& message) override;

 protected:
  void RunCaptureLoop() override;
  void OnWorkerException(const char* typeName, const std::string& message) override;

 private:
  friend class SystemAudioCaptureLoop;

  norva_meetings::GlobalObjects* globalObjects;
  std::atomic<uint64_t> lastPollEntries{0};
  std::atomic<int64_t> lastPollMs{0};
  std::shared_ptr<CaptureCallbacks> callbacks;
  Seams seams;
};

}  // namespace norva_capture
