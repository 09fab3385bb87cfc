#include "ChunkAssembler.h"

#include <cmath>

namespace norva_system_audio {

bool isHeard(const AVAudioPCMBuffer& buffer) { return buffer.floatChannelData() != nullptr; }

uint64_t heardFrames(const BufferList& buffers) {
  uint64_t frames = 0;
  for (const AVAudioPCMBufferPtr& b : buffers)
    if (isHeard(*b)) frames += b->frameLength();
  return frames;
}

double chunkStart(double end, uint64_t frames, double rate, double previousEnd) {
  const double start = end - static_cast<double>(frames) / rate;
  return std::abs(start - previousEnd) > 0.001 ? start : previousEnd;
}

ChunkAssembler::ChunkAssembler(int64_t bufferFrameLimit) : bufferFrameLimit_(bufferFrameLimit) {}

std::optional<TimedChunk> ChunkAssembler::add(AVAudioPCMBufferPtr buffer, double end) {
  std::lock_guard lock(mu_);
  if (closed_) return std::nullopt;
  if (isHeard(*buffer) && buffer->frameLength() > 0) heardEnd_ = end;
  bufferQueue_.push_back(std::move(buffer));
  if (static_cast<int64_t>(bufferQueue_.size()) < bufferFrameLimit_) return std::nullopt;
  TimedChunk chunk;
  chunk.buffers.swap(bufferQueue_);
  chunk.frames = heardFrames(chunk.buffers);
  chunk.end = heardEnd_.value_or(end);
  heardEnd_.reset();
  const double rate = chunk.buffers.back()->format()->sampleRate();
  chunk.start = chunkStart(chunk.end, chunk.frames, rate, startTimestamp_);
  startTimestamp_ = end;
  return chunk;
}

std::optional<TimedChunk> ChunkAssembler::takeRemainder(double now) {
  std::lock_guard lock(mu_);
  closed_ = true;
  if (bufferQueue_.empty()) return std::nullopt;
  TimedChunk chunk;
  chunk.buffers.swap(bufferQueue_);
  chunk.frames = heardFrames(chunk.buffers);
  const double duration = static_cast<double>(chunk.frames) / chunk.buffers.front()->format()->sampleRate();
  if (startTimestamp_ > 0) {
    chunk.start = startTimestamp_;
    chunk.end = startTimestamp_ + duration;
  } else {
    startTimestamp_ = now - duration;
    chunk.start = startTimestamp_;
    chunk.end = now;
  }
  return chunk;
}

}  // namespace norva_system_audio
