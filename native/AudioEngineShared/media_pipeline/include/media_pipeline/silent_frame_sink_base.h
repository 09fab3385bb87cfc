// The end of the system-audio permission check's capture: cuts the captured samples into frames of
// a few milliseconds and counts how many frames it saw and how many held nothing above a threshold.
// The counts live in a record shared with the caller, who reads them once the pipeline has stopped.
#pragma once

#include <cstdint>
#include <memory>

#include "media_pipeline/media_filter.h"

namespace norva_meetings {

class SilentFrameSinkBase : public IMediaSink {
 public:
  // Takes 32-bit float or 16-bit signed integer samples only. Throws std::runtime_error for an empty
  // record or any other format; prints the frame size to standard output.
  SilentFrameSinkBase(const AudioDescription& description, int frameMs, float threshold,
                      std::shared_ptr<FrameAnalysisResult> result);

  // Zeroes the counts.
  void start() override;
  // Logs the counts.
  void stop() override;

 protected:
  AudioDescription audioDescription;
  // Samples per frame, whatever the channel count; 0 (or less) for a rate too low for one sample.
  int32_t frameSize;
  int32_t frameMs;
  float threshold;
  std::shared_ptr<FrameAnalysisResult> result;
};

}  // namespace norva_meetings
