// Samples of one audio input as 32-bit float, mono, 16 kHz: from a file decoded on demand
// by miniaudio, or from a sample buffer the caller keeps alive.
//
// Files are outside input: only regular files are opened (a FIFO or device would block the reading
// thread for good), declared sample rates outside 1 kHz to 768 kHz are refused, buffers grow with the
// samples that actually decode rather than with the length a header declares, samples that are not
// finite come out as silence and samples beyond full scale are clipped to it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "miniaudio_config.h"

namespace norva_whisper {

class StreamingAudioReader {
 public:
  static constexpr uint32_t kSampleRate = 16000;
  static constexpr uint32_t kMinFileRate = 1000;
  static constexpr uint32_t kMaxFileRate = 768000;
  // Inputs longer than this (40 s) are worth decoding slice by slice.
  static constexpr uint64_t kStreamingThreshold = 640000;

  StreamingAudioReader() = default;
  ~StreamingAudioReader();
  StreamingAudioReader(const StreamingAudioReader&) = delete;
  StreamingAudioReader& operator=(const StreamingAudioReader&) = delete;

  bool openFile(const std::string& path);
  void setBuffer(const std::vector<float>& samples);
  // Fills `out` with up to `count` samples from `start`; past the end is an empty success.
  bool readChunk(size_t start, size_t count, std::vector<float>& out);
  bool readAll(std::vector<float>& out);
  bool shouldStream() const;
  float getDurationSeconds() const;
  uint64_t totalSamples() const { return totalSamples_; }
  void close();

 private:
  ma_decoder decoder_{};
  bool fileOpen_ = false;
  bool bufferMode_ = false;
  const std::vector<float>* buffer_ = nullptr;
  uint64_t totalSamples_ = 0;
  std::string filePath_;
};

}  // namespace norva_whisper
