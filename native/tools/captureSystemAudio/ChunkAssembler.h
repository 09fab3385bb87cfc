// Chunks of captured buffers: a chunk closes when it holds the configured number of buffers, and
// its name says when its audio was heard. From the first audio on, the recording is one time line:
// each chunk starts where the one before ended, and the time that nothing was heard (buffers
// without float samples, which cannot be written, and buffers never delivered, alike) is silence
// in it, put in front of the audio that follows the hole. Before the first audio and after the
// last (at the stop) nothing is added, and a hole longer than a chunk (its number of buffers of
// the size of the buffer after the hole) is not filled: the chunk before it ends with its audio,
// and a new time line starts after it.
#pragma once

#include <AVFAudio/AVFAudio.h>

#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

namespace norva_system_audio {

// Whether the buffer holds audio to write (float samples, and at least one frame).
bool isHeard(const AVAudioPCMBuffer& buffer);

// One captured buffer of a chunk, after the frames of silence that stand for the time before it
// that nothing was heard.
struct ChunkPiece {
  AVAudioPCMBufferPtr buffer;
  uint64_t silenceBefore = 0;
};
using PieceList = std::vector<ChunkPiece>;

struct TimedChunk {
  PieceList pieces;
  double start = 0;  // Unix seconds
  double end = 0;
  uint64_t frames = 0;  // what the file holds, silence included; none: there is nothing to write
};

// The start of a chunk of `frames` at `rate` that ends at `end`: end minus its duration, or the
// previous chunk's end when that lies within 1 ms of it (or the two cannot be compared).
double chunkStart(double end, uint64_t frames, double rate, double previousEnd);

class ChunkAssembler {
 public:
  // A chunk closes at its `bufferFrameLimit`-th buffer.
  explicit ChunkAssembler(int64_t bufferFrameLimit);

  // Adds a buffer whose last sample ends at `end` (Unix seconds); returns the chunk it closes.
  // Buffers added after takeRemainder are dropped.
  std::optional<TimedChunk> add(AVAudioPCMBufferPtr buffer, double end);
  // The buffers still held, ending with their last audio; none when nothing is held.
  std::optional<TimedChunk> takeRemainder();

 private:
  // Takes what is held as a chunk, which ends with its audio. Closed by its count, the time line
  // goes on: the next chunk follows on from it.
  TimedChunk take(bool byCount);
  // Whether a hole of `frames` is longer than a chunk of buffers of `bufferFrames`.
  bool longerThanAChunk(uint64_t frames, uint32_t bufferFrames) const;

  std::mutex mu_;
  const int64_t bufferFrameLimit_;
  PieceList pieces_;
  // The time line of the audio held: where it starts, its frames (silence included) at `rate_`,
  // and where the last buffer that can be written ends.
  std::optional<double> audioStart_;
  uint64_t audioFrames_ = 0;
  double rate_ = 0;
  double heardEnd_ = 0;
  std::optional<double> timeLineEnd_;  // where the last chunk's audio ended, while the time line goes on
  double lastEnd_ = 0;                 // where the last buffer added ends
  double startTimestamp_ = -1.0;       // end of the last closed chunk's name (of its last buffer if it had none)
  bool closed_ = false;
};

}  // namespace norva_system_audio
