// Records what other applications play through the system-audio source on the simulated machine
// in free-running mode: a 48 kHz stereo float WAV (looped) played into the tap, pushed through the
// recording chain (discontinuity filter, resampler, 30-second 16 kHz mono chunks). Measures the
// CPU time of every call of the source's I/O procedure (the chain runs inside it).
//   norva-bench-system-audio <seconds> <work folder>
// Writes <work>/in.wav (the looped signal, at most a minute) and the chunks into <work>/ours; prints
// the number of calls, p50/p99/max CPU time per call, their sum, and the buffer period.
#include <CoreAudioSim/Control.h>
#include <dlfcn.h>
#include <easylogging++.h>

#include "../../tests/support/quiet_logs.h"
#include "../support/cpu_measure.h"

#include <CoreAudioTypes/HostTime.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <string>
#include <vector>

#include "GlobalObjects.h"
#include "ReporterSentry.h"
#include "SystemAudioSourceCoreTaps.h"
#include "media_pipeline/chunked_wav_file_sink_mac.h"
#include "media_pipeline/discontinuity_media_filter.h"
#include "media_pipeline/media_pipeline.h"
#include "media_pipeline/resampler_transform.h"

INITIALIZE_EASYLOGGINGPP

using namespace norva_meetings;
using bench_support::percentile;
using bench_support::threadCpuMicros;

