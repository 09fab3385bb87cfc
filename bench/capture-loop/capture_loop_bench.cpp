// A microphone and a system-audio capture operation recording into one folder on the simulated
// machine in free-running pacing, each for exactly <seconds> of 48 kHz audio (a 440 Hz mono float
// microphone; a 1 kHz tone that other applications play, stereo float through the tap), in
// 2-second 16 kHz mono chunks. Everything runs as in the addon: the recording loops with their
// polls, the sources, the chains, the chunk files.
//   norva-bench-capture-loop <seconds> <folder>
// Prints the CPU time of our code: the sources' calls (each runs the whole chain: metering,
// discontinuity filter, resampler, chunk files) and the operations' worker threads (the loops with
// their polls); the simulated devices' own work (making the signals) stands in for the hardware
// and is not counted, except the microphone's, which its unit renders inside the source's call.
// Then the chunks each operation reported, and each operation's last poll (the one after its stop,
// over the full folder).
#include <AudioToolbox/AudioUnit.h>
#include <CoreAudioSim/Control.h>
#include <dlfcn.h>
#include <easylogging++.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "../../tests/support/quiet_logs.h"
#include "../../tests/support/sim_devices.h"
#include "../support/cpu_measure.h"
#include "GlobalObjects.h"
#include "RealMicrophoneCaptureOperation.h"
#include "RealSystemAudioCaptureOperation.h"
#include "ReporterSentry.h"

INITIALIZE_EASYLOGGINGPP

using namespace norva_capture;
using namespace std::chrono_literals;

namespace {

constexpr double kRate = 48000.0;
constexpr uint64_t kFramesPerCycle = 512;

// Passes a device's first `wanted` cycles to the source and drops the rest, so that each
// recording holds exactly the asked length although the machine runs freely; adds up the CPU time
// of the source's calls, which run the whole chain.
struct CycleGate {
  std::atomic<uint64_t> wanted{0};
  std::atomic<uint64_t> passed{0};
  std::atomic<double> cpuMicros{0};
  template <typename Call>
  OSStatus run(Call call) {
    if (passed.load(std::memory_order_relaxed) >= wanted.load(std::memory_order_relaxed)) return noErr;
    passed.fetch_add(1, std::memory_order_relaxed);
    const double before = bench_support::threadCpuMicros();
    const OSStatus status = call();
    cpuMicros.store(cpuMicros.load(std::memory_order_relaxed) + bench_support::threadCpuMicros() - before,
                    std::memory_order_relaxed);
    return status;
  }
  bool done() const { return passed.load() >= wanted.load(); }
};

CycleGate g_micGate;
CycleGate g_systemGate;
AURenderCallback g_micProc = nullptr;
AudioDeviceIOProc g_systemProc = nullptr;

OSStatus gatedMicProc(void* context, AudioUnitRenderActionFlags* flags, const AudioTimeStamp* timeStamp, UInt32 bus,
                      UInt32 frames, AudioBufferList* data) {
  return g_micGate.run([&] { return g_micProc(context, flags, timeStamp, bus, frames, data); });
}

OSStatus gatedSystemProc(AudioObjectID device, const AudioTimeStamp* now, const AudioBufferList* input,
                         const AudioTimeStamp* inputTime, AudioBufferList* output, const AudioTimeStamp* outputTime,
                         void* clientData) {
  return g_systemGate.run([&] { return g_systemProc(device, now, input, inputTime, output, outputTime, clientData); });
}

// Counts the chunks an operation reports; takes levels and drops them, so the meter stays quiet.
class CountingPoster : public CallbackPoster {
 public:
  bool has(CaptureCallback callback) const override {
    return callback == CaptureCallback::onChunkReady || callback == CaptureCallback::onPower ||
           callback == CaptureCallback::onError || callback == CaptureCallback::onComplete;
  }
  bool post(CaptureCallback callback, std::vector<CallbackArgument> arguments) override {
    if (callback == CaptureCallback::onChunkReady) ++chunks;
    if (callback == CaptureCallback::onError) {
      std::lock_guard lock(mutex);
      errors.push_back(std::get<std::string>(arguments.at(1)));
      std::cerr << "reported error: " << errors.back() << std::endl;
    }
    return true;
  }
  bool failed() {
    std::lock_guard lock(mutex);
    return !errors.empty();
  }
  std::atomic<uint64_t> chunks{0};
  std::mutex mutex;
  std::vector<std::string> errors;
};

// The figures of an operation's last scan, and the CPU time its worker thread (the recording
// loop: builds, waits, polls, stops) had used by then; the last scan follows the stop.
struct LastScan {
  std::mutex mutex;
  ChunkPoller::Stats stats;
  double workerCpuMicros = 0;
  void operator()(const ChunkPoller::Stats& s) {
    const double cpu = bench_support::threadCpuMicros();
    std::lock_guard lock(mutex);
    stats = s;
    workerCpuMicros = cpu;
  }
  ChunkPoller::Stats get() {
    std::lock_guard lock(mutex);
    return stats;
  }
  double workerCpu() {
    std::lock_guard lock(mutex);
    return workerCpuMicros;
  }
};

}  // namespace

// The sources' callbacks go through the gates; the machine's own functions do the rest.
extern "C" OSStatus AudioUnitSetProperty(AudioUnit unit, AudioUnitPropertyID id, AudioUnitScope scope,
                                         AudioUnitElement element, const void* data, UInt32 size) {
  using Set = OSStatus (*)(AudioUnit, AudioUnitPropertyID, AudioUnitScope, AudioUnitElement, const void*, UInt32);
  static const auto real = reinterpret_cast<Set>(dlsym(RTLD_NEXT, "AudioUnitSetProperty"));
  if (id == kAudioOutputUnitProperty_SetInputCallback && data != nullptr && size == sizeof(AURenderCallbackStruct)) {
    AURenderCallbackStruct gated = *static_cast<const AURenderCallbackStruct*>(data);
    g_micProc = gated.inputProc;
    gated.inputProc = &gatedMicProc;
    return real(unit, id, scope, element, &gated, size);
  }
  return real(unit, id, scope, element, data, size);
}

