// The system-audio source: the tap and the private aggregate device, start, destruction.
#include "SystemAudioSourceCoreTaps.h"

#include <easylogging++.h>

#include <CoreAudioTypes/HostTime.h>

#include <algorithm>
#include <cstdio>
#include <utility>

#include "AudioBufferListHolder.h"
#include "AudioDeviceEnumeratorMac.h"
#include "AudioDeviceUtils.h"
#include "media_pipeline/checks.h"
#include "system_audio_addresses.h"
#include "system_audio_detail.h"

namespace norva_meetings {

namespace addresses = system_audio_addresses;
using namespace system_audio_detail;

// Builds and runs the system-audio source: a process tap, a private aggregate device around it and
// an I/O procedure on that device. config retries setupAudioTap up to six times with growing
// back-offs; each attempt replaces the previous tap and device and records the format, output
// device and latency. start installs the I/O procedure and listeners, resets the run's timing
// state, then starts the device and the watchdog. The destructor stops, drains callbacks and
// destroys what remains, and the reporting helpers swallow their own exceptions. g_gbLogSysAudioEx
// enables per-cycle logging.
std::atomic<bool> g_gbLogSysAudioEx{false};

namespace {

constexpr int kSetupAttempts = 6;
// How often a back-off asks whether the set-up was abandoned.
constexpr std::chrono::milliseconds kAbandonCheck(50);
// There is one back-off per attempt except the last, because config throws on the sixth attempt
// before indexing. That makes at most 7.5 s of waiting in all.
constexpr std::chrono::milliseconds kRetryBackoff[] = {std::chrono::milliseconds(500), std::chrono::milliseconds(1000),
                                                       std::chrono::milliseconds(2000), std::chrono::milliseconds(2000),
                                                       std::chrono::milliseconds(2000)};

// Float is checked first. The result indexes kFormatNames below, so the three values must keep
// this order.
int32_t sampleFormatOf(const AudioStreamBasicDescription& format) {
  if (format.mFormatFlags & kAudioFormatFlagIsFloat) return 0;
  if (format.mFormatFlags & kAudioFormatFlagIsSignedInteger) return 1;
  return 2;
}

void completeDescription(AudioDescription& description) {
  // For example, 2 channels of 32 bits give blockAlign 8, and at 48000 Hz avgBytesPerSec is
  // 384000.
  description.blockAlign = description.channels * description.bitsPerSample / 8;
  description.avgBytesPerSec = description.blockAlign * description.sampleRate;
}

}  // namespace

AudioDescription getAudioPropertiesFromStreamFormat(AudioObjectID object) {
  AudioStreamBasicDescription format{};
  UInt32 size = sizeof(format);
  NORVA_STATUS_CHECK(AudioObjectGetPropertyData(object, &addresses::kTapFormat, 0, nullptr, &size, &format),
                     "Failed to get stream format from audio object");
  AudioDescription description{0, 0, 0, 1, 0, 0};
  description.sampleRate = static_cast<int32_t>(format.mSampleRate);
  description.channels = static_cast<int32_t>(format.mChannelsPerFrame);
  description.bitsPerSample = static_cast<int32_t>(format.mBitsPerChannel);
  description.sampleFormat = sampleFormatOf(format);
  static const char* const kFormatNames[] = {"Sample Format: Float", "Sample Format: Signed Integer",
                                             "Sample Format: Unsigned Integer"};
  LOG(INFO) << kFormatNames[description.sampleFormat];
  completeDescription(description);
  LOG(INFO) << "Retrieved audio properties from audio object:"
            << " Sample Rate: " << description.sampleRate << ", Channels: " << description.channels
            << ", Bits Per Sample: " << description.bitsPerSample << ", Block Align: " << description.blockAlign
            << ", Avg Bytes Per Sec: " << description.avgBytesPerSec;
  return description;
}

// Static, so one count is shared by every instance and outlives a source that recovery replaces.
std::atomic<int32_t> SystemAudioSourceCoreTaps::consecutiveRecoveries{0};

// Without a time source, the real one is used. The power meter's clock lambda reads
// this->timeSource, so it relies on timeSource being initialized first, which the member
// declaration order decides.
SystemAudioSourceCoreTaps::SystemAudioSourceCoreTaps(const std::shared_ptr<IMediaSink>& sink,
                                                     GlobalObjects& globalObjects, bool ignoreDefaultDeviceChanges,
                                                     PowerMeter::Observer powerObserver,
                                                     std::shared_ptr<SystemAudioTimeSource> timeSource)
    : timeSource(timeSource ? std::move(timeSource) : SystemAudioTimeSource::real()),
      sink(sink),
      powerMeter(std::move(powerObserver), [clock = this->timeSource] { return clock->steadyNow(); }),
      globalObjects(&globalObjects),
      ignoreDefaultDeviceChanges(ignoreDefaultDeviceChanges) {}

SystemAudioSourceCoreTaps::~SystemAudioSourceCoreTaps() {
  // Order matters. Capture stops, the watchdog ends and callbacks drain before anything is
  // destroyed. The I/O procedure goes before its device, and the device, whose description names
  // the tap, goes before the tap.
  stopAndReportTornDown();
  stopWatchdog();
  // A call that outlived the teardown's drain still uses this object.
  waitForIOProcCalls();
  // Whatever a failed start or a failed removal left behind.
  removeListeners();
  destroyIOProcIfNeeded();
  destroyAggregateDeviceIfNeeded();
  destroyTapIfNeeded();
}

void SystemAudioSourceCoreTaps::setSink(const std::shared_ptr<IMediaSink>& newSink) { sink = newSink; }

void SystemAudioSourceCoreTaps::setHooks(SystemAudioSourceHooks newHooks) { hooks = std::move(newHooks); }

double SystemAudioSourceCoreTaps::getDeviceLatency() const { return deviceLatency.load(); }

AudioDescription SystemAudioSourceCoreTaps::config() {
  // Attempts run 0 through 5. Only the last reads the format from the aggregate device; the others
  // read it from the tap.
  for (int attempt = 0; attempt < kSetupAttempts; ++attempt) {
    const bool lastAttempt = attempt == kSetupAttempts - 1;
    if (setupAudioTap(lastAttempt) == Success) return audioDescription;
    LOG(WARNING) << "setupAudioTap() returned RetryAction, retrying... (" << attempt + 1 << "/" << kSetupAttempts
                 << ")";
    if (lastAttempt) throw std::runtime_error("Exceeded maximum retries to set up audio tap");
    // For example, after attempt 0 fails, the wait is kRetryBackoff[0], 500 ms.
    if (!waitBeforeRetry(kRetryBackoff[attempt])) {
      LOG(INFO) << "setupAudioTap() retries abandoned after attempt " << attempt + 1 << ": the recording is stopping";
      throw SystemAudioSetupAbandoned();
    }
  }
  throw std::runtime_error("Exceeded maximum retries to set up audio tap");
}

bool SystemAudioSourceCoreTaps::waitBeforeRetry(std::chrono::milliseconds delay) {
  if (!hooks.setupAbandoned) {
    timeSource->sleepFor(delay);
    return true;
  }
  // In slices, so that a stop does not wait out seconds of back-off.
  for (std::chrono::milliseconds waited(0); waited < delay; waited += kAbandonCheck) {
    if (hooks.setupAbandoned()) return false;
    timeSource->sleepFor(std::min(kAbandonCheck, delay - waited));
  }
  return !hooks.setupAbandoned();
}

MediaFilterError SystemAudioSourceCoreTaps::setupAudioTap(bool lastAttempt) {
  // A fresh identity is made for each attempt; aggregateUid also goes into the tap description.
  const AggregateDeviceIdentity identity = makeAggregateDeviceIdentity();
  aggregateUid = identity.uid;
  aggregateName = identity.name;
  const CATapDescription tapDescription = makeProcessTapDescription(aggregateUid);

  // Each attempt (and a second config) replaces the tap and device of the one before.
  destroyAggregateDeviceIfNeeded();
  destroyTapIfNeeded();

  NORVA_STATUS_CHECK(AudioHardwareCreateProcessTap(&tapDescription, &tapID), "Failed to create process tap");
  // A zero id counts as a retriable failure, while a failing status goes to the check above.
  if (tapID == 0) return RetryAction;

  const CFDictionaryHolder description = makeAggregateDeviceDescription(identity, tapDescription.UUIDString());
  AudioObjectID device = 0;
  const OSStatus status = AudioHardwareCreateAggregateDevice(description.get(), &device);
  if (status != noErr) {
    // The tap stays until the next attempt or the destructor.
    LOG(ERROR) << "Failed to create aggregate device: OSStatus 0x" << hexText(status) << " (" << status << ")";
    return RetryAction;
  }
  aggregateDeviceID = device;
  logAggregateDeviceDiagnostics(device);

  if (!lastAttempt) {
    try {
      // Any exception while reading the tap format makes the attempt retriable. The last attempt's
      // device read is not caught here.
      audioDescription = getAudioPropertiesFromStreamFormat(tapID);
    } catch (const std::exception& e) {
      LOG(WARNING) << "getAudioPropertiesFromStreamFormat threw an exception: " << e.what();
      return RetryAction;
    }
  } else {
    audioDescription = getAudioProperties(device);
  }

  LOG(INFO) << "Calculating aggregate device latency";
  const double aggregateLatency = AudioDeviceUtils::getDeviceLatency(device, false);
  LOG(INFO) << "Calculating default device latency";
  const AudioDeviceID output = default_device();
  // Remembered so that followDefaultOutput can tell whether the default output changed before
  // start.
  setupOutput = output;
  logOutputDeviceInfo(output);
  const double outputLatency = AudioDeviceUtils::getDeviceLatency(output, false);
  // The result is the latency that captureBuffers adds to every stamp.
  deviceLatency = clampCaptureLatency(aggregateLatency, outputLatency, audioDescription.sampleRate);
  return Success;
}

AudioDescription SystemAudioSourceCoreTaps::getAudioProperties(AudioDeviceID device) {
  AudioDescription description{0, 0, 0, 1, 0, 0};
  Float64 rate = 0;
  UInt32 size = sizeof(rate);
  NORVA_STATUS_CHECK(AudioObjectGetPropertyData(device, &addresses::kSampleRate, 0, nullptr, &size, &rate),
                     "Failed to get sample rate");
  description.sampleRate = static_cast<int32_t>(rate);

  UInt32 layoutSize = 0;
  NORVA_STATUS_CHECK(AudioObjectGetPropertyDataSize(device, &addresses::kOutputConfiguration, 0, nullptr, &layoutSize),
                     "Failed to get stream configuration size");
  // Fewer bytes than a UInt32 cannot even hold the buffer count, so the channel count stays 0.
  if (layoutSize >= sizeof(UInt32)) {
    AudioBufferListHolder layout(layoutSize);
    NORVA_STATUS_CHECK(
        AudioObjectGetPropertyData(device, &addresses::kOutputConfiguration, 0, nullptr, &layoutSize, layout.get()),
        "Failed to get stream configuration");
    // Never trust the count beyond the bytes actually returned.
    const size_t fit = layoutSize < offsetof(AudioBufferList, mBuffers)
                           ? 0
                           : (layoutSize - offsetof(AudioBufferList, mBuffers)) / sizeof(AudioBuffer);
    // For example, with a 64-bit layout, 40 returned bytes leave (40 - 8) / 16 = 2 buffers, so a
    // stated count of 3 is read as 2.
    const size_t buffers = std::min<size_t>(layout.get()->mNumberBuffers, fit);
    for (size_t i = 0; i < buffers; ++i)
      description.channels += static_cast<int32_t>(layout.get()->mBuffers[i].mNumberChannels);
  }

  AudioStreamBasicDescription format{};
  size = sizeof(format);
  NORVA_STATUS_CHECK(AudioObjectGetPropertyData(device, &addresses::kOutputFormat, 0, nullptr, &size, &format),
                     "Failed to get stream format");
  description.bitsPerSample = static_cast<int32_t>(format.mBitsPerChannel);
  description.sampleFormat = sampleFormatOf(format);
  completeDescription(description);
  return description;
}

void SystemAudioSourceCoreTaps::logAggregateDeviceDiagnostics(AudioObjectID device) {
  try {
    const std::string clock = getCFStringProperty(device, kAudioAggregateDevicePropertyClockDevice);
    LOG(INFO) << "Aggregate device clock: " << (clock.empty() ? std::string("(default)") : clock);
  } catch (...) {
    LOG(WARNING) << "Exception in logAggregateDeviceDiagnostics";
  }
}

void SystemAudioSourceCoreTaps::logOutputDeviceInfo(AudioObjectID device) {
  std::string name;
  // Name and transport are only logged; failures fall back to "Unknown" and 0.
  if (!AudioDeviceEnumeratorMac().GetDeviceName(device, name) || name.empty()) name = "Unknown";
  UInt32 transport = 0;
  UInt32 size = sizeof(transport);
  if (AudioObjectGetPropertyData(device, &addresses::kTransportType, 0, nullptr, &size, &transport) != noErr)
    transport = 0;
  const bool bluetooth =
      transport == kAudioDeviceTransportTypeBluetooth || transport == kAudioDeviceTransportTypeBluetoothLE;
  LOG(INFO) << "Default output device: name=\"" << name << "\", transport=0x" << hexText(transport)
            << ", isBluetooth=" << (bluetooth ? "YES" : "NO") << ", deviceID=" << device;
}

void SystemAudioSourceCoreTaps::start() {
  std::lock_guard lifecycle(lifecycleMutex);
  // A second start while running does nothing.
  if (isRunning) return;
  // Checked before the running flag is set: a source that never started has nothing to tear down.
  NORVA_CONDITION_CHECK(aggregateDeviceID != 0, "Audio tap not configured. Call config() first.");
  isRunning = true;

  // Taken for the recovery thread; it is empty when no shared_ptr owns the source.
  weakSelf = weak_from_this();
  if (weakSelf.expired())
    LOG(WARNING) << "SystemAudioSourceCoreTaps not owned by a shared_ptr; recovery callbacks disabled";

  // Cleared so the callback works again after a halt in an earlier run.
  captureHalted = false;
  const AudioObjectID device = aggregateDeviceID;
  NORVA_STATUS_CHECK(
      AudioDeviceCreateIOProcID(device, &SystemAudioSourceCoreTaps::audioCaptureCallback, this, &ioProcID),
      "Failed to create IOProcID");
  ioProcDevice = device;
  if (!ignoreDefaultDeviceChanges) registerDefaultDeviceListener();
  registerIOStoppedAbnormallyListener();
  registerTapFormatListener();

  {
    std::lock_guard capture(captureMutex);
    // Reset under captureMutex, which the callback holds while reading them. lastBufferTimestamp 0
    // makes the watchdog measure silence from captureStartTime.
    captureStartTime = timeSource->wallNow();
    firstTimestampSeen = false;
  }
  lastBufferTimestamp = 0;

  const OSStatus status = AudioDeviceStart(device, ioProcID);
  if (status == noErr) {
    // Started only once the device runs. followDefaultOutput comes after the listener is in place,
    // so a default change at any time is seen by one of the two.
    watchdogThread = std::thread([this] { livenessWatchdogLoop(); });
    if (!ignoreDefaultDeviceChanges) followDefaultOutput();
    return;
  }
  if (status == MACH_RCV_TIMED_OUT) {
    // Still running: the stop that follows removes what was installed.
    LOG(ERROR) << "Failed to start audio device, error MACH_RCV_TIMED_OUT: OSStatus 0x" << hexText(status);
    throw AggregateDeviceTimeoutError("Failed to start audio device: MACH_RCV_TIMED_OUT");
  }
  LOG(ERROR) << "Failed to start audio device: OSStatus 0x" << hexText(status);
  // Nothing may stay installed for a source that is not running: the default-output listener on the
  // system object would outlive it.
  isRunning = false;
  tearDown();
  throw std::runtime_error("Failed to start audio device");
}

void SystemAudioSourceCoreTaps::destroyAggregateDeviceIfNeeded() {
  // The atomic exchange lets only one caller destroy a given device.
  const AudioObjectID device = aggregateDeviceID.exchange(0);
  if (device != 0)
    reportFailedDestruction(AudioHardwareDestroyAggregateDevice(device), "Failed to destroy aggregate device",
                            "Failed to destroy system audio aggregate device");
}

void SystemAudioSourceCoreTaps::destroyTapIfNeeded() {
  const AudioObjectID tap = std::exchange(tapID, 0);
  if (tap != 0)
    reportFailedDestruction(AudioHardwareDestroyProcessTap(tap), "Failed to destroy process tap",
                            "Failed to destroy system audio process tap");
}

// What the platform refused to destroy stays (it is gone at the latest when the process ends);
// the id is forgotten either way, so nothing is destroyed twice.
void SystemAudioSourceCoreTaps::reportFailedDestruction(OSStatus status, const char* what, const char* message) {
  if (status == noErr) return;
  LOG(WARNING) << what << ": OSStatus 0x" << hexText(status);
  reportWithContext(message, {{"osStatus", "0x" + hexText(status)}}, ReporterLevelWarning);
}

void SystemAudioSourceCoreTaps::destroyIOProcIfNeeded() {
  if (ioProcID == nullptr) return;
  const OSStatus status = AudioDeviceDestroyIOProcID(ioProcDevice, ioProcID);
  if (status != noErr) {
    // Kept, so that the destructor tries once more.
    LOG(WARNING) << "Failed to destroy IOProcID: OSStatus 0x" << hexText(status);
    return;
  }
  ioProcID = nullptr;
  ioProcDevice = 0;
}

void SystemAudioSourceCoreTaps::report(const std::exception& e) {
  try {
    if (globalObjects && globalObjects->reporter) globalObjects->reporter->captureException(e);
  } catch (...) {
    // Reporting never throws.
  }
}

void SystemAudioSourceCoreTaps::report(const std::string& message) {
  try {
    if (globalObjects && globalObjects->reporter) globalObjects->reporter->captureException(message);
  } catch (...) {
  }
}

void SystemAudioSourceCoreTaps::reportWithContext(const std::string& message,
                                                  const std::map<std::string, std::string>& extra,
                                                  ReporterLevel level) {
  try {
    if (globalObjects && globalObjects->reporter)
      globalObjects->reporter->captureExceptionWithContext(message, extra, level, {});
  } catch (...) {
  }
}

}  // namespace norva_meetings
