// Plays the 32-bit float mono samples pushed into it through an output audio queue on the default
// output device, and reports its end (status 0) once everything queued before the end-of-stream
// packet has been played.
#pragma once

#include <cstdint>
#include <memory>

#include "media_pipeline/media_filter.h"

namespace norva_meetings {

class ReporterSentry;

class SimpleAudioTonePlaybackSink : public IMediaSink, public virtual BaseMediaFilter {
 public:
  // reporter (may be null) hears the failures that cannot be thrown: those of the queue's output
  // callback and of the stop in the destructor.
  explicit SimpleAudioTonePlaybackSink(int32_t queueSampleRate, ReporterSentry* reporter = nullptr);
  ~SimpleAudioTonePlaybackSink() override;
  SimpleAudioTonePlaybackSink(const SimpleAudioTonePlaybackSink&) = delete;
  SimpleAudioTonePlaybackSink& operator=(const SimpleAudioTonePlaybackSink&) = delete;

  // Creates the queue; a second start does nothing. Once the stream has played to its end the sink
  // counts as stopped: a start then gives back the finished queue and plays a new stream. Throws
  // when the queue cannot be made.
  void start() override;
  // Stops and disposes the queue, whether or not it has played to its end.
  void stop() override;
  // Queues the packet's bytes (the queue starts with the first); an empty packet ends the stream.
  // Ignored before start, after stop and after the end has been played. Throws when a queue call
  // fails.
  void push(int streamId, const std::shared_ptr<MediaPacketSample>& packet) override;
  void setFilterFinishStatusCallback(FilterFinishStatusCallback callback) override;

  // What the queue's output callback and the finish thread share with the sink: they keep it
  // alive for as long as they run, so neither touches the sink itself.
  struct State;

 private:
  int32_t queueSampleRate;
  std::shared_ptr<State> state;
};

}  // namespace norva_meetings
