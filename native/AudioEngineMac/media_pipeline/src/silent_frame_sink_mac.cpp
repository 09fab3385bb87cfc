/*
 * Counts total and silent 10-ms frames of incoming PCM into a shared result. push cuts each packet
 * into whole frames of frameSize samples. It reads samples as 32-bit floats when sampleFormat is
 * 0, and as 16-bit integers otherwise. A frame is silent when no sample's magnitude is above the
 * threshold.
 */
#include "media_pipeline/silent_frame_sink_mac.h"

#include <easylogging++.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace norva_meetings {

namespace {

constexpr int kFrameMs = 10;

// The packet lends its bytes without any promise of alignment.
bool silentFloatFrame(const uint8_t* bytes, int32_t samples, float threshold) {
  for (int32_t i = 0; i < samples; ++i) {
    float sample;
    // memcpy reads a sample at any address, which a cast pointer to float would not.
    std::memcpy(&sample, bytes + static_cast<size_t>(i) * sizeof(float), sizeof(float));
    if (std::fabs(sample) > threshold) return false;
  }
  return true;
}

bool silentInt16Frame(const uint8_t* bytes, int32_t samples, int32_t threshold) {
  for (int32_t i = 0; i < samples; ++i) {
    int16_t sample;
    std::memcpy(&sample, bytes + static_cast<size_t>(i) * sizeof(int16_t), sizeof(int16_t));
    // The magnitude is taken in 32 bits, so -32768 becomes 32768 instead of overflowing int16_t.
    if (std::abs(static_cast<int32_t>(sample)) > threshold) return false;
  }
  return true;
}

}  // namespace

SilentFrameSinkMac::SilentFrameSinkMac(const AudioDescription& description, std::shared_ptr<FrameAnalysisResult> result,
                                       float threshold)
    : SilentFrameSinkBase(description, kFrameMs, threshold, std::move(result)) {}

void SilentFrameSinkMac::push(int, const std::shared_ptr<MediaPacketSample>& packet) {
  if (!packet || packet->data == nullptr || packet->size == 0) {
    LOG(ERROR) << "SilentFrameSinkMac: Invalid packet";
    return;
  }
  if (frameSize <= 0) {
    // exchange makes the warning appear once per sink, however many packets arrive.
    if (!emptyFramesLogged.exchange(true))
      LOG(WARNING) << "SilentFrameSinkMac: a " << frameMs << " ms frame holds no sample at "
                   << audioDescription.sampleRate << " Hz; nothing is counted";
    return;
  }
  const bool isFloat = audioDescription.sampleFormat == 0;
  // For example, 480 float samples make 1920 bytes, and 480 int16 samples make 960.
  const uint64_t frameBytes = static_cast<uint64_t>(frameSize) * (isFloat ? sizeof(float) : sizeof(int16_t));
  // The integer path truncates the threshold, so 100.7 becomes 100.
  const int32_t intThreshold = static_cast<int32_t>(threshold);
  uint64_t offset = 0;
  // A trailing partial frame is not counted, and it is not carried over to the next packet.
  while (packet->size - offset >= frameBytes) {
    const uint8_t* frame = packet->data + offset;
    ++result->totalFrames;
    const bool silent =
        isFloat ? silentFloatFrame(frame, frameSize, threshold) : silentInt16Frame(frame, frameSize, intThreshold);
    if (silent) ++result->silentFrames;
    offset += frameBytes;
  }
  if (offset < packet->size)
    LOG(INFO) << "SilentFrameSinkMac: Remaining unprocessed bytes in packet: " << packet->size - offset;
}

}  // namespace norva_meetings
