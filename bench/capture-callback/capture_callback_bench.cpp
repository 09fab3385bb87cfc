// CPU time and allocations of the microphone's input callback on the simulated machine in
// free-running mode (48 kHz stereo float, 512-frame buffers): once with a sink that does nothing,
// once with the whole recording chain writing chunk files (roll-overs included).
//   norva-bench-capture-callback <callbacks> <output folder>
// Prints p50/p99 CPU time per callback and allocations per callback for each, then the buffer period.
#include <CoreAudioSim/Control.h>
#include <easylogging++.h>

#include "../../tests/support/quiet_logs.h"
#include "../support/cpu_measure.h"

#include <malloc.h>
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <iostream>
#include <mutex>
#include <string>
#include <vector>

#include "GlobalObjects.h"
#include "MicrophoneAudioSource.h"
#include "ReporterSentry.h"
#include "media_pipeline/chunked_wav_file_sink_mac.h"
#include "media_pipeline/discontinuity_media_filter.h"
#include "media_pipeline/media_pipeline.h"
#include "media_pipeline/resampler_transform.h"

INITIALIZE_EASYLOGGINGPP

// Allocation counting: every malloc-family call made by the measuring thread while a callback runs.
extern "C" {
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void* __libc_memalign(size_t, size_t);
void __libc_free(void*);
}

namespace {
thread_local bool t_counting = false;
thread_local uint64_t t_allocations = 0;
inline void counted() {
  if (t_counting) ++t_allocations;
}
}  // namespace

extern "C" {
void* malloc(size_t n) {
  counted();
  return __libc_malloc(n);
}
void* calloc(size_t n, size_t m) {
  counted();
  return __libc_calloc(n, m);
}
void* realloc(void* p, size_t n) {
  counted();
  return __libc_realloc(p, n);
}
void free(void* p) { __libc_free(p); }
void* memalign(size_t a, size_t n) {
  counted();
  return __libc_memalign(a, n);
}
void* aligned_alloc(size_t a, size_t n) {
  counted();
  return __libc_memalign(a, n);
}
int posix_memalign(void** out, size_t a, size_t n) {
  counted();
  void* p = __libc_memalign(a, n);
  if (!p) return 12;  // ENOMEM
  *out = p;
  return 0;
}
}

using namespace norva_meetings;
using bench_support::percentile;
using bench_support::threadCpuMicros;

