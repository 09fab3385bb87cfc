// Audio of running streams: the signals, the sample buffers they fill, and the producer that paces
// them.
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <exception>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "internal.h"

namespace screencapture_sim::detail {

namespace {

// Upper bound on a buffer's frames (1 << 20, that is 1048576), checked by loadAudio together with
// the lower bound of 1.
constexpr int kMaxBufferFrames = 1 << 20;

// Reads the whole file as host-order floats. It throws when the file cannot be opened or its size
// is not a multiple of 4 bytes; an empty file yields an empty vector, which Signal plays as
// silence.
std::shared_ptr<const std::vector<float>> readFloatFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::invalid_argument("cannot read audio file " + path);
  const std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (bytes.size() % sizeof(float) != 0)
    throw std::invalid_argument("audio file " + path + " does not hold whole 32-bit floats");
  auto samples = std::make_shared<std::vector<float>>(bytes.size() / sizeof(float));
  if (!bytes.empty()) std::memcpy(samples->data(), bytes.data(), bytes.size());  // little-endian, as the host
  return samples;
}

// One signal, frame after frame from the stream's first.
class Signal {
 public:
  // `file` is the samples loaded by loadAudio and may be null; `rate` is frames per second, used
  // only by the sine.
  Signal(const AudioSignal& spec, std::shared_ptr<const std::vector<float>> file, double rate)
      : spec_(spec), file_(std::move(file)), rate_(rate) {}

  // Each call yields one frame and advances the index, so a buffer of N frames takes N calls and
  // the next buffer continues where this one ended.
  float next() {
    const int64_t index = index_++;
    switch (spec_.kind) {
      case AudioSignal::Kind::Silence:
        return 0.0f;
      case AudioSignal::Kind::Sine: {
        // The phase from the frame's index, so that long runs do not drift.
        const double cycles = std::fmod(spec_.frequency * static_cast<double>(index), rate_) / rate_;
        // For 440 Hz at rate 16000, frame 100 gives fmod(44000, 16000) = 12000, so 0.75 cycles;
        // sin(1.5 pi) = -1, times amplitude 0.5 gives -0.5.
        return static_cast<float>(spec_.amplitude * std::sin(2.0 * M_PI * cycles));
      }
      case AudioSignal::Kind::File: {
        // A null or empty file plays silence; the check also keeps the modulo below from dividing
        // by zero.
        if (!file_ || file_->empty()) return 0.0f;
        const auto size = static_cast<int64_t>(file_->size());
        // Past the end without loop, frames are silent; with loop the index wraps, e.g. 4 samples
        // and index 5 give sample 1.
        if (index >= size && !spec_.loop) return 0.0f;
        return (*file_)[static_cast<size_t>(index % size)];
      }
    }
    // Reached only for a kind outside the enumeration.
    return 0.0f;
  }