extern "C" OSStatus AudioDeviceCreateIOProcID(AudioObjectID device, AudioDeviceIOProc proc, void* clientData,
                                              AudioDeviceIOProcID* outProcID) {
  using Create = OSStatus (*)(AudioObjectID, AudioDeviceIOProc, void*, AudioDeviceIOProcID*);
  static const auto real = reinterpret_cast<Create>(dlsym(RTLD_NEXT, "AudioDeviceCreateIOProcID"));
  g_systemProc = proc;
  return real(device, &gatedSystemProc, clientData, outProcID);
}

int main(int argc, char** argv) {
  if (argc < 3) {
    std::cerr << "usage: norva-bench-capture-loop <seconds> <folder>\n";
    return 2;
  }
  const long seconds = std::stol(argv[1]);
  const std::string folder = argv[2];
  const test_support::QuietLogs quietLogs;
  try {
    coreaudio_sim::reset(coreaudio_sim::Machine::Empty);
    coreaudio_sim::setPacing(coreaudio_sim::Pacing::Manual);
    coreaudio_sim::DeviceSpec mic = test_support::microphone("bench-mic", 1, kRate);
    mic.signal = test_support::sine(440, 0.1);
    coreaudio_sim::addDevice(mic);
    coreaudio_sim::setDefaultInput("bench-mic");
    coreaudio_sim::addDevice(test_support::speakers("bench-speakers", kRate));
    coreaudio_sim::setDefaultOutput("bench-speakers");
    coreaudio_sim::setOtherAppAudio(test_support::sine(1000, 0.5));
    coreaudio_sim::flushNotifications();

    const uint64_t cycles = static_cast<uint64_t>(seconds * kRate) / kFramesPerCycle;
    g_micGate.wanted = cycles;
    g_systemGate.wanted = cycles;

    norva_meetings::ReporterSentry reporter;
    norva_meetings::GlobalObjects globals{&reporter, 2, std::wstring()};
    auto micPoster = std::make_shared<CountingPoster>();
    auto systemPoster = std::make_shared<CountingPoster>();
    LastScan micScan;
    LastScan systemScan;
    RealMicrophoneCaptureOperation::Seams micSeams;
    micSeams.scanned = [&](const ChunkPoller::Stats& s) { micScan(s); };
    RealSystemAudioCaptureOperation::Seams systemSeams;
    systemSeams.scanned = [&](const ChunkPoller::Stats& s) { systemScan(s); };
    RealMicrophoneCaptureOperation micOperation(MicrophoneCaptureConfig{folder, 2000, ""}, &globals, micPoster,
                                                micSeams);
    RealSystemAudioCaptureOperation systemOperation(SystemAudioCaptureConfig{folder, 2000, ""}, &globals, systemPoster,
                                                    systemSeams);
    micOperation.Start();
    systemOperation.Start();
    // Both pipelines are up once both gated callbacks are installed and the loops have polled.
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!(g_micProc && g_systemProc && micScan.get().elapsed.count() > 0 && systemScan.get().elapsed.count() > 0)) {
      if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("the recordings did not start");
      std::this_thread::sleep_for(10ms);
    }

    const auto wallBefore = std::chrono::steady_clock::now();
    coreaudio_sim::setPacing(coreaudio_sim::Pacing::FreeRunning);
    // A recording that ended by itself (it reported an error) never gets its hour.
    while (!(g_micGate.done() && g_systemGate.done())) {
      if (micPoster->failed() || systemPoster->failed()) throw std::runtime_error("a recording ended early");
      std::this_thread::sleep_for(5ms);
    }
    coreaudio_sim::setPacing(coreaudio_sim::Pacing::Manual);
    micOperation.Stop();
    systemOperation.Stop();
    const double sourcesCpu = (g_micGate.cpuMicros + g_systemGate.cpuMicros) / 1e6;
    const double loopsCpu = (micScan.workerCpu() + systemScan.workerCpu()) / 1e6;
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wallBefore).count();

    const ChunkPoller::Stats micLast = micScan.get();
    const ChunkPoller::Stats systemLast = systemScan.get();
    std::printf("cpu_seconds: %.3f\nsources_cpu_seconds: %.3f\nloops_cpu_seconds: %.3f\nwall_seconds: %.3f\n",
                sourcesCpu + loopsCpu, sourcesCpu, loopsCpu, wall);
    std::printf("mic_chunks: %llu\nsystem_chunks: %llu\n", static_cast<unsigned long long>(micPoster->chunks.load()),
                static_cast<unsigned long long>(systemPoster->chunks.load()));
    std::printf("mic_last_poll_us: %.1f\nmic_last_poll_entries: %llu\n",
                std::chrono::duration<double, std::micro>(micLast.elapsed).count(),
                static_cast<unsigned long long>(micLast.entries));
    std::printf("system_last_poll_us: %.1f\nsystem_last_poll_entries: %llu\n",
                std::chrono::duration<double, std::micro>(systemLast.elapsed).count(),
                static_cast<unsigned long long>(systemLast.entries));
  } catch (const std::exception& e) {
    std::cerr << "benchmark failed: " << e.what() << "\n";
    return 1;
  }
  coreaudio_sim::reset(coreaudio_sim::Machine::Empty);
  return 0;
}
