// The voice-activity sink of the file pipelines: hands every packet with data to the frame cutter.
#pragma once

#include "media_pipeline/vad_segment_sink_base.h"

namespace norva_meetings {

class VadSegmentSink : public VadSegmentSinkBase {
 public:
  using VadSegmentSinkBase::VadSegmentSinkBase;
  void push(int streamId, const std::shared_ptr<MediaPacketSample>& packet) override;
};

}  // namespace norva_meetings