 private:
  AudioSignal spec_;
  std::shared_ptr<const std::vector<float>> file_;
  double rate_;
  // Frames produced so far, counted from the stream's first.
  int64_t index_ = 0;
};

// Because the layout is non-interleaved, a frame's bytes are one channel's value: 4 for Float32, 2
// for Int16, with 32 or 16 bits per channel.
std::shared_ptr<const opaqueCMFormatDescription> formatOf(double rate, int channels, bool int16) {
  auto format = std::make_shared<opaqueCMFormatDescription>();
  AudioStreamBasicDescription& d = format->audio;
  const UInt32 bytes = int16 ? 2 : 4;
  d.mSampleRate = rate;
  d.mFormatID = kAudioFormatLinearPCM;
  d.mFormatFlags = (int16 ? kAudioFormatFlagIsSignedInteger : kAudioFormatFlagIsFloat) | kAudioFormatFlagIsPacked |
                   kAudioFormatFlagIsNonInterleaved;
  d.mBytesPerPacket = bytes;
  d.mFramesPerPacket = 1;
  d.mBytesPerFrame = bytes;
  d.mChannelsPerFrame = static_cast<UInt32>(channels);
  d.mBitsPerChannel = bytes * 8;
  return format;
}

// A sample of the frames in `mono`, the same in every channel.
std::shared_ptr<opaqueCMSampleBuffer> makeSample(const std::vector<float>& mono, int channels, int32_t rate,
                                                 CMTime time, bool int16) {
  // The data holds the channels one after another. For example, 290 Float32 frames in 2 channels
  // give 1160 bytes per channel, 2320 in all, with channel 1 starting at offset 1160.
  auto sample = std::make_shared<opaqueCMSampleBuffer>();
  sample->presentationTime = time;
  sample->numSamples = static_cast<CMItemCount>(mono.size());
  // The duration is the frame count at the rate, e.g. 290 frames at 16000 is 290/16000 s.
  sample->duration = CMTimeMake(static_cast<int64_t>(mono.size()), rate);
  sample->format = formatOf(rate, channels, int16);
  sample->hasData = true;
  const size_t channelBytes = mono.size() * (int16 ? sizeof(int16_t) : sizeof(float));
  sample->data.resize(channelBytes * static_cast<size_t>(channels));
  // A zero-frame sample keeps its format and hasData but has empty data and duration 0.
  if (channelBytes == 0) return sample;
  if (int16) {
    std::vector<int16_t> values(mono.size());
    for (size_t i = 0; i < mono.size(); ++i)
      values[i] = static_cast<int16_t>(std::lrint(std::clamp(mono[i], -1.0f, 1.0f) * 32767.0f));
    for (int c = 0; c < channels; ++c) std::memcpy(sample->data.data() + c * channelBytes, values.data(), channelBytes);
  } else {
    for (int c = 0; c < channels; ++c) std::memcpy(sample->data.data() + c * channelBytes, mono.data(), channelBytes);
  }
  return sample;
}

// The sample as a fault rule bends it.
void applyFault(opaqueCMSampleBuffer& sample, FaultRule::Mode mode) {
  // Only Invalid, NoFormat and NoData change a built sample here. ZeroFrames and Int16 already
  // shaped it in makeSample, and the caller drops Silent samples.
  switch (mode) {
    case FaultRule::Mode::Invalid:
      sample.valid = false;
      break;
    case FaultRule::Mode::NoFormat:
      sample.format = nullptr;
      break;
    case FaultRule::Mode::NoData:
      sample.hasData = false;
      sample.data.clear();
      break;
    default:
      break;
  }
}

// Hands the sample to every audio output; false once the run is over.
bool deliverAudio(const std::shared_ptr<StreamState>& state, uint64_t run,
                  const std::shared_ptr<opaqueCMSampleBuffer>& sample) {
  // The stream is held weakly; once it is gone the run ends.
  const std::shared_ptr<SCStream> stream = state->self.lock();
  if (!stream) return false;
  Sim& sim = Sim::get();
  // Queued under the stream's lock, so that nothing is queued once a stop has returned.
  std::lock_guard lock(state->mu);
  // No more deliveries are queued once this run counts as stopped.
  if (state->stopped(run)) return false;
  for (const OutputEntry& entry : state->outputsOf(SCStreamOutputTypeAudio)) {
    // pending is raised under the lock before queueing, so the free-running wait for pending to
    // reach 0 covers this delivery.
    state->pending++;
    // The block holds the stream strongly, so the SCStream lives until every queued delivery has
    // run.
    sim.deliverOn(entry.queue, [stream, state, output = entry.output, sample] {
      output->didOutputSampleBuffer(*stream, sample.get(), SCStreamOutputTypeAudio);
      {
        std::lock_guard lock(state->mu);
        state->pending--;
      }
      // Wakes the free-running producer, which waits for pending to return to 0.
      state->cv.notify_all();
    });
  }
  return true;
}

// Each pass builds one buffer. The loop ends when the run is stopped, the stream is gone or
// delivery refuses.
void runAudio(const std::shared_ptr<StreamState>& state, uint64_t run, const AudioJob& job) {
  const AudioSpec& spec = job.source.spec;
  const auto rate = static_cast<int32_t>(job.sampleRate);
  const bool freeRunning = spec.pacing == AudioSpec::Pacing::FreeRunning;
  Signal other(spec.signal, job.source.signalFile, job.sampleRate);
  Signal own(spec.ownSignal, job.source.ownFile, job.sampleRate);
  // The first frame is stamped with the stream clock's time at the start.
  const CMTime now = CMClockGetTime(job.clock);
  // The clock time is converted to frames at the rate, e.g. 1.5 s at 16000 gives 24000. The
  // 128-bit product avoids overflowing value * rate, and an invalid time (no clock) starts at 0.
  const int64_t base =
      CMTimeIsValid(now) ? static_cast<int64_t>(static_cast<__int128>(now.value) * rate / now.timescale) : 0;
  const auto start = std::chrono::steady_clock::now();
  int64_t position = 0;
  std::vector<float> mono;
  for (;;) {
    if (!freeRunning) {
      // Due times count from the run's start, not from the last buffer, so lateness does not add
      // up. With 290 frames at 16000, the first buffer is due at 18.125 ms and the second at 36.25
      // ms.
      const auto due = start + std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(
                                   static_cast<double>(position + spec.bufferFrames) / rate));
      std::unique_lock lock(state->mu);
      // wait_until returns the predicate: true means the run was stopped; false means the due time
      // came.
      if (state->cv.wait_until(lock, due, [&] { return state->stopped(run); })) return;
    }
    std::optional<FaultRule> fault;
    {
      // A run that has been stopped takes no fault: the rule belongs to whatever starts next.
      std::lock_guard lock(state->mu);
      if (state->stopped(run)) return;
      fault = Sim::get().takeFault("audio");
    }
    // Without a rule, Error serves as a neutral mode. Like a rule of mode Error, it matches none
    // of the audio cases, so the buffer stays normal.
    const FaultRule::Mode mode = fault ? fault->mode : FaultRule::Mode::Error;
    mono.assign(mode == FaultRule::Mode::ZeroFrames ? 0 : static_cast<size_t>(spec.bufferFrames), 0.0f);
    // When the process's audio is excluded, the own signal is neither mixed in nor advanced. The
    // sum is not clamped.
    for (float& v : mono) v = job.excludeOwnAudio ? other.next() : other.next() + own.next();
    auto sample =
        makeSample(mono, job.channels, rate, CMTimeMake(base + position, rate), mode == FaultRule::Mode::Int16);
    // Silent buffers still advance the position, so the timestamps and due times skip their
    // frames. A zero-frame buffer adds nothing, so the next buffer is due at once.
    position += static_cast<int64_t>(mono.size());
    if (fault) applyFault(*sample, mode);
    // The buffer is dropped. In free-running pacing there is no wait for outputs, so the next
    // buffer follows straight away.
    if (mode == FaultRule::Mode::Silent) continue;
    if (!deliverAudio(state, run, sample)) return;
    // Free-running pacing waits until every output has finished this buffer, or until the run
    // stops.
    if (freeRunning) {
      std::unique_lock lock(state->mu);
      state->cv.wait(lock, [&] { return state->pending == 0 || state->stopped(run); });
      if (state->stopped(run)) return;
    }
  }
}

}  // namespace

