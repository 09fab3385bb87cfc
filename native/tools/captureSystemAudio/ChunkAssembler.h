// Chunks of captured buffers: a chunk closes when it holds the configured number of buffers, and
// its start is chosen so that consecutive chunk names abut. A buffer without float samples cannot be
// written, so its time is not in any name: a chunk's name spans the audio its file holds.
#pragma once

#include <AVFAudio/AVFAudio.h>

#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

namespace norva_system_audio {

using BufferList = std::vector<AVAudioPCMBufferPtr>;

// Whether the buffer's samples can be written (it has float samples).
bool isHeard(const AVAudioPCMBuffer& buffer);
// Frames of the buffers of the list that can be written.
uint64_t heardFrames(const BufferList& buffers);

struct TimedChunk {
  BufferList buffers;
  double start = 0;  // Unix seconds
  double end = 0;
  uint64_t frames = 0;  // what the file holds; none: there is nothing to write
};

// The start of a chunk of `frames` at `rate` that ends at `end`: end minus its duration, or the
// previous chunk's end when that lies within 1 ms of it (or the two cannot be compared).
double chunkStart(double end, uint64_t frames, double rate, double previousEnd);

class ChunkAssembler {
 public:
  explicit ChunkAssembler(int64_t bufferFrameLimit);

  // Adds a buffer whose last sample ends at `end` (Unix seconds); returns the chunk it closes, which
  // ends where its last buffer that can be written ends. Buffers added after takeRemainder are
  // dropped.
  std::optional<TimedChunk> add(AVAudioPCMBufferPtr buffer, double end);
  // The buffers still held, named forward from the last closed chunk's end, or back from `now`
  // when no chunk was closed yet, by the length of what can be written; none when nothing is held.
  std::optional<TimedChunk> takeRemainder(double now);

 private:
  std::mutex mu_;
  const int64_t bufferFrameLimit_;
  BufferList bufferQueue_;
  std::optional<double> heardEnd_;  // where the last buffer of bufferQueue_ that can be written ends
  double startTimestamp_ = -1.0;    // end of the last closed chunk's last buffer
  bool closed_ = false;
};

}  // namespace norva_system_audio
