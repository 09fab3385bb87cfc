// libswresample between FFmpeg's sample formats and the callers' interleaved integer PCM, with the
// channel rule of FFmpegAudio.h and packed 24-bit samples carried as 32-bit ones.
#pragma once

extern "C" {
#include <libavutil/samplefmt.h>
#include <libswresample/swresample.h>
}

#include <cstdint>
#include <vector>

namespace ffaudio::detail {

struct SampleSpec {
  AVSampleFormat format = AV_SAMPLE_FMT_NONE;
  int rate = 0;
  int channels = 0;
  bool packed24 = false;  // caller-side 3-byte samples; `format` is then AV_SAMPLE_FMT_S32

  bool operator==(const SampleSpec& o) const {
    return format == o.format && rate == o.rate && channels == o.channels && packed24 == o.packed24;
  }
};

// FFmpeg's own log lines below errors (encoder statistics, probing notes) stay off the process's
// standard error; called before each file is opened.
void quietLibraryLogs();

// The FFmpeg side of a caller's 16/24/32-bit format.
SampleSpec callerSpec(int rate, int channels, int bitsPerSample);

class PcmConverter {
 public:
  PcmConverter() = default;
  ~PcmConverter();
  PcmConverter(const PcmConverter&) = delete;
  PcmConverter& operator=(const PcmConverter&) = delete;

  int configure(const SampleSpec& in, const SampleSpec& out);
  bool configured() const { return swr_ != nullptr; }
  const SampleSpec& input() const { return in_; }
  const SampleSpec& output() const { return out_; }

  // Converts inFrames frames (in == nullptr: flush the filter's tail; inFrames 0 with a non-null
  // in: only hand out what is buffered) into at most room frames at out. Returns frames written or
  // an AVERROR. `in` and `out` are plane arrays (one plane for interleaved formats).
  int convert(uint8_t* const* out, int room, const uint8_t* const* in, int inFrames);
  // Frames the converter would still hand out for the input it has taken.
  int64_t delayedFrames() const;

 private:
  SwrContext* swr_ = nullptr;
  SampleSpec in_;
  SampleSpec out_;
  std::vector<int32_t> inScratch_;
  std::vector<int32_t> outScratch_;
};

}  // namespace ffaudio::detail
