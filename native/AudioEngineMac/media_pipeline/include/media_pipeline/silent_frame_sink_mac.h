// Counts the silent frames of the captured system audio, 10 ms to a frame.
#pragma once

#include <atomic>

#include "media_pipeline/silent_frame_sink_base.h"

namespace norva_meetings {

class SilentFrameSinkMac : public SilentFrameSinkBase {
 public:
  SilentFrameSinkMac(const AudioDescription& description, std::shared_ptr<FrameAnalysisResult> result, float threshold);

  // Whole frames only: what is left of a packet is dropped, frames never span two packets. A packet
  // without data (the end of stream among them) is logged and changes nothing.
  void push(int streamId, const std::shared_ptr<MediaPacketSample>& packet) override;

 private:
  // A rate too low for one sample per frame counts nothing; said once.
  std::atomic<bool> emptyFramesLogged{false};
};

}  // namespace norva_meetings
