// Sample arithmetic of the mixer: several streams of 16-bit signed PCM added sample by sample,
// each with its own gain, the sum saturated. Interleaved samples are mixed alike whatever the
// channel count. No locks: the owner serialises calls.
#pragma once

#include <cstdint>
#include <vector>

namespace norva_meetings {

class PcmMixer {
 public:
  // Throws std::runtime_error for anything but 1 or 2 channels of 16-bit signed samples.
  PcmMixer(uint16_t channels, uint8_t bitsPerSample, bool isSigned, std::vector<float> gains);

  // Mixes byteCount bytes of each input (at most one input per gain) into output; an odd last
  // byte is left alone. Each term is truncated toward zero before it is added.
  void mixSamples(std::vector<char*> inputs, unsigned int byteCount, char* output);

 private:
  std::vector<float> gains;
};

}  // namespace norva_meetings
