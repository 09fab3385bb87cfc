/*
 * Mixes several 16-bit signed PCM buffers sample by sample, each scaled by its own gain, into one
 * output buffer.
 */
#include "media_pipeline/pcm_mixer.h"

#include <cstring>
#include <stdexcept>
#include <string>

namespace norva_meetings {

PcmMixer::PcmMixer(uint16_t channels, uint8_t bitsPerSample, bool isSigned, std::vector<float> gains)
    : gains(std::move(gains)) {
  if (channels != 1 && channels != 2) {
    throw std::runtime_error("PcmMixer: unsupported number of channels: " + std::to_string(channels));
  }
  if (bitsPerSample != 16) {
    throw std::runtime_error("PcmMixer: unsupported sample size: " + std::to_string(bitsPerSample));
  }
  if (!isSigned) throw std::runtime_error("PcmMixer: unsupported sample type: unsigned");
}

void PcmMixer::mixSamples(std::vector<char*> inputs, unsigned int byteCount, char* output) {
  // Inputs without a gain, and gains without an input, are ignored.
  const size_t count = inputs.size() < gains.size() ? inputs.size() : gains.size();
  // Channels are interleaved samples, so mono and stereo mix the same way; an odd trailing byte is
  // skipped.
  const unsigned int samples = byteCount / 2;
  for (unsigned int i = 0; i < samples; ++i) {
    int32_t sum = 0;
    for (size_t k = 0; k < count; ++k) {
      int16_t sample;
      std::memcpy(&sample, inputs[k] + 2 * static_cast<size_t>(i), 2);
      sum += static_cast<int32_t>(static_cast<float>(sample) * gains[k]);
    }
    // Example: two inputs of 30000 at gain 1.0 sum to 60000, which is clamped to 32767.
    const int16_t mixed = static_cast<int16_t>(sum > 32767 ? 32767 : (sum < -32768 ? -32768 : sum));
    std::memcpy(output + 2 * static_cast<size_t>(i), &mixed, 2);
  }
}

}  // namespace norva_meetings
