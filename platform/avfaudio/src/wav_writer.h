// A WAV file written from interleaved frames in its own encoding, with a 44-byte header that is
// brought up to date after every write (sizes clamped to 32 bits past 4 GiB).
#pragma once

#include <CoreAudioTypes/CoreAudioTypes.h>
#include <Foundation/NSError.h>

#include <cstdint>
#include <memory>
#include <string>

namespace avfaudio_detail {

class WavWriter {
 public:
  // Creates (or empties) the regular file at `path` for the linear-PCM `description`
  // (interleaved, little-endian).
  static std::unique_ptr<WavWriter> create(const std::string& path, const AudioStreamBasicDescription& description,
                                           NSErrorPtr* error);
  ~WavWriter();
  WavWriter(const WavWriter&) = delete;
  WavWriter& operator=(const WavWriter&) = delete;

  // Appends whole frames; on failure the file is cut back to what it held before.
  bool write(const uint8_t* frames, uint64_t bytes, NSErrorPtr* error);
  bool close(NSErrorPtr* error);
  bool isOpen() const { return fd_ >= 0; }

 private:
  WavWriter(int fd, const AudioStreamBasicDescription& description) : fd_(fd), description_(description) {}
  bool writeHeader(NSErrorPtr* error);

  int fd_ = -1;
  AudioStreamBasicDescription description_;
  uint64_t dataBytes_ = 0;
};

}  // namespace avfaudio_detail
