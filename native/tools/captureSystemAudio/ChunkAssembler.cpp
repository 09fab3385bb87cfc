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

ChunkAssembler::ChunkAssembler(int64_t bufferFrameLimit) : bufferFrameLimit_(bufferFrameLimit) {}

bool ChunkAssembler::longerThanAChunk(uint64_t frames, uint32_t bufferFrames) const {
  if (bufferFrameLimit_ <= 0) return frames > 0;
  const auto limit = static_cast<uint64_t>(bufferFrameLimit_);
  // The product is only formed where it cannot pass the frames, which fit in 64 bits.
  return frames / bufferFrames >= limit && frames > limit * bufferFrames;
}

std::optional<TimedChunk> ChunkAssembler::add(AVAudioPCMBufferPtr buffer, double end) {
  std::lock_guard lock(mu_);
  if (closed_) return std::nullopt;
  std::optional<TimedChunk> chunk;
  ChunkPiece piece{std::move(buffer), 0};
  if (isHeard(*piece.buffer)) {
    const uint32_t frames = piece.buffer->frameLength();
    const double rate = piece.buffer->format()->sampleRate();
    const double start = end - frames / rate;
    // Where this buffer follows on: the end of the audio held, or of the last chunk's audio. The
    // hole before it is the same whether its buffers came without float samples or never came.
    std::optional<double> from = timeLineEnd_;
    if (audioStart_) from = *audioStart_ + static_cast<double>(audioFrames_) / rate_;
    if (from && longerThanAChunk(silenceFrames(start - *from, rate, frames), frames)) {
      if (audioStart_) chunk = take(false);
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
  if (!chunk && static_cast<int64_t>(pieces_.size()) >= bufferFrameLimit_) chunk = take(true);
  return chunk;
}

std::optional<TimedChunk> ChunkAssembler::takeRemainder() {
  std::lock_guard lock(mu_);
  closed_ = true;
  if (pieces_.empty()) return std::nullopt;
  return take(false);
}

TimedChunk ChunkAssembler::take(bool byCount) {
  TimedChunk chunk;
  chunk.pieces.swap(pieces_);
  if (!audioStart_) {
    // Nothing to write. While the time line goes on, the next chunk follows on from the last one
    // written.
    if (!timeLineEnd_) startTimestamp_ = lastEnd_;
    return chunk;
  }
  // Buffers after the audio add nothing yet: if their hole is filled at all, the silence goes in
  // front of the audio that follows it, in a later chunk.
  chunk.end = heardEnd_;
  chunk.frames = audioFrames_;
  chunk.start = chunkStart(chunk.end, chunk.frames, rate_, startTimestamp_);
  if (byCount) {
    timeLineEnd_ = heardEnd_;
  } else if (chunk.start == startTimestamp_) {
    // Ending with its audio after the chunk before, it is named forward from that one's end.
    chunk.end = chunk.start + static_cast<double>(chunk.frames) / rate_;
  }
  startTimestamp_ = chunk.end;
  audioStart_.reset();
  audioFrames_ = 0;
  return chunk;
}

}  // namespace norva_system_audio