namespace {

constexpr UInt32 kFrames = 512;
constexpr double kRate = 48000.0;

class NullSink : public IMediaSink {
 public:
  void start() override {}
  void stop() override {}
  void push(int, const std::shared_ptr<MediaPacketSample>&) override {}
};

struct Measurement {
  std::vector<double> cpuMicros;
  std::vector<uint64_t> allocations;
};

// Stands between the unit and the source: gives each buffer a host time one period after the last
// (free-running cycles come back to back, a real device's do not) and measures the source's callback.
struct Probe {
  MicrophoneAudioSource* source = nullptr;
  size_t wanted = 0;
  UInt64 hostTime = 0;
  UInt64 periodTicks = 0;
  Measurement measurement;
  std::mutex mutex;
  std::condition_variable done;
  std::atomic<bool> finished{false};
};

OSStatus probeCallback(void* context, AudioUnitRenderActionFlags* flags, const AudioTimeStamp* timeStamp, UInt32 bus,
                       UInt32 frames, AudioBufferList* data) {
  auto* probe = static_cast<Probe*>(context);
  if (probe->finished) return noErr;
  AudioTimeStamp stamped = *timeStamp;
  stamped.mHostTime = probe->hostTime;
  probe->hostTime += probe->periodTicks;
  t_allocations = 0;
  t_counting = true;
  const double before = threadCpuMicros();
  const OSStatus status =
      MicrophoneAudioSource::audioCaptureCallback(probe->source, flags, &stamped, bus, frames, data);
  const double after = threadCpuMicros();
  t_counting = false;
  probe->measurement.cpuMicros.push_back(after - before);
  probe->measurement.allocations.push_back(t_allocations);
  if (probe->measurement.cpuMicros.size() >= probe->wanted) {
    std::lock_guard lock(probe->mutex);
    probe->finished = true;
    probe->done.notify_all();
  }
  return status;
}

Measurement run(size_t callbacks, const std::string& outputFolder, bool fullChain, size_t* chunkCount) {
  coreaudio_sim::reset(coreaudio_sim::Machine::Empty);
  coreaudio_sim::setPacing(coreaudio_sim::Pacing::Manual);
  coreaudio_sim::DeviceSpec mic;
  mic.uid = "bench-mic";
  mic.name = "Bench Microphone";
  mic.input.channels = 2;
  mic.sampleRate = kRate;
  mic.bufferFrames = kFrames;
  mic.signal.kind = coreaudio_sim::SignalSpec::Kind::Sine;
  mic.signal.frequency = 440;
  mic.signal.amplitude = 0.3;
  coreaudio_sim::addDevice(mic);
  coreaudio_sim::setDefaultInput("bench-mic");
  coreaudio_sim::flushNotifications();

  ReporterSentry reporter;
  GlobalObjects globals{&reporter, 2, std::wstring()};
  auto source = std::make_shared<MicrophoneAudioSource>(
      nullptr, globals, [](float) {}, MicrophoneAudioSource::DeviceCallback{});
  const AudioDescription in = source->config("bench-mic");
  std::shared_ptr<IMediaSink> first = std::make_shared<NullSink>();
  auto cv = std::make_shared<std::condition_variable>();
  auto mutex = std::make_shared<std::mutex>();
  auto pipeline = std::make_shared<MediaPipeline>(cv, mutex);
  pipeline->addFilter(source);
  if (fullChain) {
    const AudioDescription out{16000, 1, 16, 1, 2, 32000};
    auto chunks = std::make_shared<ChunkedWavFileSinkMac>(outputFolder, 10.0, app_defs::RecordingSource::Microphone);
    chunks->config({MediaType::wav, out});
    auto resampler = std::make_shared<ResamplerTransform>(chunks);
    resampler->config({MediaType::pcm, in}, {MediaType::pcm, out});
    auto discontinuity = std::make_shared<DiscontinuityMediaFilter>(in, resampler);
    first = discontinuity;
    pipeline->addFilter(discontinuity);
    pipeline->addFilter(resampler);
    pipeline->addFilter(chunks);
  }
  source->setSink(first);

  Probe probe;
  probe.source = source.get();
  probe.wanted = callbacks;
  probe.hostTime = AudioGetCurrentHostTime();
  probe.periodTicks = static_cast<UInt64>(kHostTimeTicksPerSecond * kFrames / kRate);
  probe.measurement.cpuMicros.reserve(callbacks);
  probe.measurement.allocations.reserve(callbacks);
  const auto units = coreaudio_sim::units();
  if (units.size() != 1) throw std::runtime_error("expected one audio unit");
  const AURenderCallbackStruct wrapper{&probeCallback, &probe};
  if (AudioUnitSetProperty(units[0].unit, kAudioOutputUnitProperty_SetInputCallback, kAudioUnitScope_Global, 0,
                           &wrapper, sizeof(wrapper)) != noErr)
    throw std::runtime_error("cannot install the measuring callback");

  pipeline->start();
  coreaudio_sim::setPacing(coreaudio_sim::Pacing::FreeRunning);
  {
    std::unique_lock lock(probe.mutex);
    probe.done.wait(lock, [&] { return probe.finished.load(); });
  }
  coreaudio_sim::setPacing(coreaudio_sim::Pacing::Manual);
  pipeline->stop();
  if (pipeline->hasFinished()) throw std::runtime_error("the source reported a failure during the run");
  if (chunkCount) {
    *chunkCount = 0;
    for (const auto& entry : std::filesystem::directory_iterator(outputFolder))
      if (entry.path().extension() == ".wav") ++*chunkCount;
  }
  return std::move(probe.measurement);
}

double mean(const std::vector<uint64_t>& values) {
  double sum = 0;
  for (uint64_t v : values) sum += double(v);
  return values.empty() ? 0 : sum / values.size();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::cerr << "usage: norva-bench-capture-callback <callbacks> <output folder>\n";
    return 2;
  }
  const size_t callbacks = std::stoul(argv[1]);
  const std::string outputFolder = argv[2];
  const test_support::QuietLogs quietLogs;

  try {
    const Measurement nullSink = run(callbacks, outputFolder, false, nullptr);
    size_t chunks = 0;
    const Measurement fullChain = run(callbacks, outputFolder, true, &chunks);
    const double period = kFrames / kRate * 1e6;
    std::printf("null_p50_us: %.2f\nnull_p99_us: %.2f\nnull_allocations_per_callback: %.2f\n",
                percentile(nullSink.cpuMicros, 0.5), percentile(nullSink.cpuMicros, 0.99), mean(nullSink.allocations));
    std::printf("chain_p50_us: %.2f\nchain_p99_us: %.2f\nchain_max_us: %.2f\nchain_allocations_per_callback: %.2f\n",
                percentile(fullChain.cpuMicros, 0.5), percentile(fullChain.cpuMicros, 0.99),
                percentile(fullChain.cpuMicros, 1.0), mean(fullChain.allocations));
    std::printf("chunks: %zu\nperiod_us: %.2f\n", chunks, period);
  } catch (const std::exception& e) {
    std::cerr << "benchmark failed: " << e.what() << "\n";
    return 1;
  }
  coreaudio_sim::reset(coreaudio_sim::Machine::Empty);
  return 0;
}
