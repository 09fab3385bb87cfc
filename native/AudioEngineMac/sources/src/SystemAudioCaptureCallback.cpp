// The I/O procedure on the aggregate device: stamp, meter, push; failures become finish statuses.
#include <easylogging++.h>

#include <CoreAudioTypes/HostTime.h>

#include <cstdlib>
#include <string>

#include "SystemAudioSourceCoreTaps.h"
#include "media_pipeline/file_write_errors.h"

namespace norva_meetings {

namespace {

// Handles each I/O cycle of the aggregate device. audioCaptureCallback counts itself in flight and
// may sleep to emulate a slow cycle. Then, under captureMutex, captureBuffers stamps the buffers
// with wall ticks plus device latency, feeds the power meter and pushes one packet per buffer to
// the sink. A thrown error halts capture, is reported and mapped to a finish status for
// invokeErrorCallback, and the cycle returns an error to the HAL. The first buffer of a run may
// move deviceLatency later; kReportedDelay uses the same 100 ns ticks as the stamps.
constexpr int64_t kReportedDelay = -300000;  // a first buffer more than 30 ms before the start

// The emulated slowness of the I/O procedure, read once per process.
int getIOProcEmulationDelayMs() {
  static const int delay = [] {
    const char* value = std::getenv("NORVA_AUDIO_IOPROC_DELAY_MS");
    // A missing or non-numeric variable gives 0, since atoi returns 0 for text it cannot parse.
    return value ? std::atoi(value) : 0;
  }();
  return delay;
}

// Counts one call in flight for as long as it lives; the last one out wakes the teardown's drain.
class InFlightGuard {
 public:
  InFlightGuard(std::atomic<int32_t>& count, std::mutex& mutex, std::condition_variable& drained)
      : count_(count), mutex_(mutex), drained_(drained) {
    // The increment needs no lock; only a decrement that may reach zero has to pair with the
    // waiter's mutex.
    ++count_;
  }
  ~InFlightGuard() {
    // Decremented under drainMutex so the drain cannot see a nonzero count and then start waiting
    // between this decrement and the notify, which would lose the wake-up.
    std::lock_guard lock(mutex_);
    if (--count_ == 0) drained_.notify_all();
  }
  InFlightGuard(const InFlightGuard&) = delete;
  InFlightGuard& operator=(const InFlightGuard&) = delete;

