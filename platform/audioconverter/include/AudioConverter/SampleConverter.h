// libswresample between two PCM formats, for the audio layers that convert samples (the
// AudioConverter here, the FFmpeg file layer). Packed 24-bit samples, which libswresample lacks,
// travel as 32-bit ones. Channels: equal counts pass through; going down, output channel o is the
// average of input channels o, o + out, o + 2 out, ...; going up, output channel o copies input
// channel o mod in (so mono is averaged or duplicated). One converter is used by one thread at a time.
#pragma once

#include <CoreAudioTypes/CoreAudioTypes.h>

#include <cstdint>
#include <vector>

struct SwrContext;

namespace audioconverter {

struct SampleSpec {
  int format = -1;  // FFmpeg's AVSampleFormat; AV_SAMPLE_FMT_S32 when packed24
  int rate = 0;
  int channels = 0;
  bool packed24 = false;  // 3-byte samples on the caller's side

  bool operator==(const SampleSpec& o) const {
    return format == o.format && rate == o.rate && channels == o.channels && packed24 == o.packed24;
  }
};

// Interleaved signed-integer samples of 16, 24 (packed) or 32 bits.
SampleSpec integerSpec(int rate, int channels, int bitsPerSample);

// The samples of a linear-PCM description: native-endian and packed; unsigned 8-bit, signed 16-,
// 24- (interleaved only) and 32-bit integers, 32- and 64-bit floats; interleaved or one plane per
// channel; a whole rate and 1 to 64 channels. False for anything else.
bool pcmSpecOf(const AudioStreamBasicDescription& description, SampleSpec& spec);

class SampleConverter {
 public:
  SampleConverter() = default;
  ~SampleConverter();
  SampleConverter(const SampleConverter&) = delete;
  SampleConverter& operator=(const SampleConverter&) = delete;

  // Builds (or rebuilds, dropping any history) the converter. 0 or an AVERROR.
  int configure(const SampleSpec& in, const SampleSpec& out);
  bool configured() const { return swr_ != nullptr; }
  const SampleSpec& input() const { return in_; }
  const SampleSpec& output() const { return out_; }

  // Converts inFrames frames into at most room frames at out and returns the frames written or an
  // AVERROR. in == nullptr flushes the filter's tail (call it again while it fills `room`): the
  // output then reaches at least the frames the input is due at the output rate (rounded down),
  // also for an input too short for the filter to start on, or one at a rate far above the
  // output's. A non-null in with 0 frames only hands out what is buffered. `in` and `out` are
  // plane arrays (one plane for interleaved formats).
  int convert(uint8_t* const* out, int room, const uint8_t* const* in, int inFrames);
  // Output frames still held back for input already taken.
  int64_t delayedFrames() const;

 private:
  // libswresample's conversion, with the 24-bit repacking.
  int run(uint8_t* const* out, int room, const uint8_t* const* in, int inFrames);
  // The output frames the input taken since configure is due, rounded down.
  int64_t dueFrames() const;
  // libswresample's filter starts only once it has seen half its length of input, and its flush
  // does not make up for that: silence behind the input lets it run on to the frames still due.
  // Writes them at out + `at` frames, within room; returns their count or an AVERROR.
  int runOnSilence(uint8_t* const* out, int at, int room);

  SwrContext* swr_ = nullptr;
  SampleSpec in_;
  SampleSpec out_;
  int64_t taken_ = 0;        // input frames since configure
  int64_t given_ = 0;        // output frames since configure
  bool silenceFed_ = false;  // since the last input
  std::vector<int32_t> inScratch_;
  std::vector<int32_t> outScratch_;
};

}  // namespace audioconverter
