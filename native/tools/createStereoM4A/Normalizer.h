// Peak normalisation of one recording into a lossless copy, in two passes of blocks.
#pragma once

#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>

namespace norva_stereo {

constexpr uint32_t kBlockFrames = 1048576;
constexpr float kTargetPeak = 0.9f;
constexpr float kMaxGain = 10.0f;
constexpr float kLowLevel = 0.0001f;

// The gain that brings `peak` to the target, at most kMaxGain (a peak of 0 gives kMaxGain).
float gainForPeak(float peak);

// A buffer that cannot be made; its text is its case name.
struct AudioProcessingError : std::runtime_error {
  AudioProcessingError() : std::runtime_error("bufferCreationFailed") {}
};

// Reads `inputPath` twice: first for the peak over every channel, then to write every sample times
// one gain into `outputPath` (32-bit float WAV at the input's rate and channel count). Prints the
// low-level warning and "Normalization complete."; throws std::runtime_error on failure, also for
// an input cut short (a WAV file holding less than its header declares, a compressed file ending
// before the length its container states).
// `checkpoint` runs before every block read; what it throws ends the normalisation.
void normalizeAudio(const std::string& inputPath, const std::string& outputPath,
                    const std::function<void()>& checkpoint = {});

}  // namespace norva_stereo
