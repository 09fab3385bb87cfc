// Owns one malloc'd block holding an AudioBufferList whose length is only known at run time.
// Callers size it as 8 bytes of list header plus 16 bytes per AudioBuffer; the block is not cleared.
#pragma once

#include <CoreAudioTypes/CoreAudioTypes.h>

#include <cstdint>

namespace norva_meetings {

class AudioBufferListHolder {
 public:
  explicit AudioBufferListHolder(uint32_t byteSize);  // std::bad_alloc when memory runs out
  AudioBufferListHolder(AudioBufferListHolder&& other) noexcept;
  AudioBufferListHolder& operator=(AudioBufferListHolder&& other) noexcept;
  AudioBufferListHolder(const AudioBufferListHolder&) = delete;
  AudioBufferListHolder& operator=(const AudioBufferListHolder&) = delete;
  ~AudioBufferListHolder();

  AudioBufferList* get() const { return list_; }

 private:
  AudioBufferList* list_ = nullptr;
};

}  // namespace norva_meetings
