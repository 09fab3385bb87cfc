/*
 * Holds the bytes in one zero-filled array allocated once; discardData shifts what remains to the
 * front, so unread data always begins at getRawBuffer().
 */
#include "media_pipeline/audio_buffer.h"

#include <cstring>

namespace norva_meetings {

AudioBuffer::AudioBuffer(unsigned int capacity) : data(new uint8_t[capacity]()), capacity(capacity) {}

void AudioBuffer::append(char* source, unsigned int length) {
  std::memcpy(data.get() + bytesInBuffer, source, length);
  bytesInBuffer += length;
}

void AudioBuffer::discardData(unsigned int length) {
  // memmove rather than memcpy, because source and destination overlap whenever more than length
  // bytes remain.
  std::memmove(data.get(), data.get() + length, bytesInBuffer - length);
  bytesInBuffer -= length;
}

char* AudioBuffer::getRawBuffer() { return reinterpret_cast<char*>(data.get()); }

unsigned int AudioBuffer::getBytesInBuffer() { return bytesInBuffer; }

unsigned int AudioBuffer::getAvailableBufferWriteCapacity() { return capacity - bytesInBuffer; }

}  // namespace norva_meetings
