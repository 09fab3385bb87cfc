// One I/O cycle of a device: input units and IOProcs get the device's signal (or, on an aggregate
// device, its tap's audio), output units are pulled, and what they play reaches the taps.
#include <cmath>
#include <filesystem>
#include <fstream>

#include "internal.h"

using namespace coreaudio_sim::detail;
using coreaudio_sim::DeviceSpec;
using coreaudio_sim::ScopeSpec;
using coreaudio_sim::SignalSpec;
using coreaudio_sim::UnitPropertySet;

namespace {

constexpr double kTwoPi = 6.283185307179586;
// The played record keeps at most this many seconds of mono frames, counted at the device's spec
// sample rate.
constexpr size_t kPlayedLimitSeconds = 30;
// Each tap's mix keeps at most this many seconds of interleaved stereo at the tap's own rate.
constexpr size_t kTapMixLimitSeconds = 2;

// Ignores time and rate and writes zeros into every frame and channel.
class Silence final : public Signal {
 public:
  void render(double, UInt32 frames, double, UInt32 channels, float* out) const override {
    std::fill(out, out + static_cast<size_t>(frames) * channels, 0.0f);
  }
};

class Sine final : public Signal {
 public:
  Sine(double f, double a) : f_(f), a_(a) {}
  void render(double t0, UInt32 frames, double rate, UInt32 channels, float* out) const override {
    // The phase comes from absolute device time so that cycles join without a click.
    for (UInt32 i = 0; i < frames; ++i) {
      const double t = t0 + i / rate;
      // Only the fractional part of the elapsed cycles goes into sin, which keeps its argument in
      // [0, 2π); for example, f 440 at t 1.0025 gives 441.1 cycles, so sin(2π·0.1).
      const double cycles = f_ * t - std::floor(f_ * t);
      const auto v = static_cast<float>(a_ * std::sin(kTwoPi * cycles));
      for (UInt32 c = 0; c < channels; ++c) out[static_cast<size_t>(i) * channels + c] = v;
    }
  }

 private:
  double f_, a_;
};

// Holds mono samples at the file's rate and resamples them to the requested rate by linear
// interpolation, writing the same value to every channel.
class FilePcm final : public Signal {
 public:
  FilePcm(std::vector<float> samples, double rate, bool loop) : s_(std::move(samples)), rate_(rate), loop_(loop) {}
  void render(double t0, UInt32 frames, double rate, UInt32 channels, float* out) const override {
    const double n = static_cast<double>(s_.size());
    for (UInt32 i = 0; i < frames; ++i) {
      // Position in file samples is device time times the file's rate; for example, t0 1.0, i 0
      // and a 44100 file give position 44100.
      double pos = (t0 + i / rate) * rate_;
      float v = 0.0f;
      // An empty file, or a non-looping file past its end, gives silence; the empty check also
      // keeps fmod away from a zero divisor.
      if (!s_.empty() && (loop_ || pos < n)) {
        pos = std::fmod(pos, n);
        const auto k = static_cast<size_t>(pos);
        const double frac = pos - static_cast<double>(k);
        const float a = s_[k];
        // At the last sample a looping file interpolates toward the first sample, and a
        // non-looping one holds the last value.
        const float b = (k + 1 < s_.size()) ? s_[k + 1] : (loop_ ? s_[0] : a);
        v = static_cast<float>(a + (b - a) * frac);
      }
      for (UInt32 c = 0; c < channels; ++c) out[static_cast<size_t>(i) * channels + c] = v;
    }
  }

