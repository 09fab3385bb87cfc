// Where a file being read gets its frames: interleaved samples in the file's own encoding (WAV)
// or in 32-bit integers (decoded M4A/MP3), at the file's rate and channel count.
#pragma once

#include <AudioConverter/SampleConverter.h>
#include <CoreAudioTypes/CoreAudioTypes.h>
#include <Foundation/NSError.h>

#include <cstdint>
#include <memory>
#include <string>

namespace avfaudio_detail {

class FrameSource {
 public:
  virtual ~FrameSource() = default;
  // How the file stores its audio (for WAV, also how read() hands it out).
  virtual const AudioStreamBasicDescription& fileDescription() const = 0;
  // The samples read() hands out.
  virtual const audioconverter::SampleSpec& spec() const = 0;
  virtual uint32_t bytesPerFrame() const = 0;
  virtual int64_t length() const = 0;
  // Up to `frames` frames into `out`; fewer only at the end. The count (0 at the end), or -1 with
  // *error set.
  virtual int64_t read(uint8_t* out, int64_t frames, NSErrorPtr* error) = 0;
};

// Opens `path` as WAV, or else as M4A/MP3; null with *error set when it is neither or unreadable.
std::unique_ptr<FrameSource> openFrameSource(const std::string& path, NSErrorPtr* error);

}  // namespace avfaudio_detail