namespace {

constexpr UInt32 kFrames = 512;  // the aggregate device's buffer
constexpr double kRate = 48000.0;

// Stands between the device and the source's I/O procedure: gives each buffer a host time one
// period after the last (free-running cycles come back to back, a real device's do not) and
// measures the source's call.
struct Probe {
  AudioDeviceIOProc proc = nullptr;
  void* clientData = nullptr;
  size_t wanted = 0;
  UInt64 hostTime = 0;
  UInt64 periodTicks = 0;
  std::vector<double> cpuMicros;
  std::mutex mutex;
  std::condition_variable done;
  std::atomic<bool> finished{false};
};

Probe g_probe;

OSStatus probeProc(AudioObjectID device, const AudioTimeStamp* now, const AudioBufferList* input,
                   const AudioTimeStamp* inputTime, AudioBufferList* output, const AudioTimeStamp* outputTime,
                   void* clientData) {
  Probe& probe = *static_cast<Probe*>(clientData);
  if (probe.finished) return noErr;
  if (probe.hostTime == 0) probe.hostTime = AudioGetCurrentHostTime();
  AudioTimeStamp stamped = inputTime ? *inputTime : AudioTimeStamp{};
  stamped.mHostTime = probe.hostTime;
  probe.hostTime += probe.periodTicks;
  const double before = threadCpuMicros();
  const OSStatus status = probe.proc(device, now, input, &stamped, output, outputTime, probe.clientData);
  probe.cpuMicros.push_back(threadCpuMicros() - before);
  if (probe.cpuMicros.size() >= probe.wanted) {
    std::lock_guard lock(probe.mutex);
    probe.finished = true;
    probe.done.notify_all();
  }
  return status;
}

void writeFloatWav(const std::string& path, const std::vector<float>& interleaved, uint32_t rate, uint16_t channels) {
  std::ofstream out(path, std::ios::binary);
  auto u32 = [&](uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
  auto u16 = [&](uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
  const uint32_t dataBytes = static_cast<uint32_t>(interleaved.size() * sizeof(float));
  out.write("RIFF", 4);
  u32(36 + dataBytes);
  out.write("WAVEfmt ", 8);
  u32(16);
  u16(3);  // IEEE float
  u16(channels);
  u32(rate);
  u32(rate * channels * 4);
  u16(channels * 4);
  u16(32);
  out.write("data", 4);
  u32(dataBytes);
  out.write(reinterpret_cast<const char*>(interleaved.data()), dataBytes);
  if (!out) throw std::runtime_error("cannot write " + path);
}

}  // namespace

// The source's IOProc goes through the probe; the machine's own function does the rest.
extern "C" OSStatus AudioDeviceCreateIOProcID(AudioObjectID device, AudioDeviceIOProc proc, void* clientData,
                                              AudioDeviceIOProcID* outProcID) {
  using Create = OSStatus (*)(AudioObjectID, AudioDeviceIOProc, void*, AudioDeviceIOProcID*);
  static const auto real = reinterpret_cast<Create>(dlsym(RTLD_NEXT, "AudioDeviceCreateIOProcID"));
  g_probe.proc = proc;
  g_probe.clientData = clientData;
  return real(device, &probeProc, &g_probe, outProcID);
}

int main(int argc, char** argv) {
  if (argc < 3) {
    std::cerr << "usage: norva-bench-system-audio <seconds> <work folder>\n";
    return 2;
  }
  const long seconds = std::stol(argv[1]);
  const std::filesystem::path work = argv[2];
  const test_support::QuietLogs quietLogs;
  try {
    // A speech-band tone with a slow sweep, the same on both channels, looped for the whole run.
    const long loopSeconds = std::min(seconds, 60L);
    const size_t frames = static_cast<size_t>(loopSeconds * kRate);
    std::vector<float> audio(frames * 2);
    double phase = 0;
    for (size_t i = 0; i < frames; ++i) {
      const double frequency = 300 + 200 * std::sin(2 * M_PI * 0.05 * i / kRate);
      phase += 2 * M_PI * frequency / kRate;
      audio[2 * i] = audio[2 * i + 1] = static_cast<float>(0.4 * std::sin(phase));
    }
    const std::string wav = (work / "in.wav").string();
    writeFloatWav(wav, audio, static_cast<uint32_t>(kRate), 2);
    std::filesystem::create_directories(work / "ours");

    coreaudio_sim::reset(coreaudio_sim::Machine::Empty);
    coreaudio_sim::setPacing(coreaudio_sim::Pacing::Manual);
    coreaudio_sim::DeviceSpec speakers;
    speakers.uid = "bench-speakers";
    speakers.name = "Bench Speakers";
    speakers.output.channels = 2;
    speakers.sampleRate = kRate;
    coreaudio_sim::addDevice(speakers);
    coreaudio_sim::setDefaultOutput("bench-speakers");
    coreaudio_sim::SignalSpec signal;
    signal.kind = coreaudio_sim::SignalSpec::Kind::File;
    signal.path = wav;
    signal.loop = true;
    coreaudio_sim::setOtherAppAudio(signal);
    coreaudio_sim::flushNotifications();

    ReporterSentry reporter;
    GlobalObjects globals{&reporter, 2, std::wstring()};
    auto source = std::make_shared<SystemAudioSourceCoreTaps>(nullptr, globals, false, [](float) {});
    const AudioDescription in = source->config();
    const AudioDescription out{16000, 1, 16, 1, 2, 32000};
    auto cv = std::make_shared<std::condition_variable>();
    auto mutex = std::make_shared<std::mutex>();
    auto pipeline = std::make_shared<MediaPipeline>(cv, mutex);
    auto chunks =
        std::make_shared<ChunkedWavFileSinkMac>((work / "ours").string(), 30.0, app_defs::RecordingSource::SystemAudio);
    chunks->config({MediaType::wav, out});
    auto resampler = std::make_shared<ResamplerTransform>(chunks);
    resampler->config({MediaType::pcm, in}, {MediaType::pcm, out});
    auto discontinuity = std::make_shared<DiscontinuityMediaFilter>(in, resampler);
    source->setSink(discontinuity);
    pipeline->addFilter(source);
    pipeline->addFilter(discontinuity);
    pipeline->addFilter(resampler);
    pipeline->addFilter(chunks);

    g_probe.wanted = static_cast<size_t>(std::llround(seconds * kRate / kFrames));
    g_probe.periodTicks = static_cast<UInt64>(kHostTimeTicksPerSecond * kFrames / kRate);
    g_probe.cpuMicros.reserve(g_probe.wanted);
    pipeline->start();
    coreaudio_sim::setPacing(coreaudio_sim::Pacing::FreeRunning);
    {
      std::unique_lock lock(g_probe.mutex);
      g_probe.done.wait(lock, [&] { return g_probe.finished.load(); });
    }
    coreaudio_sim::setPacing(coreaudio_sim::Pacing::Manual);
    pipeline->stop();
    if (pipeline->hasFinished()) throw std::runtime_error("the source reported a status during the run");

    size_t chunkCount = 0;
    for (const auto& entry : std::filesystem::directory_iterator(work / "ours"))
      if (entry.path().extension() == ".wav") ++chunkCount;
    double sum = 0;
    for (double v : g_probe.cpuMicros) sum += v;
    std::printf("callbacks: %zu\nperiod_us: %.2f\np50_us: %.2f\np99_us: %.2f\nmax_us: %.2f\n", g_probe.cpuMicros.size(),
                kFrames / kRate * 1e6, percentile(g_probe.cpuMicros, 0.5), percentile(g_probe.cpuMicros, 0.99),
                percentile(g_probe.cpuMicros, 1.0));
    std::printf("cpu_seconds: %.3f\nchunks: %zu\nloop_seconds: %ld\n", sum / 1e6, chunkCount, loopSeconds);
  } catch (const std::exception& e) {
    std::cerr << "benchmark failed: " << e.what() << "\n";
    return 1;
  }
  coreaudio_sim::reset(coreaudio_sim::Machine::Empty);
  return 0;
}