 private:
  std::vector<float> s_;
  double rate_;
  bool loop_;
};

// The top byte is widened to uint32_t before the 24-bit shift, so the result is built in unsigned
// arithmetic.
uint32_t le32(const uint8_t* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (uint32_t(p[3]) << 24); }
uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

// A bounds-checked reader of PCM WAV files (16-bit integer or 32-bit float), mixed to mono.
bool readWav(const std::string& path, std::vector<float>& out, double& rate) {
  // A pipe or a device (/dev/zero) would never come to an end.
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) return false;
  std::ifstream f(path, std::ios::binary);
  if (!f) return false;
  std::vector<uint8_t> b((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  if (b.size() < 12 || std::memcmp(b.data(), "RIFF", 4) != 0 || std::memcmp(b.data() + 8, "WAVE", 4) != 0) return false;
  uint16_t format = 0, channels = 0, bits = 0;
  uint32_t sampleRate = 0;
  size_t pos = 12;
  // Walks the RIFF chunks from byte 12; each chunk has an 8-byte header of tag and little-endian
  // size.
  while (pos + 8 <= b.size()) {
    const uint32_t size = le32(b.data() + pos + 4);
    const size_t body = pos + 8;
    // Written as a subtraction so that a huge declared size cannot overflow the comparison; a
    // chunk running past the file fails the whole read.
    if (size > b.size() - body) return false;
    // Takes format at offset 0, channels at 2, rate at 4 and bits at 14 of the chunk body; a later
    // fmt chunk overwrites an earlier one.
    if (std::memcmp(b.data() + pos, "fmt ", 4) == 0 && size >= 16) {
      format = le16(b.data() + body);
      channels = le16(b.data() + body + 2);
      sampleRate = le32(b.data() + body + 4);
      bits = le16(b.data() + body + 14);
    } else if (std::memcmp(b.data() + pos, "data", 4) == 0) {
      // A data chunk met before any fmt chunk leaves channels and rate at 0, so the read fails.
      if (channels == 0 || sampleRate == 0) return false;
      const bool pcm16 = format == 1 && bits == 16;
      const bool float32 = format == 3 && bits == 32;
      if (!pcm16 && !float32) return false;
      const size_t frameBytes = static_cast<size_t>(channels) * bits / 8;
      // A trailing partial frame is dropped; for example, stereo 16-bit has 4-byte frames, so a
      // 10-byte data chunk yields 2 frames.
      const size_t frames = size / frameBytes;
      out.assign(frames, 0.0f);
      for (size_t i = 0; i < frames; ++i) {
        float sum = 0;
        for (size_t c = 0; c < channels; ++c) {
          const uint8_t* p = b.data() + body + i * frameBytes + c * bits / 8;
          if (pcm16) {
            sum += static_cast<int16_t>(le16(p)) / 32768.0f;
          } else {
            float v;
            std::memcpy(&v, p, 4);
            sum += v;
          }
        }
        // Channels are averaged to mono.
        out[i] = sum / channels;
      }
      rate = sampleRate;
      return true;
    }
    // Chunk bodies are padded to an even length, so a 5-byte body puts the next chunk at body + 6.
    pos = body + size + (size & 1);
  }
  return false;
}

// Writes interleaved float samples in a client format into the buffers of a list.
OSStatus writeClient(const AudioStreamBasicDescription& f, const float* src, UInt32 frames, AudioBufferList* list,
                     std::vector<uint8_t>& storage) {
  const UInt32 ch = f.mChannelsPerFrame;
  const bool nonInterleaved = f.mFormatFlags & kAudioFormatFlagIsNonInterleaved;
  const UInt32 bytesPerSample = f.mBitsPerChannel / 8;
  const UInt32 buffers = nonInterleaved ? ch : 1;
  const UInt32 perBuffer = frames * bytesPerSample * (nonInterleaved ? 1 : ch);
  if (list->mNumberBuffers < buffers) return kAudio_ParamError;
  bool needStorage = false;
  for (UInt32 b = 0; b < buffers; ++b) needStorage |= list->mBuffers[b].mData == nullptr;
  // Once any buffer lacks data, storage is sized for all buffers, so each missing buffer's slot
  // exists at its offset.
  if (needStorage) storage.assign(static_cast<size_t>(perBuffer) * buffers, 0);
  for (UInt32 b = 0; b < buffers; ++b) {
    AudioBuffer& buf = list->mBuffers[b];
    if (!buf.mData) {
      buf.mData = storage.data() + static_cast<size_t>(b) * perBuffer;
    } else if (buf.mDataByteSize < perBuffer) {
      return kAudio_ParamError;
    }
    // Sizes are set to exactly what was written; for example, 512 frames of interleaved stereo
    // 16-bit gives 2048 bytes.
    buf.mDataByteSize = perBuffer;
    buf.mNumberChannels = nonInterleaved ? 1 : ch;
    auto* dst = static_cast<uint8_t*>(buf.mData);
    const UInt32 chans = nonInterleaved ? 1 : ch;
    for (UInt32 i = 0; i < frames; ++i) {
      for (UInt32 c = 0; c < chans; ++c) {
        // Non-interleaved buffer b carries source channel b; an interleaved buffer walks all
        // channels of frame i.
        const float v = src[static_cast<size_t>(i) * ch + (nonInterleaved ? b : c)];
        uint8_t* p = dst + (static_cast<size_t>(i) * chans + c) * bytesPerSample;
        // Integer formats are clamped to [-1, 1] before scaling; float formats store the sample
        // unclamped, as a double when the width is not 4 bytes.
        const float clamped = std::max(-1.0f, std::min(1.0f, v));
        if (f.mFormatFlags & kAudioFormatFlagIsFloat) {
          if (bytesPerSample == 4) {
            std::memcpy(p, &v, 4);
          } else {
            const double d = v;
            std::memcpy(p, &d, 8);
          }
        } else if (bytesPerSample == 2) {
          const auto s = static_cast<int16_t>(std::lrint(clamped * 32767.0f));
          std::memcpy(p, &s, 2);
        } else if (bytesPerSample == 3) {
          const auto s = static_cast<int32_t>(std::lrint(clamped * 8388607.0f));
          p[0] = s & 0xFF;
          p[1] = (s >> 8) & 0xFF;
          p[2] = (s >> 16) & 0xFF;
        } else {
          // Any other integer width is written as 32-bit, scaled in double so that 2147483647 is
          // exact.
          const auto s = static_cast<int32_t>(std::llrint(static_cast<double>(clamped) * 2147483647.0));
          std::memcpy(p, &s, 4);
        }
      }
    }
  }
  return noErr;
}

// Reads interleaved float samples back from buffers in a client format.
std::vector<float> readClient(const AudioStreamBasicDescription& f, const AudioBufferList* list, UInt32 frames) {
  const UInt32 ch = f.mChannelsPerFrame;
  const bool nonInterleaved = f.mFormatFlags & kAudioFormatFlagIsNonInterleaved;
  const UInt32 bytesPerSample = f.mBitsPerChannel / 8;
  std::vector<float> out(static_cast<size_t>(frames) * ch, 0.0f);
  for (UInt32 i = 0; i < frames; ++i) {
    for (UInt32 c = 0; c < ch; ++c) {
      const AudioBuffer& buf = list->mBuffers[nonInterleaved ? c : 0];
      const size_t index = nonInterleaved ? i : static_cast<size_t>(i) * ch + c;
      if (!buf.mData || (index + 1) * bytesPerSample > buf.mDataByteSize) continue;
      const uint8_t* p = static_cast<const uint8_t*>(buf.mData) + index * bytesPerSample;
      float v = 0;
      if (f.mFormatFlags & kAudioFormatFlagIsFloat) {
        if (bytesPerSample == 4) {
          std::memcpy(&v, p, 4);
        } else {
          double d;
          std::memcpy(&d, p, 8);
          v = static_cast<float>(d);
        }
      } else if (bytesPerSample == 2) {
        int16_t s;
        std::memcpy(&s, p, 2);
        v = s / 32768.0f;
      } else if (bytesPerSample == 3) {
        // The top byte is read as int8_t, so the 24-bit value is sign-extended.
        int32_t s = p[0] | (p[1] << 8) | (static_cast<int8_t>(p[2]) * 65536);
        v = s / 8388608.0f;
      } else {
        int32_t s;
        std::memcpy(&s, p, 4);
        v = static_cast<float>(s / 2147483648.0);
      }
      out[static_cast<size_t>(i) * ch + c] = v;
    }
  }
  return out;
}

// Per-thread, so that AudioUnitRender called from an input callback on an engine thread sees only
// that thread's cycle.
thread_local RenderContext t_render;

// A snapshot of the device taken under the machine lock, so consumers run without holding it.
struct CycleInfo {
  AudioObjectID device;
  double rate;
  UInt32 frames;
  double t0;
  AudioTimeStamp time;
  std::shared_ptr<const Signal> signal;
  ScopeSpec input;
  ScopeSpec output;
  bool aggregate;
  AudioObjectID tap;
};

// What an output played goes to the device's played record and into every tap's mix.
void deliverPlayed(Machine& m, const CycleInfo& cycle, const std::vector<float>& samples, UInt32 channels, double rate,
                   UInt32 frames) {
  m.deliverPlayed(cycle.device, samples, channels, rate, frames);
}

}  // namespace

// Mixes the samples to mono into the device's played record, then gives every tap a stereo copy
// resampled to the tap's rate by taking the nearest earlier frame. Taps get the audio even when
// the device is no longer found.
void coreaudio_sim::detail::Machine::deliverPlayed(AudioObjectID device, const std::vector<float>& samples,
                                                   UInt32 channels, double rate, UInt32 frames) {
  // Zero channels or frames return early, which also keeps `frames - 1` and `channels - 1` from
  // wrapping below.
  if (channels == 0 || frames == 0) return;
  Machine& m = *this;
  std::lock_guard lock(m.mu);
  if (Device* d = m.device(device)) {
    for (UInt32 i = 0; i < frames; ++i) {
      float sum = 0;
      for (UInt32 c = 0; c < channels; ++c) sum += samples[static_cast<size_t>(i) * channels + c];
      d->played.push_back(sum / channels);
    }
    // For example, 48000 Hz keeps 1,440,000 frames; older frames are erased from the front.
    const size_t limit = static_cast<size_t>(d->spec.sampleRate) * kPlayedLimitSeconds;
    if (d->played.size() > limit) d->played.erase(d->played.begin(), d->played.end() - limit);
  }
  for (auto& [id, tap] : m.taps) {
    const double tapRate = tap.format.mSampleRate;
    // For example, 512 frames at 44100 sent to a 48000 tap gives llround(557.28), that is, 557
    // frames.
    const auto outFrames = static_cast<size_t>(std::llround(frames * tapRate / rate));
    for (size_t i = 0; i < outFrames; ++i) {
      const double pos = i * rate / tapRate;
      // Clamped so that rounding never reads past the last source frame.
      const auto k = std::min(static_cast<size_t>(pos), static_cast<size_t>(frames - 1));
      for (UInt32 c = 0; c < 2; ++c) {
        // Mono audio is copied to both tap channels; with more than two source channels, only the
        // first two are used.
        const UInt32 src = std::min(c, channels - 1);
        tap.mix.push_back(samples[k * channels + src]);
      }
    }
    // For example, a 48000 tap holds 192000 samples; the oldest ones are dropped first.
    const size_t limit = static_cast<size_t>(tapRate) * 2 * kTapMixLimitSeconds;
    while (tap.mix.size() > limit) tap.mix.pop_front();
  }
}

namespace {

AudioStreamBasicDescription deviceFloatFormat(double rate, UInt32 channels) {
  return pcmFormat(rate, channels, 32, true);
}

// The callback and format are copied under the unit lock, and the callback is called without that
// lock, because AudioUnitRender inside it takes u.mu again.
void runInputUnit(const CycleInfo& cycle, Consumer& consumer) {
  UnitRecord& u = *consumer.unit;
  AURenderCallbackStruct cb;
  AudioStreamBasicDescription f;
  {
    std::lock_guard lock(u.mu);
    cb = u.inputCallback;
    f = u.hasInputClientFormat ? u.inputClientFormat : deviceFloatFormat(cycle.rate, cycle.input.channels);
  }
  if (!cb.inputProc) return;
  // Frames are counted at the client rate; for example, 512 device frames at 48000 with a 44100
  // client give 470.
  const auto frames = static_cast<UInt32>(std::llround(cycle.frames * f.mSampleRate / cycle.rate));
  // Channels are at least 1, so a device with no input channels still gives a usable default
  // format.
  t_render = {&u, cycle.signal, cycle.t0, cycle.rate, std::max<UInt32>(cycle.input.channels, 1)};
  AudioUnitRenderActionFlags flags = 0;
  AudioTimeStamp ts = cycle.time;
  // Bus 1 with a null buffer list: the callback must pull the samples itself through
  // AudioUnitRender.
  cb.inputProc(cb.inputProcRefCon, &flags, &ts, 1, frames, nullptr);
  // Cleared so that AudioUnitRender outside the callback returns
  // kAudioUnitErr_CannotDoInCurrentContext.
  t_render = {};
}

void runOutputUnit(Machine& m, const CycleInfo& cycle, Consumer& consumer) {
  UnitRecord& u = *consumer.unit;
  AURenderCallbackStruct cb;
  AudioStreamBasicDescription f;
  {
    std::lock_guard lock(u.mu);
    cb = u.renderCallback;
    f = u.hasOutputClientFormat ? u.outputClientFormat : deviceFloatFormat(cycle.rate, cycle.output.channels);
  }
  if (!cb.inputProc) return;
  const auto frames = static_cast<UInt32>(std::llround(cycle.frames * f.mSampleRate / cycle.rate));
  const bool nonInterleaved = f.mFormatFlags & kAudioFormatFlagIsNonInterleaved;
  const UInt32 buffers = nonInterleaved ? f.mChannelsPerFrame : 1;
  const UInt32 perBuffer = frames * (f.mBitsPerChannel / 8) * (nonInterleaved ? 1 : f.mChannelsPerFrame);
  // Zeroed, so a callback that writes nothing plays silence.
  std::vector<uint8_t> storage(static_cast<size_t>(perBuffer) * buffers, 0);
  std::vector<uint8_t> listBytes(AudioBufferListByteSize(buffers), 0);
  auto* list = reinterpret_cast<AudioBufferList*>(listBytes.data());
  list->mNumberBuffers = buffers;
  for (UInt32 b = 0; b < buffers; ++b) {
    list->mBuffers[b].mNumberChannels = nonInterleaved ? 1 : f.mChannelsPerFrame;
    list->mBuffers[b].mDataByteSize = perBuffer;
    list->mBuffers[b].mData = storage.data() + static_cast<size_t>(b) * perBuffer;
  }
  AudioUnitRenderActionFlags flags = 0;
  AudioTimeStamp ts = cycle.time;
  const OSStatus status = cb.inputProc(cb.inputProcRefCon, &flags, &ts, 0, frames, list);
  if (status != noErr || !consumer.active) return;  // an under-run or a unit stopped meanwhile plays nothing
  std::vector<float> played = readClient(f, list, frames);
  deliverPlayed(m, cycle, played, f.mChannelsPerFrame, f.mSampleRate, frames);
}

// The input comes from the tap's mix plus other apps' audio on an aggregate device, and from the
// device's signal otherwise. It is converted to the device's physical format, and the IOProc's
// float output is delivered as played audio.
void runIOProc(Machine& m, const CycleInfo& cycle, Consumer& consumer) {
  IOProcRecord& p = *consumer.ioProc;
  const UInt32 inCh = cycle.input.channels;
  const UInt32 outCh = cycle.output.channels;
  std::vector<float> in(static_cast<size_t>(cycle.frames) * inCh, 0.0f);
  if (inCh > 0) {
    if (cycle.aggregate) {
      std::shared_ptr<const Signal> other;
      bool permitted;
      {
        std::lock_guard lock(m.mu);
        permitted = m.tapPermission;
        other = m.otherAppAudio;
        auto it = m.taps.find(cycle.tap);
        if (it != m.taps.end()) {
          auto& mix = it->second.mix;
          // When the mix holds fewer samples than the cycle needs, the rest of the input stays
          // zero.
          const size_t n = std::min(mix.size(), in.size());
          std::copy(mix.begin(), mix.begin() + static_cast<long>(n), in.begin());
          // Consumed samples are removed, so the next cycle reads on from where this one stopped.
          mix.erase(mix.begin(), mix.begin() + static_cast<long>(n));
        } else {
          permitted = false;  // the tap is gone: nothing to hear
        }
      }
      // Without permission the input is all zeros, and other apps' audio is not added either.
      if (!permitted) {
        std::fill(in.begin(), in.end(), 0.0f);
      } else if (other) {
        std::vector<float> extra(in.size());
        other->render(cycle.t0, cycle.frames, cycle.rate, inCh, extra.data());
        for (size_t i = 0; i < in.size(); ++i) in[i] += extra[i];
      }
    } else if (cycle.signal) {
      cycle.signal->render(cycle.t0, cycle.frames, cycle.rate, inCh, in.data());
    }
  }
  std::vector<uint8_t> inList(AudioBufferListByteSize(1), 0), outList(AudioBufferListByteSize(1), 0);
  auto* input = reinterpret_cast<AudioBufferList*>(inList.data());
  auto* output = reinterpret_cast<AudioBufferList*>(outList.data());
  std::vector<uint8_t> inBytes;
  if (inCh > 0) {
    // The input is encoded in the device's input scope format; with no channels, the list stays
    // zeroed with no buffers.
    AudioStreamBasicDescription f = pcmFormat(cycle.rate, inCh, cycle.input.bitsPerChannel, cycle.input.isFloat);
    input->mNumberBuffers = 1;
    // A null mData makes writeClient place the bytes in inBytes, which lives until the call
    // returns.
    input->mBuffers[0] = {inCh, 0, nullptr};
    writeClient(f, in.data(), cycle.frames, input, inBytes);
  }
  std::vector<float> out(static_cast<size_t>(cycle.frames) * outCh, 0.0f);
  if (outCh > 0) {
    output->mNumberBuffers = 1;
    output->mBuffers[0] = {outCh, static_cast<UInt32>(out.size() * sizeof(float)), out.data()};
  }
  AudioTimeStamp now = cycle.time, inTime = cycle.time, outTime = cycle.time;
  p.proc(cycle.device, &now, input, &inTime, output, &outTime, p.clientData);
  // Audio played through an aggregate device, or by a consumer stopped during the call, is not
  // delivered.
  if (outCh > 0 && consumer.active && !cycle.aggregate) deliverPlayed(m, cycle, out, outCh, cycle.rate, cycle.frames);
}

// Plays the front of an audio queue for one cycle; buffers played to their end go back.
void runQueue(Machine& m, const CycleInfo& cycle, Consumer& consumer) {
  QueueRecord& q = *consumer.queue;
  const UInt32 channels = q.format.mChannelsPerFrame;
  // Frames are counted at the queue's own rate, and buffer bytes are read as 32-bit float samples.
  const auto frames = static_cast<UInt32>(std::llround(cycle.frames * q.format.mSampleRate / cycle.rate));
  std::vector<float> out(static_cast<size_t>(frames) * channels, 0.0f);
  {
    std::lock_guard lock(q.mu);
    size_t want = out.size() * sizeof(float), written = 0;
    while (want > 0 && !q.enqueued.empty()) {
      AudioQueueBuffer* b = q.enqueued.front();
      const size_t available = b->mAudioDataByteSize > q.readOffset ? b->mAudioDataByteSize - q.readOffset : 0;
      // Rounded down to whole floats; for example, with 10 bytes left only 8 are copied, and the 2
      // left over count as the end of the buffer.
      const size_t n = std::min(want, available) / sizeof(float) * sizeof(float);
      std::memcpy(reinterpret_cast<uint8_t*>(out.data()) + written, static_cast<uint8_t*>(b->mAudioData) + q.readOffset,
                  n);
      written += n;
      want -= n;
      q.readOffset += n;
      if (available - n < sizeof(float)) {  // played to its end (a partial sample at the end is dropped)
        q.enqueued.pop_front();
        q.readOffset = 0;
        q.returned.push_back(b);
        // Wakes the queue's callback thread to hand the buffer back.
        q.cv.notify_all();
      }
    }
  }
  // When the queue runs dry, the rest of the cycle plays as zeros.
  if (consumer.active) m.deliverPlayed(cycle.device, out, channels, q.format.mSampleRate, frames);
}

}  // namespace

namespace coreaudio_sim::detail {

std::shared_ptr<const Signal> makeSignal(const SignalSpec& spec) {
  switch (spec.kind) {
    case SignalSpec::Kind::Sine:
      return std::make_shared<Sine>(spec.frequency, spec.amplitude);
    case SignalSpec::Kind::File: {
      std::vector<float> samples;
      double rate = 0;
      if (readWav(spec.path, samples, rate)) return std::make_shared<FilePcm>(std::move(samples), rate, spec.loop);
      return std::make_shared<Silence>();  // an unreadable file sounds like nothing
    }
    case SignalSpec::Kind::Silence:
      break;
  }
  return std::make_shared<Silence>();
}

// Takes a snapshot under the lock and advances the sample time even for a stalled or dead device,
// then runs the active consumers in list order without the lock. Returns the cycle's period for
// pacing, or 0.01 when the device is gone.
double Machine::runCycle(AudioObjectID id, const std::vector<std::shared_ptr<Consumer>>& consumers, bool clockStarts) {
  CycleInfo cycle{};
  bool stalled;
  {
    std::lock_guard lock(mu);
    Device* d = device(id);
    if (!d) return 0.01;
    cycle.device = id;
    // A zero rate or buffer size falls back to 48000 Hz and 512 frames.
    cycle.rate = d->spec.sampleRate > 0 ? d->spec.sampleRate : 48000.0;
    cycle.frames = d->spec.bufferFrames > 0 ? d->spec.bufferFrames : 512;
    cycle.t0 = d->sampleTime / cycle.rate;
    cycle.signal = d->signal;
    cycle.input = d->spec.input;
    cycle.output = d->spec.output;
    cycle.aggregate = d->aggregate;
    cycle.tap = d->tap;
    stalled = d->stalled || !d->alive;
    // Host time follows the device's clock, as on real hardware: scheduling delays of this thread
    // never show in it. A new rate goes on from where the clock is.
    auto clockAt = [&d](double sampleTime) {
      const double seconds = (sampleTime - d->clockSampleTime) / d->clockRate;
      return d->clockHostTime + static_cast<UInt64>(std::llround(seconds * kHostTimeTicksPerSecond));
    };
    // On a start, the clock anchors at the current host time; on a rate change, it first reads the
    // time under the old rate, then re-anchors. For example, a clock at 48000 Hz and 48000 frames
    // on reads as clockHostTime plus one second of ticks.
    if (clockStarts || d->clockRate == 0 || d->clockRate != cycle.rate) {
      d->clockHostTime = clockStarts || d->clockRate == 0 ? AudioGetCurrentHostTime() : clockAt(d->sampleTime);
      d->clockSampleTime = d->sampleTime;
      d->clockRate = cycle.rate;
    }
    cycle.time.mSampleTime = d->sampleTime;
    // The signed skew is added after the clock value, so a negative skew moves host time back.
    cycle.time.mHostTime = static_cast<UInt64>(static_cast<int64_t>(clockAt(d->sampleTime)) + d->hostTimeSkew);
    d->sampleTime += cycle.frames;
  }
  const double period = cycle.frames / cycle.rate;
  // A stalled device lets its time pass but runs no consumer.
  if (stalled) return period;
  cycle.time.mRateScalar = 1.0;
  cycle.time.mFlags = kAudioTimeStampSampleHostTimeValid | kAudioTimeStampRateScalarValid;
  for (auto& c : consumers) {
    if (!c->active) continue;
    switch (c->kind) {
      case Consumer::Kind::InputUnit:
        runInputUnit(cycle, *c);
        break;
      case Consumer::Kind::OutputUnit:
        runOutputUnit(*this, cycle, *c);
        break;
      case Consumer::Kind::IOProc:
        runIOProc(*this, cycle, *c);
        break;
      case Consumer::Kind::Queue:
        runQueue(*this, cycle, *c);
        break;
    }
  }
  return period;
}

}  // namespace coreaudio_sim::detail

// Works only inside an input callback on the engine thread, for the same unit and bus 1; injected
// failures are checked before anything else.
extern "C" OSStatus AudioUnitRender(AudioUnit unit, AudioUnitRenderActionFlags*, const AudioTimeStamp*, UInt32 bus,
                                    UInt32 numberFrames, AudioBufferList* ioData) {
  Machine& m = Machine::get();
  {
    std::lock_guard lock(m.mu);
    OSStatus status;
    if (m.injected("AudioUnitRender", 0, 0, 0, bus, &status)) return status;
  }
  if (!ioData) return kAudio_ParamError;
  RenderContext& ctx = t_render;
  if (!ctx.unit || reinterpret_cast<AudioUnit>(ctx.unit) != unit) return kAudioUnitErr_CannotDoInCurrentContext;
  if (bus != 1) return kAudioUnitErr_InvalidElement;
  AudioStreamBasicDescription f;
  {
    std::lock_guard lock(ctx.unit->mu);
    f = ctx.unit->hasInputClientFormat ? ctx.unit->inputClientFormat
                                       : deviceFloatFormat(ctx.deviceRate, ctx.deviceChannels);
  }
  std::vector<float> samples(static_cast<size_t>(numberFrames) * f.mChannelsPerFrame);
  // Rendered from the cycle's start time at the client rate; with no signal, the zero-filled
  // vector is written.
  if (ctx.signal) ctx.signal->render(ctx.t0, numberFrames, f.mSampleRate, f.mChannelsPerFrame, samples.data());
  // Buffers without mData use the unit's renderStorage, which the next render reassigns.
  return writeClient(f, samples.data(), numberFrames, ioData, ctx.unit->renderStorage);
}
