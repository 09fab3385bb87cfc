// The signal work on each tap buffer: gain, down-mix to mono, conversion to 16 kHz 16-bit samples,
// and the level lines.
#pragma once

#include <AVFAudio/AVAudioConverter.h>
#include <AVFAudio/AVFAudio.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace norva_mic {

// 20 for devices of 3 or more input channels (arrays whose channels are each quiet), else 1.
float gainFor(int64_t channels);

// Multiplies every float channel's frames by `factor` in place; other buffers stay as they are.
void applyGain(AVAudioPCMBuffer& buffer, float factor);

// A new 1-channel buffer of the input's sample kind, rate and layout whose every frame is the
// average of the input's channels; none (with its line printed) when it cannot be made.
AVAudioPCMBufferPtr convertToMono(const AVAudioPCMBuffer& input);

// Turns mono float buffers at one rate into 16 kHz mono 16-bit buffers. One converter serves a
// whole run of buffers, so no frame is lost at buffer edges; drain() lets out what the filter still
// holds, after which it starts afresh.
class MonoConverter {
 public:
  // None (with its line printed) when the target format or the converter cannot be made.
  static std::unique_ptr<MonoConverter> make(const AVAudioFormatPtr& monoFormat);
  // None (with its line printed) on failure.
  AVAudioPCMBufferPtr convert(const AVAudioPCMBufferPtr& mono);
  // The tail, or none when there is nothing.
  AVAudioPCMBufferPtr drain();

 private:
  MonoConverter(AVAudioFormatPtr monoFormat, AVAudioFormatPtr target, AVAudioConverterPtr converter);
  AVAudioPCMBufferPtr run(const AVAudioPCMBufferPtr& mono, AVAudioFrameCount capacity);

  AVAudioFormatPtr monoFormat_;
  AVAudioFormatPtr target_;
  AVAudioConverterPtr converter_;
};

// A 1-channel buffer of `frames` zero samples in the format that convertToMono gives for `like`;
// none (with its line printed) when it cannot be made.
AVAudioPCMBufferPtr monoSilence(const AVAudioPCMBuffer& like, AVAudioFrameCount frames);

// Converts a 1-channel buffer with `converter`, which is made (for the buffer's rate) when there is
// none yet. None, with its line printed, when that fails.
AVAudioPCMBufferPtr convertMonoTo16Khz(const AVAudioPCMBufferPtr& mono, std::unique_ptr<MonoConverter>& converter);

// Down-mixes `buffer` and converts it with `converter`, which is made (for the buffer's rate) when
// there is none yet. None, with its line printed, when any step fails.
AVAudioPCMBufferPtr convertBufferTo16KhzMono(const AVAudioPCMBuffer& buffer, std::unique_ptr<MonoConverter>& converter);

// The last sample of the buffer's first channel, which the level line shows; none for a buffer
// without frames or without float samples.
std::optional<float> lastSample(const AVAudioPCMBuffer& buffer);

// "POWER: " lines, at most one per 0.1 seconds.
class LevelMeter {
 public:
  // The line for a buffer whose first channel ends with `lastSample`, at wall-clock time `now`;
  // none when the last line was printed 0.1 seconds ago or less.
  std::optional<std::string> line(float lastSample, double now);

 private:
  double lastMeterPrint_ = 0;
};

// 20 × log10(|x|), or -100 for 0.
float levelOf(float sample);

}  // namespace norva_mic
