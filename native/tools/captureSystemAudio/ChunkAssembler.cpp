#include "ChunkAssembler.h"

#include <algorithm>
#include <cmath>

namespace norva_system_audio {

namespace {

// The frames of silence for `seconds` that nothing was heard before a buffer of `bufferFrames`.
// Less than half a buffer is the jitter of the buffers' clocks, not time nobody heard.
uint64_t silenceFrames(double seconds, double rate, double bufferFrames) {
  const double frames = std::round(seconds * rate);
  // Also false for a time that is not a number; the bound keeps the count in 64 bits.
  if (!(frames >= std::max(1.0, bufferFrames / 2) && frames < 9.0e18)) return 0;
  return static_cast<uint64_t>(frames);
}

}  // namespace

bool isHeard(const AVAudioPCMBuffer& buffer) {
  return buffer.floatChannelData() != nullptr && buffer.frameLength() > 0;
}

double chunkStart(double end, uint64_t frames, double rate, double previousEnd) {
  const double start = end - static_cast<double>(frames) / rate;
  return std::abs(start - previousEnd) > 0.001 ? start : previousEnd;
}

ChunkAssembler::ChunkAssembler(int64_t bufferFrameLimit, double longestHole)
    : bufferFrameLimit_(bufferFrameLimit), longestHole_(longestHole) {}

std::optional<TimedChunk> ChunkAssembler::add(AVAudioPCMBufferPtr buffer, double end) {
  std::lock_guard lock(mu_);
  if (closed_) return std::nullopt;
  std::optional<TimedChunk> chunk;
  ChunkPiece piece{std::move(buffer), 0};
  const uint32_t frames = piece.buffer->frameLength();
  if (isHeard(*piece.buffer)) {
    const double rate = piece.buffer->format()->sampleRate();
    const double start = end - frames / rate;
    // Where this buffer follows on: the end of the audio held, or of the last chunk's time.
    std::optional<double> from = timeLineEnd_;
    if (audioStart_) from = *audioStart_ + static_cast<double>(audioFrames_) / rate_;
    if (from && start - *from > longestHole_) {
      if (audioStart_) chunk = take(lastEnd_, false, 0);
      timeLineEnd_.reset();
      from.reset();
    }
    if (!audioStart_) {
      audioStart_ = from.value_or(start);
      rate_ = rate;
    }
    if (from) piece.silenceBefore = silenceFrames(start - *from, rate_, frames);
    audioFrames_ += piece.silenceBefore + frames;
    heardEnd_ = end;
  }
  pieces_.push_back(std::move(piece));
  lastEnd_ = end;
  if (!chunk && static_cast<int64_t>(pieces_.size()) >= bufferFrameLimit_) chunk = take(end, true, frames);
  return chunk;
}

std::optional<TimedChunk> ChunkAssembler::takeRemainder() {
  std::lock_guard lock(mu_);
  closed_ = true;
  if (pieces_.empty()) return std::nullopt;
  return take(lastEnd_, false, 0);
}

TimedChunk ChunkAssembler::take(double lastEnd, bool byCount, uint32_t lastFrames) {
  TimedChunk chunk;
  chunk.pieces.swap(pieces_);
  if (!audioStart_) {
    // Nothing to write. While the time line goes on, the next chunk follows on from the last one
    // written.
    if (!timeLineEnd_) startTimestamp_ = lastEnd;
    return chunk;
  }
  if (byCount) {
    // The time line goes on: the chunk's time runs to the end of its last buffer.
    const double heardTo = *audioStart_ + static_cast<double>(audioFrames_) / rate_;
    if (const uint64_t trailing = silenceFrames(lastEnd - heardTo, rate_, lastFrames)) {
      chunk.pieces.push_back({nullptr, trailing});
      audioFrames_ += trailing;
    }
    chunk.end = lastEnd;
    timeLineEnd_ = lastEnd;
  } else {
    chunk.end = heardEnd_;
  }
  chunk.frames = audioFrames_;
  chunk.start = chunkStart(chunk.end, chunk.frames, rate_, startTimestamp_);
  // Ending with its audio after the chunk before, it is named forward from that one's end.
  if (!byCount && chunk.start == startTimestamp_) chunk.end = chunk.start + static_cast<double>(chunk.frames) / rate_;
  startTimestamp_ = lastEnd;
  audioStart_.reset();
  audioFrames_ = 0;
  return chunk;
}

}  // namespace norva_system_audio
