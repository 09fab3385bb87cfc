// Plays mono 32-bit float samples on the default output device through the platform's default
// output audio unit: packets are copied into a queue, the unit's render callback plays them in
// order, and once the end of stream has been played the sink reports success (status 0) through its
// finish callback, from a thread of its own.
#pragma once

#include <AudioToolbox/AudioUnit.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

#include "media_pipeline/media_filter.h"

namespace norva_meetings {

class SimpleAudioTonePlaybackSinkAU : public IMediaSink,
                                      public BaseMediaFilter,
                                      public std::enable_shared_from_this<SimpleAudioTonePlaybackSinkAU> {
 public:
  SimpleAudioTonePlaybackSinkAU();
  // Stops; a failure is logged, never thrown.
  ~SimpleAudioTonePlaybackSinkAU() override;
  SimpleAudioTonePlaybackSinkAU(const SimpleAudioTonePlaybackSinkAU&) = delete;
  SimpleAudioTonePlaybackSinkAU& operator=(const SimpleAudioTonePlaybackSinkAU&) = delete;

  // The default output device's rate, 44100 when it cannot be read. Called once, before start.
  int config();
  // Makes and initialises the unit, silent until the first packet. Throws on a failed platform call
  // (the sink stays started, so that stop tears down what was made).
  void start() override;
  // Stops and disposes the unit and frees the queue; the completion report has ended when this
  // returns. Throws the first failed platform call, after the unit is gone either way.
  void stop() override;
  // Queues a copy of the samples (whole floats); the end-of-stream packet (no data, size 0) marks the
  // end. Dropped silently before start and after the end has been played.
  void push(int streamId, const std::shared_ptr<MediaPacketSample>& packet) override;

  // The unit's render callback; refCon is the sink.
  static OSStatus renderCallback(void* refCon, AudioUnitRenderActionFlags* flags, const AudioTimeStamp* timeStamp,
                                 UInt32 busNumber, UInt32 frameCount, AudioBufferList* ioData);

 private:
  struct QueuedBuffer {
    std::unique_ptr<float[]> samples;
    size_t count;
  };

  OSStatus render(AudioBufferList* ioData);
  // Under `mutex`, from the render callback: the end has been played.
  void reportCompletion();

  int32_t sampleRate = 0;
  std::atomic<bool> started{false};
  // Made by start, started by the first packet, disposed by stop: all three under unitMutex, which the
  // render callback never takes, so stopping the unit (which waits for a render call under way)
  // cannot wait on that call.
  AudioUnit outputUnit = nullptr;
  bool outputStarted = false;
  std::mutex unitMutex;
  // The queue, its counters, the read position and the completion thread; taken by every render call.
  std::mutex mutex;
  std::atomic<bool> endOfStream{false};
  uint64_t pushedCount = 0;
  uint64_t playedCount = 0;
  bool finished = false;
  std::deque<QueuedBuffer> buffers;
  size_t readOffset = 0;
  std::thread completionThread;
};

}  // namespace norva_meetings
