/*
 * Passes each packet's bytes to processAudioData, and logs and drops any packet that is null, has
 * no data or is empty.
 */
#include "media_pipeline/vad_segment_sink.h"

#include <easylogging++.h>

namespace norva_meetings {

void VadSegmentSink::push(int, const std::shared_ptr<MediaPacketSample>& packet) {
  if (!packet || packet->data == nullptr || packet->size == 0) {
    LOG(WARNING) << "VadSegmentSink: packet passed is invalid or empty";
    return;
  }
  processAudioData(packet->data, packet->size);
}

}  // namespace norva_meetings
