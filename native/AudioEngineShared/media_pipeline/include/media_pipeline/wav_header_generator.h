// The 44-byte header of a canonical WAV file (RIFF, "fmt " of 16 bytes, "data").
#pragma once

#include <cstdint>
#include <memory>

#include "media_pipeline/media_types.h"

namespace norva_meetings {

class WavHeaderGenerator {
 public:
  static unsigned getWavHeaderSize();
  // Throws std::invalid_argument for a description that is not WAV or has an unknown sample
  // format. A dataSize the 32-bit fields cannot hold is clamped (with a Warning).
  static std::shared_ptr<uint8_t> getRawHeader(MediaTypeDescription& description, uint64_t dataSize);
};

}  // namespace norva_meetings
