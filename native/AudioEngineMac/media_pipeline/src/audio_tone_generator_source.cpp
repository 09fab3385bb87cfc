/*
 * Generates a mono 32-bit float sine tone of a given frequency, amplitude, sample rate and length
 * on a worker thread. It pushes the tone to the sink in packets of at most one second of samples,
 * then an empty end-of-stream packet. The oscillator phase lives in one process-wide atomic, so
 * each tone continues from where the previous tone, in any instance, left off. Failures are
 * logged, sent to the reporter and passed on as GenericFailure through invokeFinishCallback.
 */
#include "media_pipeline/audio_tone_generator_source.h"

#include <easylogging++.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <exception>
#include <vector>

#include "ReporterSentry.h"

namespace norva_meetings {

namespace {

constexpr double kTwoPi = 6.283185307179586;

std::atomic<float>& oscillatorPhase() {
  // A function-local static, shared by every instance in the process.
  static std::atomic<float> phase{0.0f};
  return phase;
}

// A float count of samples as a whole number: truncated, none for anything not above zero, and no
// more than 64 bits hold.
uint64_t sampleCount(float samples) {
  // A NaN also fails this test and gives 0.
  if (!(samples > 0.0f)) return 0;
  if (samples >= 18446744073709551615.0f) return UINT64_MAX;
  return static_cast<uint64_t>(samples);
}

}  // namespace

AudioToneGeneratorSource::AudioToneGeneratorSource(const std::shared_ptr<IMediaSink>& sink,
                                                   GlobalObjects& globalObjects, float frequency, float amplitude,
                                                   float sampleRate, float durationSeconds)
    : sink(sink),
      frequency(frequency),
      amplitude(amplitude),
      sampleRate(sampleRate),
      globalObjects(globalObjects),
      durationSeconds(durationSeconds) {}

AudioToneGeneratorSource::~AudioToneGeneratorSource() { stop(); }

void AudioToneGeneratorSource::start() {
  // The exchange makes a second start while running do nothing.
  if (running.exchange(true)) return;
  worker = std::thread([this] { generateTone(durationSeconds); });
}

void AudioToneGeneratorSource::stop() {
  // Only the call that clears running joins. The destructor stops the same way.
  if (running.exchange(false) && worker.joinable()) worker.join();
}

void AudioToneGeneratorSource::generateTestTone(float* out, size_t count, float frequency, float amplitude,
                                                float sampleRate) {
  // The phase advance per sample is 2πf / rate: 440 Hz at 48000 Hz is about 0.0576 rad.
  const float step = static_cast<float>(static_cast<double>(frequency) * kTwoPi / static_cast<double>(sampleRate));
  float phase = oscillatorPhase().load(std::memory_order_relaxed);
  for (size_t i = 0; i < count; ++i) {
    out[i] = amplitude * sinf(phase);
    phase = phase + step;
    // The phase is wrapped by one turn to keep it small, which keeps float precision.
    if (static_cast<double>(phase) > kTwoPi) phase = static_cast<float>(static_cast<double>(phase) - kTwoPi);
  }
  oscillatorPhase().store(phase, std::memory_order_relaxed);
}

void AudioToneGeneratorSource::generateTone(float seconds) {
  const auto fail = [this](const char* what, const std::exception* e) {
    LOG(ERROR) << "AudioToneGeneratorSource: " << what;
    try {
      if (globalObjects.reporter != nullptr) {
        if (e != nullptr)
          globalObjects.reporter->captureException(*e);
        else
          globalObjects.reporter->captureException(std::string("AudioToneGeneratorSource: ") + what);
      }
    } catch (...) {
      // Reporting never stops the failure from reaching the pipeline.
    }
    invokeFinishCallback(MediaFilterError::GenericFailure);
  };
  try {
    const uint64_t total = sampleCount(seconds * sampleRate);
    // Example: 2.5 s at 48000 Hz is 120000 samples, sent in packets of 48000, 48000 and 24000.
    const uint64_t chunk = std::min(sampleCount(sampleRate), total);
    std::vector<float> buffer(chunk, 0.0f);
    uint64_t sent = 0;
    while (sent < total) {
      // Stop is checked between packets. The end-of-stream packet below is still sent after a
      // stop.
      if (!running.load()) break;
      const uint64_t n = std::min(chunk, total - sent);
      generateTestTone(buffer.data(), n, frequency, amplitude, sampleRate);
      // The sink copies during the push: the buffer is refilled for the next packet.
      sink->push(0, std::make_shared<MediaPacketSample>(
                        MediaPacketSample{0, reinterpret_cast<uint8_t*>(buffer.data()), n * sizeof(float)}));
      sent += n;
    }
    sink->push(0, std::make_shared<MediaPacketSample>());
  } catch (const std::exception& e) {
    fail(e.what(), &e);
  } catch (...) {
    fail("unknown exception while generating the tone", nullptr);
  }
}

}  // namespace norva_meetings
