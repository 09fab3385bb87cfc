// The operation createMicrophoneCapture makes: records the configured microphone (or the default
// input) into "-mic.wav" chunks, reports each finished chunk, levels, the capture device once per
// pipeline when it changed, and failures, rebuilds after a device change, and ends with one
// onComplete.
#pragma once

#include <condition_variable>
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

namespace norva_capture {

// MediaPipelineBuilder::buildMicrophoneRecording's shape.
using MicrophonePipelineFactory = std::function<std::shared_ptr<norva_meetings::MediaPipeline>(
    std::wstring& outputDir, norva_meetings::MediaTypeDescription& outType, double chunkSeconds,
    const std::string& deviceId, std::shared_ptr<std::condition_variable>& condition,
    std::shared_ptr<std::mutex>& mutex, norva_meetings::GlobalObjects& globalObjects,
    norva_meetings::PowerMeter::Observer powerObserver,
    std::function<void(const std::string&, const std::string&, bool)> deviceCallback)>;

class RealMicrophoneCaptureOperation : public MicrophoneCaptureOperation {
 public:
  // As for the system-audio operation.
  struct Seams {
    MicrophonePipelineFactory build;
    std::shared_ptr<norva_meetings::SteadyTimeSource> clock;
    std::function<void(const ChunkPoller::Stats&)> scanned;
  };

  RealMicrophoneCaptureOperation(MicrophoneCaptureConfig config, norva_meetings::GlobalObjects* globalObjects,
                                 std::shared_ptr<CallbackPoster> poster, Seams seams = {});
  ~RealMicrophoneCaptureOperation() override;

  void ReportOutsideEnd(const std::string& message) override;

 protected:
  void RunCaptureLoop() override;
  void OnWorkerException(const char* typeName, const std::string& message) override;

 private:
  friend class MicrophoneCaptureLoop;

  norva_meetings::GlobalObjects* globalObjects;
  std::shared_ptr<CaptureCallbacks> callbacks;
  Seams seams;
};

}  // namespace norva_capture
