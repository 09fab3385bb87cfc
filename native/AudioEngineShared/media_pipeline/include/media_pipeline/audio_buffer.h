// A fixed-capacity byte buffer: bytes are appended at the back and discarded from the front. The
// storage never moves, so a pointer from getRawBuffer() stays valid for the buffer's life.
#pragma once

#include <cstdint>
#include <memory>

namespace norva_meetings {

class AudioBuffer {
 public:
  explicit AudioBuffer(unsigned int capacity);

  // The caller checks getAvailableBufferWriteCapacity() first.
  void append(char* source, unsigned int length);
  // length is at most getBytesInBuffer().
  void discardData(unsigned int length);
  char* getRawBuffer();
  unsigned int getBytesInBuffer();
  unsigned int getAvailableBufferWriteCapacity();

 private:
  std::unique_ptr<uint8_t[]> data;
  uint32_t capacity;
  uint32_t bytesInBuffer = 0;
};

}  // namespace norva_meetings
