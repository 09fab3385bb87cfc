// A sine tone as 32-bit float mono samples, computed on a thread of its own and pushed without
// pacing (one second of samples to a packet at most), followed by the end-of-stream packet. The
// sink that plays it reports the tone's end; the source reports only a failure (status 2).
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <thread>

#include "GlobalObjects.h"
#include "media_pipeline/media_filter.h"

namespace norva_meetings {

class AudioToneGeneratorSource : public BaseMediaFilter {
 public:
  AudioToneGeneratorSource(const std::shared_ptr<IMediaSink>& sink, GlobalObjects& globalObjects, float frequency,
                           float amplitude, float sampleRate, float durationSeconds);
  ~AudioToneGeneratorSource() override;
  AudioToneGeneratorSource(const AudioToneGeneratorSource&) = delete;
  AudioToneGeneratorSource& operator=(const AudioToneGeneratorSource&) = delete;

  // Starts the generator once.
  void start() override;
  // Ends the generator early and joins it: no push runs once this returns.
  void stop() override;

  // Fills count samples of amplitude·sin(phase). The oscillator's phase is one for the whole
  // process: a tone goes on where the one before it ended.
  static void generateTestTone(float* out, size_t count, float frequency, float amplitude, float sampleRate);

 private:
  void generateTone(float durationSeconds);

  std::shared_ptr<IMediaSink> sink;
  float frequency;
  float amplitude;
  float sampleRate;
  std::atomic<bool> running{false};
  std::thread worker;
  GlobalObjects& globalObjects;
  float durationSeconds;
};

}  // namespace norva_meetings
