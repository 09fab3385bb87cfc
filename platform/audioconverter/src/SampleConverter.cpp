/*
 * Runs a libswresample context per configuration and counts input taken and output given since
 * configure, so a flush can feed silence until the output reaches what the input is due at the
 * output rate. Packed 24-bit samples are widened to 32-bit in inScratch_ before swr_convert and
 * narrowed back from outScratch_ after it. Changes of channel count use an explicit mix matrix
 * instead of a layout-based default. Until configure succeeds, convert returns AVERROR(EINVAL).
 */
#include "AudioConverter/SampleConverter.h"

#include <algorithm>

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/error.h>
#include <libavutil/samplefmt.h>
#include <libswresample/swresample.h>
}

namespace audioconverter {

namespace {

// Little-endian 24-bit samples to 32-bit ones (the value in the high bytes) and back.
void unpack24(const uint8_t* in, size_t samples, int32_t* out) {
  // Each 3-byte sample lands in the top 24 bits with a zero low byte, so the sign comes from the
  // third byte: bytes 00 00 80 give 0x80000000.
  for (size_t i = 0; i < samples; ++i, in += 3) {
    out[i] = static_cast<int32_t>(static_cast<uint32_t>(in[0]) << 8 | static_cast<uint32_t>(in[1]) << 16 |
                                  static_cast<uint32_t>(in[2]) << 24);
  }
}

void pack24(const int32_t* in, size_t samples, uint8_t* out) {
  for (size_t i = 0; i < samples; ++i, out += 3) {
    // Round to the nearest 24-bit step rather than cutting, saturating at the top.
    const int64_t v = (static_cast<int64_t>(in[i]) + 128) >> 8;
    // Only the top needs a clamp: 0x7FFFFFFF + 128 shifted gives 0x800000, while INT32_MIN + 128
    // shifts to -0x800000, which already fits.
    const auto s = static_cast<uint32_t>(v > 0x7FFFFF ? 0x7FFFFF : v);
    out[0] = static_cast<uint8_t>(s);
    out[1] = static_cast<uint8_t>(s >> 8);
    out[2] = static_cast<uint8_t>(s >> 16);
  }
}

// matrix[i + in * o]: weight of input channel i in output channel o.
std::vector<double> channelMatrix(int in, int out) {
  // Downmix: members counts the inputs o, o + out, and so on. With 5 in and 2 out, output 0 takes
  // inputs 0, 2 and 4 at 1/3 each; output 1 takes inputs 1 and 3 at 1/2.
  std::vector<double> m(static_cast<size_t>(in) * out, 0.0);
  if (out < in) {
    for (int o = 0; o < out; ++o) {
      const int members = (in - o + out - 1) / out;
      for (int i = o; i < in; i += out) m[i + static_cast<size_t>(in) * o] = 1.0 / members;
    }
  } else {
    // Upmix: with 2 in and 5 out, the outputs copy inputs 0, 1, 0, 1, 0 at full weight.
    for (int o = 0; o < out; ++o) m[(o % in) + static_cast<size_t>(in) * o] = 1.0;
  }
  return m;
}

}  // namespace

// Every width other than 16 maps to S32; only 24 sets packed24.
SampleSpec integerSpec(int rate, int channels, int bitsPerSample) {
  SampleSpec s;
  s.rate = rate;
  s.channels = channels;
  s.format = bitsPerSample == 16 ? AV_SAMPLE_FMT_S16 : AV_SAMPLE_FMT_S32;
  s.packed24 = bitsPerSample == 24;
  return s;
}

// Rates must be whole: 44100.5 differs from its int cast and fails. A single channel flagged
// non-interleaved counts as interleaved.
bool pcmSpecOf(const AudioStreamBasicDescription& d, SampleSpec& spec) {
  const AudioFormatFlags flags = d.mFormatFlags;
  if (d.mFormatID != kAudioFormatLinearPCM || (flags & kAudioFormatFlagIsBigEndian) ||
      !(flags & kAudioFormatFlagIsPacked) || d.mFramesPerPacket != 1) {
    return false;
  }
  if (!(d.mSampleRate >= 1 && d.mSampleRate <= 768000) || d.mSampleRate != static_cast<int>(d.mSampleRate) ||
      d.mChannelsPerFrame < 1 || d.mChannelsPerFrame > 64) {
    return false;
  }
  const bool planar = (flags & kAudioFormatFlagIsNonInterleaved) != 0 && d.mChannelsPerFrame > 1;
  const bool isFloat = (flags & kAudioFormatFlagIsFloat) != 0;
  const bool isSigned = (flags & kAudioFormatFlagIsSignedInteger) != 0;
  SampleSpec s;
  s.rate = static_cast<int>(d.mSampleRate);
  s.channels = static_cast<int>(d.mChannelsPerFrame);
  AVSampleFormat format = AV_SAMPLE_FMT_NONE;
  if (isFloat) {
    if (d.mBitsPerChannel == 32) format = AV_SAMPLE_FMT_FLT;
    if (d.mBitsPerChannel == 64) format = AV_SAMPLE_FMT_DBL;
  } else if (isSigned) {
    if (d.mBitsPerChannel == 16) format = AV_SAMPLE_FMT_S16;
    if (d.mBitsPerChannel == 32) format = AV_SAMPLE_FMT_S32;
    // run widens plane 0 only, so packed 24-bit is allowed only interleaved.
    if (d.mBitsPerChannel == 24 && !planar) {
      format = AV_SAMPLE_FMT_S32;
      s.packed24 = true;
    }
  } else if (d.mBitsPerChannel == 8) {
    format = AV_SAMPLE_FMT_U8;
  }
  if (format == AV_SAMPLE_FMT_NONE) return false;
  const UInt32 sampleBytes = d.mBitsPerChannel / 8;
  // A planar mBytesPerFrame covers one channel's sample: two-channel float must claim 4 when
  // planar and 8 when interleaved.
  if (d.mBytesPerFrame != (planar ? 1 : d.mChannelsPerFrame) * sampleBytes) return false;
  s.format = planar ? av_get_planar_sample_fmt(format) : format;
  spec = s;
  return true;
}

SampleConverter::~SampleConverter() { swr_free(&swr_); }

int SampleConverter::configure(const SampleSpec& in, const SampleSpec& out) {
  // Freeing first means a failed configure leaves no context, while in_, out_ and the counters
  // keep their earlier values.
  swr_free(&swr_);
  AVChannelLayout inLayout{};
  AVChannelLayout outLayout{};
  // Unspecified order carries only a count, so any count up to 64 passes without a named layout.
  inLayout.order = AV_CHANNEL_ORDER_UNSPEC;
  inLayout.nb_channels = in.channels;
  outLayout.order = AV_CHANNEL_ORDER_UNSPEC;
  outLayout.nb_channels = out.channels;
  int rc = swr_alloc_set_opts2(&swr_, &outLayout, static_cast<AVSampleFormat>(out.format), out.rate, &inLayout,
                               static_cast<AVSampleFormat>(in.format), in.rate, 0, nullptr);
  if (rc >= 0 && in.channels != out.channels) {
    const std::vector<double> m = channelMatrix(in.channels, out.channels);
    // The stride in.channels matches the matrix[i + in * o] layout from channelMatrix.
    rc = swr_set_matrix(swr_, m.data(), in.channels);
  }
  if (rc >= 0) rc = swr_init(swr_);
  if (rc < 0) {
    swr_free(&swr_);
    return rc;
  }
  in_ = in;
  out_ = out;
  taken_ = 0;
  given_ = 0;
  silenceFed_ = false;
  return 0;
}

int SampleConverter::convert(uint8_t* const* out, int room, const uint8_t* const* in, int inFrames) {
  if (swr_ == nullptr) return AVERROR(EINVAL);
  // Once silence went in behind the input, what the filter holds is the silence's: only what is
  // still due comes out.
  if (in != nullptr && (inFrames > 0 || !silenceFed_)) {
    // Real input ends the silence phase, so a later flush may feed silence again.
    if (inFrames > 0) silenceFed_ = false;
    const int rc = run(out, room, in, inFrames);
    if (rc >= 0) {
      // Counted only on success; taken_ sets what is due and given_ what was already delivered.
      taken_ += inFrames;
      given_ += rc;
    }
    return rc;
  }
  int rc = 0;
  if (!silenceFed_) {
    // A null input makes swr_convert flush; if the flush fills room, the rest waits for the next
    // call.
    rc = run(out, room, nullptr, 0);
    if (rc < 0) return rc;
    given_ += rc;
    if (rc == room) return rc;
  }
  const int more = runOnSilence(out, rc, room);
  return more < 0 ? more : rc + more;
}

int64_t SampleConverter::dueFrames() const {
  // The 128-bit product cannot overflow for any int64 count; the result rounds down, so 1000
  // frames from 44100 to 48000 Hz are due 1088 (1088.43).
  return static_cast<int64_t>(static_cast<__int128>(taken_) * out_.rate / in_.rate);
}

int SampleConverter::runOnSilence(uint8_t* const* out, int at, int room) {
  // Nothing is fed when the output already reached the due count or no room is left.
  const int64_t missing = dueFrames() - given_;
  if (missing <= 0 || at >= room) return 0;
  // Set before feeding, so later calls without real input stop at the due count instead of
  // draining silence out as output.
  silenceFed_ = true;
  const int wanted = static_cast<int>(std::min<int64_t>(missing, room - at));
  constexpr int kChunk = 4096;
  const bool planarIn = av_sample_fmt_is_planar(static_cast<AVSampleFormat>(in_.format)) != 0;
  const int sampleBytes = in_.packed24 ? 3 : av_get_bytes_per_sample(static_cast<AVSampleFormat>(in_.format));
  const bool unsigned8 = in_.format == AV_SAMPLE_FMT_U8 || in_.format == AV_SAMPLE_FMT_U8P;
  const std::vector<uint8_t> silence(static_cast<size_t>(kChunk) * sampleBytes * (planarIn ? 1 : in_.channels),
                                     unsigned8 ? 0x80 : 0);
  // All plane pointers share one silent buffer; unsigned 8-bit silence is the midpoint 0x80 rather
  // than 0.
  const std::vector<const uint8_t*> inPlanes(static_cast<size_t>(in_.channels), silence.data());
  const bool planarOut = av_sample_fmt_is_planar(static_cast<AVSampleFormat>(out_.format)) != 0;
  const int outSampleBytes = out_.packed24 ? 3 : av_get_bytes_per_sample(static_cast<AVSampleFormat>(out_.format));
  // The caller's buffer holds 3-byte samples for packed 24-bit, so stereo packed24 advances 6
  // bytes a frame.
  const int outStride = outSampleBytes * (planarOut ? 1 : out_.channels);
  std::vector<uint8_t*> outPlanes(planarOut ? static_cast<size_t>(out_.channels) : 1);
  // Enough silence for the filter to reach every frame due, with its whole length to spare; past
  // that the filter holds nothing more of the input.
  const int64_t limit = (static_cast<int64_t>(wanted) + 1) * in_.rate / out_.rate + (int64_t{1} << 22);
  int produced = 0;
  for (int64_t fed = 0; produced < wanted && fed < limit; fed += kChunk) {
    for (size_t p = 0; p < outPlanes.size(); ++p) {
      // Pointers are rebuilt each chunk so every run writes after the frames already produced.
      outPlanes[p] = out[p] + static_cast<ptrdiff_t>(at + produced) * outStride;
    }
    // Room is only what is still wanted, so the silence never yields more than the missing frames.
    const int rc = run(outPlanes.data(), wanted - produced, inPlanes.data(), kChunk);
    if (rc < 0) return rc;
    produced += rc;
  }
  // run does not count output, so given_ is raised here once.
  given_ += produced;
  return produced;
}

int SampleConverter::run(uint8_t* const* out, int room, const uint8_t* const* in, int inFrames) {
  const uint8_t* widened = nullptr;
  const uint8_t* const* inPlanes = in;
  // The scratch holds frames times channels 32-bit values, all unpacked from plane 0.
  if (in != nullptr && in_.packed24 && inFrames > 0) {
    inScratch_.resize(static_cast<size_t>(inFrames) * in_.channels);
    unpack24(in[0], inScratch_.size(), inScratch_.data());
    widened = reinterpret_cast<const uint8_t*>(inScratch_.data());
    inPlanes = &widened;
  }
  uint8_t* narrowTarget = nullptr;
  uint8_t* const* outPlanes = out;
  // Output goes to scratch sized for room frames; only the rc frames written are packed into the
  // caller's plane 0.
  if (out_.packed24 && out != nullptr) {
    outScratch_.resize(static_cast<size_t>(room) * out_.channels);
    narrowTarget = reinterpret_cast<uint8_t*>(outScratch_.data());
    outPlanes = &narrowTarget;
  }
  const int rc =
      swr_convert(swr_, const_cast<uint8_t**>(outPlanes), room, const_cast<const uint8_t**>(inPlanes), inFrames);
  if (rc > 0 && out_.packed24 && out != nullptr) {
    pack24(outScratch_.data(), static_cast<size_t>(rc) * out_.channels, out[0]);
  }
  return rc;
}

// Passing out_.rate makes swr_get_delay count in output frames.
int64_t SampleConverter::delayedFrames() const { return swr_ == nullptr ? 0 : swr_get_delay(swr_, out_.rate); }

}  // namespace audioconverter
