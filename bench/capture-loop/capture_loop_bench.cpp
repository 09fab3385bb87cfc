// A microphone and a system-audio capture operation recording into one folder on the simulated
// machine in free-running pacing, each for exactly <seconds> of 48 kHz audio (a 440 Hz mono float
// microphone; a 1 kHz tone that other applications play, stereo float through the tap), in
// 2-second 16 kHz mono chunks. Everything runs as in the addon: the recording loops with their
// polls, the sources, the chains, the chunk files.
//   norva-bench-capture-loop <seconds> <folder>
// Prints the process's CPU time from the start of the audio until both operations have stopped,
// the chunks each operation reported, and each operation's last poll (the one after its stop, over
// the full folder).
#include <AudioToolbox/AudioUnit.h>
#include <CoreAudioSim/Control.h>
#include <dlfcn.h>
#include <easylogging++.h>
#include <sys/resource.h>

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
// recording holds exactly the asked length although the machine runs freely.
struct CycleGate {
  std::atomic<uint64_t> wanted{0};
  std::atomic<uint64_t> passed{0};
  bool admit() {
    if (passed.load(std::memory_order_relaxed) >= wanted.load(std::memory_order_relaxed)) return false;
    passed.fetch_add(1, std::memory_order_relaxed);
    return true;
  }
  bool done() const { return passed.load() >= wanted.load(); }
};

CycleGate g_micGate;
CycleGate g_systemGate;
AURenderCallback g_micProc = nullptr;
AudioDeviceIOProc g_systemProc = nullptr;

OSStatus gatedMicProc(void* context, AudioUnitRenderActionFlags* flags, const AudioTimeStamp* timeStamp, UInt32 bus,
                      UInt32 frames, AudioBufferList* data) {
  return g_micGate.admit() ? g_micProc(context, flags, timeStamp, bus, frames, data) : noErr;
}

OSStatus gatedSystemProc(AudioObjectID device, const AudioTimeStamp* now, const AudioBufferList* input,
                         const AudioTimeStamp* inputTime, AudioBufferList* output, const AudioTimeStamp* outputTime,
                         void* clientData) {
  return g_systemGate.admit() ? g_systemProc(device, now, input, inputTime, output, outputTime, clientData) : noErr;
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

// The figures of an operation's scans; the last one is kept.
struct LastScan {
  std::mutex mutex;
  ChunkPoller::Stats stats;
  void operator()(const ChunkPoller::Stats& s) {
    std::lock_guard lock(mutex);
    stats = s;
  }
  ChunkPoller::Stats get() {
    std::lock_guard lock(mutex);
    return stats;
  }
};

double processCpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_utime.tv_sec + usage.ru_utime.tv_usec / 1e6 + usage.ru_stime.tv_sec + usage.ru_stime.tv_usec / 1e6;
}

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

    const double cpuBefore = processCpuSeconds();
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
    const double cpu = processCpuSeconds() - cpuBefore;
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wallBefore).count();

    const ChunkPoller::Stats micLast = micScan.get();
    const ChunkPoller::Stats systemLast = systemScan.get();
    std::printf("cpu_seconds: %.3f\nwall_seconds: %.3f\n", cpu, wall);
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
