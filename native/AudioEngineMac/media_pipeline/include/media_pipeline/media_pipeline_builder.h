// The one place where media pipelines are put together. Every builder is a static function that
// makes the elements, wires them into a chain, gives each its format and returns the pipeline; the
// caller starts it, waits on the condition variable and mutex it handed in, and stops it.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "GlobalObjects.h"
#include "PowerMeter.h"
#include "media_pipeline/media_pipeline.h"
#include "media_pipeline/media_types.h"

namespace norva_meetings {

class MediaPipelineBuilder {
 public:
  MediaPipelineBuilder() = delete;

  // Recording pipelines: source -> discontinuity filter -> resampler -> chunked WAV files in
  // outputDir (a byte-widened path), each chunkSeconds long, in the format outType describes.
  // Throws std::runtime_error for an empty outputDir or a chunk length that is not above zero, and
  // passes on whatever an element throws while it is made or configured.

  // What the computer plays, into "-system.wav" chunks. In a build without the process-tap source
  // the pipeline holds the chunk sink alone, unconfigured: starting it fails.
  static std::shared_ptr<MediaPipeline> buildSystemAudioRecording(std::wstring& outputDir,
                                                                  MediaTypeDescription& outType, double chunkSeconds,
                                                                  std::shared_ptr<std::condition_variable>& condition,
                                                                  std::shared_ptr<std::mutex>& mutex,
                                                                  GlobalObjects& globalObjects,
                                                                  PowerMeter::Observer powerObserver);

  // A microphone (deviceId, or the default input when it is empty or not found), into "-mic.wav"
  // chunks. deviceCallback hears the chosen device once, during the build.
  static std::shared_ptr<MediaPipeline> buildMicrophoneRecording(
      std::wstring& outputDir, MediaTypeDescription& outType, double chunkSeconds, const std::string& deviceId,
      std::shared_ptr<std::condition_variable>& condition, std::shared_ptr<std::mutex>& mutex,
      GlobalObjects& globalObjects, PowerMeter::Observer powerObserver,
      std::function<void(const std::string&, const std::string&, bool)> deviceCallback);
};

}  // namespace norva_meetings