 private:
  std::atomic<int32_t>& count_;
  std::mutex& mutex_;
  std::condition_variable& drained_;
};

}  // namespace

OSStatus SystemAudioSourceCoreTaps::audioCaptureCallback(AudioObjectID, const AudioTimeStamp*,
                                                         const AudioBufferList* inputData,
                                                         const AudioTimeStamp* inputTime, AudioBufferList*,
                                                         const AudioTimeStamp*, void* clientData) {
  auto* self = static_cast<SystemAudioSourceCoreTaps*>(clientData);
  // A halted source returns before the guard, so such calls are never counted in flight and do no
  // work.
  if (self == nullptr || self->captureHalted) return noErr;
  InFlightGuard guard(self->inFlight, self->drainMutex, self->drainCondition);

  const int delay = getIOProcEmulationDelayMs();
  // Zero or negative values never sleep; for example, "25" delays every cycle by 25 ms.
  if (delay >= 1) self->timeSource->sleepFor(std::chrono::milliseconds(delay));

  MediaFilterError status = Success;
  try {
    if (g_gbLogSysAudioEx) LOG(INFO) << "audioCaptureCallback";
    std::lock_guard lock(self->captureMutex);
    // start takes captureMutex too when it resets captureStartTime and firstTimestampSeen, so a
    // cycle never sees them half-reset.
    self->captureBuffers(inputData, inputTime);
    return noErr;
  } catch (const FileWriteDiskFullError& e) {
    self->report(e);
    LOG(ERROR) << "Disk full in audioCaptureCallback: " << e.what();
    bool running = false;
    // Sets halted only if it was still clear; either way, later cycles return at the check above.
    self->captureHalted.compare_exchange_strong(running, true);
    status = DiskFull;
  } catch (const FileWriteIOError& e) {
    self->report(e);
    LOG(ERROR) << "File I/O error in audioCaptureCallback: " << e.what();
    bool running = false;
    self->captureHalted.compare_exchange_strong(running, true);
    status = FileWriteIO;
  } catch (const std::exception& e) {
    self->report(e);
    LOG(ERROR) << "Exception in audioCaptureCallback: " << e.what();
    self->captureHalted = true;
    status = GenericFailure;
  } catch (...) {
    self->report(std::string("Unknown exception in audioCaptureCallback"));
    LOG(ERROR) << "Unknown error in audioCaptureCallback";
    self->captureHalted = true;
    status = GenericFailure;
  }
  // With the capture lock released; nothing may leave the I/O procedure.
  try {
    // Reached only after a catch, because the success path returned inside the try. The lock_guard
    // was already destroyed when the exception left its scope.
    self->invokeErrorCallback(status);
  } catch (...) {
    LOG(ERROR) << "Finish callback threw in audioCaptureCallback";
  }
  return kAudioHardwareUnspecifiedError;
}

void SystemAudioSourceCoreTaps::captureBuffers(const AudioBufferList* inputData, const AudioTimeStamp* inputTime) {
  // Without an input time, the current host time is used, so the stamp is as late as this call.
  const uint64_t hostTime = inputTime ? inputTime->mHostTime : AudioGetCurrentHostTime();
  const uint64_t stamp = timeSource->wallTicks(hostTime);
  if (g_gbLogSysAudioEx) LOG(INFO) << "getAlignedSystemTimeFromHostTime: " << stamp;
  if (!firstTimestampSeen) {
    // Runs once per run, before the null and running checks, so even a cycle that pushes nothing
    // can adjust latency.
    adjustLatencyForFirstBuffer(stamp);
    firstTimestampSeen = true;
  }
  if (inputData == nullptr || !isRunning) {
    if (inputData == nullptr && g_gbLogSysAudioEx) LOG(WARNING) << "audioCaptureCallback fired with null inInputData";
    return;
  }

  // The stamp is whole; adding the whole part of the latency truncates the sum exactly.
  const uint64_t packetStamp = stamp + static_cast<uint64_t>(deviceLatency.load());
  lastBufferTimestamp.store(packetStamp, std::memory_order_release);
  // A delivered buffer clears the watchdog's rebuild count, so its give-up limit counts only
  // rebuilds with no audio between them.
  consecutiveRecoveries.store(0, std::memory_order_release);

  for (UInt32 i = 0; i < inputData->mNumberBuffers; ++i) {
    const AudioBuffer& buffer = inputData->mBuffers[i];
    // The byte count divided by four is passed as the sample count, which means 4-byte float
    // samples. Empty buffers skip metering but still become packets.
    if (buffer.mData != nullptr && buffer.mDataByteSize != 0)
      powerMeter.processInternal(static_cast<const float*>(buffer.mData), buffer.mDataByteSize / 4,
                                 static_cast<size_t>(audioDescription.channels), 1.0f);
    auto packet = std::make_shared<MediaPacketSample>();
    // Every buffer of one cycle carries the same timestamp and goes to sink input 0.
    packet->timestamp = static_cast<int64_t>(packetStamp);
    packet->data = static_cast<uint8_t*>(buffer.mData);
    packet->size = buffer.mDataByteSize;
    if (g_gbLogSysAudioEx) LOG(INFO) << "audioCaptureCallback before push";
    if (sink) sink->push(0, packet);
    if (g_gbLogSysAudioEx) LOG(INFO) << "audioCaptureCallback pushed";
  }
}

void SystemAudioSourceCoreTaps::adjustLatencyForFirstBuffer(uint64_t stamp) {
  // The unsigned difference is cast to signed. For example, start 1,000,000 and stamp 600,000 give
  // -400,000 ticks (40 ms), so the adjustment is 200,000. Because -400,000 is below
  // kReportedDelay, the event is also reported.
  const auto delay = static_cast<int64_t>(stamp - captureStartTime);
  if (delay >= 0) return;
  // The first buffer claims to be older than the start: move this run's stamps later by half the gap.
  const double adjustment = -static_cast<double>(delay) / 2;
  deviceLatency = deviceLatency.load() + adjustment;
  LOG(WARNING) << "Audio capture delay detected: "
               << " Start time: " << captureStartTime << ", First audio timestamp: " << stamp
               << ", Delay (100ns units): " << delay << ". Adjusted total device latency by " << adjustment;
  if (delay < kReportedDelay) {
    reportWithContext("Audio latency adjusted by more than 30 ms",
                      {{"StartTime", std::to_string(captureStartTime)},
                       {"FirstTimestamp", std::to_string(stamp)},
                       {"Delay", std::to_string(delay)},
                       {"Adjustment", std::to_string(adjustment)}},
                      ReporterLevelError);
  }
}

}  // namespace norva_meetings
