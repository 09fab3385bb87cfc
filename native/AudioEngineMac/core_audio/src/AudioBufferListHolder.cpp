/*
 * Manages the raw malloc'd block behind an AudioBufferList: allocated in the constructor, freed
 * once in the destructor, and handed over by moves that leave the source holding null.
 */
#include "AudioBufferListHolder.h"

#include <cstdlib>
#include <new>

namespace norva_meetings {

AudioBufferListHolder::AudioBufferListHolder(uint32_t byteSize)
    : list_(static_cast<AudioBufferList*>(std::malloc(byteSize == 0 ? 1 : byteSize))) {
  if (!list_) throw std::bad_alloc();
}

AudioBufferListHolder::AudioBufferListHolder(AudioBufferListHolder&& other) noexcept : list_(other.list_) {
  other.list_ = nullptr;
}

AudioBufferListHolder& AudioBufferListHolder::operator=(AudioBufferListHolder&& other) noexcept {
  if (this != &other) {
    std::free(list_);
    list_ = other.list_;
    other.list_ = nullptr;
  }
  return *this;
}

// A moved-from holder has null here, which free ignores.
AudioBufferListHolder::~AudioBufferListHolder() { std::free(list_); }

}  // namespace norva_meetings