// Checks the buffer size and reads signal files up front, so an invalid spec throws here and
// nothing is stored.
AudioSource loadAudio(const AudioSpec& spec) {
  if (spec.bufferFrames < 1 || spec.bufferFrames > kMaxBufferFrames)
    throw std::invalid_argument("buffer frames must lie in 1 .. " + std::to_string(kMaxBufferFrames));
  AudioSource source{spec, nullptr, nullptr};
  if (spec.signal.kind == AudioSignal::Kind::File) source.signalFile = readFloatFile(spec.signal.path);
  if (spec.ownSignal.kind == AudioSignal::Kind::File) source.ownFile = readFloatFile(spec.ownSignal.path);
  return source;
}

// Takes state and job by value so they live for the whole run. An exception ends this run's audio
// with a message on stderr instead of propagating.
void produceAudio(std::shared_ptr<StreamState> state, uint64_t run, AudioJob job) {
  try {
    runAudio(state, run, job);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "screencapture_sim: audio stopped: %s\n", e.what());
  }
}

}  // namespace screencapture_sim::detail

namespace screencapture_sim {

// The new source replaces sim.audio under sim.mu; when loadAudio throws, the previous audio stays.
void setAudio(const AudioSpec& spec) {
  detail::AudioSource source = detail::loadAudio(spec);  // files are read outside the lock
  detail::Sim& sim = detail::Sim::get();
  std::lock_guard lock(sim.mu);
  sim.audio = std::move(source);
}

// Every channel must have the same frame count; no channels gives a sample of 0 channels and 0
// frames. It throws for a rate below 1.
std::shared_ptr<opaqueCMSampleBuffer> makeAudioSample(const AudioSampleSpec& spec) {
  if (spec.sampleRate < 1) throw std::invalid_argument("the sample rate must be above 0");
  const size_t frames = spec.channels.empty() ? 0 : spec.channels.front().size();
  for (const std::vector<float>& channel : spec.channels)
    if (channel.size() != frames) throw std::invalid_argument("every channel needs the same number of frames");
  const int channels = static_cast<int>(spec.channels.size());
  // A zero-filled buffer fixes the layout, then each channel's frames are copied into its own
  // block.
  auto sample = detail::makeSample(std::vector<float>(frames), channels, spec.sampleRate, spec.presentationTime, false);
  for (int c = 0; c < channels && frames > 0; ++c)
    std::memcpy(sample->data.data() + c * frames * sizeof(float), spec.channels[c].data(), frames * sizeof(float));
  // Otherwise the duration stays frames / rate, as set by makeSample.
  if (CMTimeIsValid(spec.duration)) sample->duration = spec.duration;
  if (!spec.withFormat) sample->format = nullptr;
  return sample;
}

}  // namespace screencapture_sim
