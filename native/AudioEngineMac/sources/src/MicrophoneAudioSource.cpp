// The microphone source: device choice, the audio unit, start and stop, teardown.
#include "MicrophoneAudioSource.h"

#include <easylogging++.h>

#include <CoreAudioTypes/HostTime.h>

#include <algorithm>
#include <cmath>
#include <exception>
#include <utility>

#include "AudioBufferListHolder.h"
#include "AudioDeviceUtils.h"
#include "AudioUnitUtils.h"
#include "ReporterSentry.h"
#include "media_pipeline/checks.h"
#include "microphone_addresses.h"
#include "microphone_devices.h"
#include "presentation_time.h"
#include "system_version.h"

namespace norva_meetings {

namespace addresses = microphone_addresses;
using namespace microphone_devices;

namespace {

// Latencies here are 100-ns ticks, the unit of the stamps. refreshDeviceLatency adds this margin
// to the device's input latency and clamps the sum between the two bounds below: a reported 20000
// ticks plus 30000 gives 50000, which is raised to 80000 (8 ms).
constexpr double kLatencyMarginTicks = 30000.0;        // 3 ms on top of what the device reports
constexpr double kMinLatencyCompensation = 80000.0;    // 8 ms
constexpr double kMaxLatencyCompensation = 5000000.0;  // 500 ms

// Keeps the first failure of a sequence of steps that must all run.
class FirstFailure {
 public:
  // Runs one step and swallows anything it throws. Only the first exception is kept, so every
  // later step of the sequence still runs and any later failure is dropped.
  template <typename Step>
  void run(Step&& step) {
    try {
      step();
    } catch (...) {
      if (!error_) error_ = std::current_exception();
    }
  }
  // Throws the kept exception, if there is one; call it once every step has run.
  void rethrow() const {
    if (error_) std::rethrow_exception(error_);
  }

 private:
  std::exception_ptr error_;
};

}  // namespace

// Only stores its arguments; the device and the unit are chosen later, by config.
MicrophoneAudioSource::MicrophoneAudioSource(const std::shared_ptr<IMediaSink>& sink, GlobalObjects& globalObjects,
                                             PowerMeter::Observer powerObserver, DeviceCallback deviceCallback)
    : deviceCallback(std::move(deviceCallback)),
      sink(sink),
      powerMeter(std::move(powerObserver)),
      globalObjects(&globalObjects) {}

// The destructor never throws: each step runs inside guarded, which logs and reports a failure
// instead of letting it out.
MicrophoneAudioSource::~MicrophoneAudioSource() {
  auto guarded = [this](auto&& step) {
    try {
      step();
    } catch (const std::exception& e) {
      LOG(ERROR) << "Exception during MicrophoneAudioSource destruction: " << e.what();
      reportToReporter(e);
    } catch (...) {
      LOG(ERROR) << "Unknown exception during MicrophoneAudioSource destruction.";
      reportToReporter(std::string("Unknown exception in ~MicrophoneAudioSource"));
    }
  };
  // stopInternal does nothing on a source that was never started. That is why the monitor thread
  // and the device resources are dealt with again below.
  guarded([this] { stopInternal(); });
  // The thread is still joinable here when stop failed before joining it. The notify is sent under
  // the mutex so that a wait on monitorCondition under that mutex cannot miss it.
  if (monitorThread.joinable()) {
    {
      std::lock_guard lock(mutex);
      monitorCondition.notify_all();
    }
    monitorThread.join();
  }
  // A source that was configured but never started (or whose stop failed half-way) still holds its
  // default-input listener and unit; no platform callback may reach it once it is gone.
  guarded([this] { releaseDeviceResources(); });
}

// Chooses the device and builds the unit, then reads the latency of the device that was chosen.
// The returned description is the one the unit was configured with, and for voice processing it
// differs from the device's own.
AudioDescription MicrophoneAudioSource::config(const std::string& deviceUid) {
  setupAudioUnit(deviceUid);
  refreshDeviceLatency();
  return audioDescription;
}

// Takes the mutex the capture callback holds while it pushes, so a buffer never goes to a sink
// that is being swapped.
void MicrophoneAudioSource::setSink(const std::shared_ptr<IMediaSink>& newSink) {
  std::lock_guard lock(mutex);
  sink = newSink;
}

void MicrophoneAudioSource::setFilterFinishStatusCallback(FilterFinishStatusCallback callback) {
  std::lock_guard lock(finishCallbackMutex);
  finishCallback = std::move(callback);
}

// Serialized with setFilterFinishStatusCallback; with no callback set, nothing happens.
void MicrophoneAudioSource::notifyFinish(MediaFilterError status) {
  std::lock_guard lock(finishCallbackMutex);
  if (finishCallback) finishCallback(this, status);
}

void MicrophoneAudioSource::reportToReporter(const std::exception& e) {
  if (globalObjects && globalObjects->reporter) globalObjects->reporter->captureException(e);
}

void MicrophoneAudioSource::reportToReporter(const std::string& message) {
  if (globalObjects && globalObjects->reporter) globalObjects->reporter->captureException(message);
}

void MicrophoneAudioSource::setupAudioUnit(const std::string& deviceUid) {
  setupCaptureDevice(deviceUid);
  audioDescription = getAudioProperties(deviceId);

  // Voice processing is used only when the source follows the default input and that device has
  // three or more channels. For example, a 4-channel default at 48000 Hz is described as 44100 Hz
  // mono 32-bit float: blockAlign 1 × 32 / 8 = 4 and avgBytesPerSec 44100 × 4 = 176400.
  if (trackingDefault && audioDescription.channels >= 3) {
    LOG(INFO) << "Using VoiceProcessingIO: Default device detected with " << audioDescription.channels
              << " channels. Forcing 44100Hz mono.";
    // Voice processing always hands out 32-bit float, whatever the device's own sample format.
    audioDescription.sampleRate = 44100;
    audioDescription.channels = 1;
    audioDescription.bitsPerSample = 32;
    audioDescription.sampleFormat = 0;
    audioDescription.blockAlign = audioDescription.channels * audioDescription.bitsPerSample / 8;
    audioDescription.avgBytesPerSec = audioDescription.sampleRate * audioDescription.blockAlign;
    // setDevice is false, so this unit is not pointed at deviceId.
    configureAudioUnit(kAudioUnitSubType_VoiceProcessingIO, false, kAudioFormatFlagIsFloat | kAudioFormatFlagIsPacked);
    applyVoiceProcessingSettings();
    disableVoiceIODucking();
    // unitKind 2 marks the voice-processing unit; start runs the monitor thread only for that
    // kind.
    unitKind = 2;
    return;
  }

  LOG(INFO) << "Using HALOutput: Device '" << deviceUid << "' detected with " << audioDescription.channels
            << " channels and " << audioDescription.sampleRate << " Hz.";
  // sampleFormat 0 (float) asks for float samples. Any other code, including 2 for a format that
  // is neither float nor signed integer, asks for packed signed integers.
  const UInt32 flags = audioDescription.sampleFormat == 0
                           ? UInt32(kAudioFormatFlagIsFloat)
                           : UInt32(kAudioFormatFlagIsSignedInteger | kAudioFormatFlagIsPacked);
  configureAudioUnit(kAudioUnitSubType_HALOutput, true, flags);
  unitKind = 1;
}

void MicrophoneAudioSource::setupCaptureDevice(const std::string& deviceUid) {
  bool chosen = false;
  // A UID that resolves pins that device and turns default-tracking off. An empty or unknown UID
  // falls back to the current default input and tracks it.
  if (!deviceUid.empty()) {
    if (const std::optional<AudioDeviceID> id = getDeviceIDByUID(deviceUid)) {
      trackingDefault = false;
      deviceId = *id;
      LOG(INFO) << "Using audio device  with UID: " << deviceUid;
      chosen = true;
    } else {
      LOG(WARNING) << "Audio device with UID '" << deviceUid << "' not found. Falling back to default input device.";
    }
  } else {
    LOG(INFO) << "Audio device to capture from, not specified. Falling back to default input device.";
  }
  if (!chosen) {
    deviceId = default_device();
    trackingDefault = true;
  }

  const std::string uid = get_device_uid(deviceId);
  // Read before the line is built: the read's own failure line must not land inside this one.
  const std::string name = get_device_name(deviceId);
  LOG(INFO) << "Starting capture from device id: " << deviceId << ". Name: " << name << "[" << uid << "]";
  LOG(INFO) << "### ACTIVE AUDIO DEVICE:" << uid << " (TRACKING_DEFAULT: " << (trackingDefault ? "TRUE" : "FALSE")
            << ")";
  // The owner hears the chosen device's UID and name, and whether the source follows the default.
  if (deviceCallback) deviceCallback(uid, get_device_name(deviceId), trackingDefault);
}

// Each of the three HAL reads must succeed. Channels are summed over every buffer of the input
// stream configuration, and blockAlign and avgBytesPerSec are derived from the totals.
AudioDescription MicrophoneAudioSource::getAudioProperties(AudioDeviceID id) {
  AudioDescription description{0, 0, 0, 1, 0, 0};

  Float64 rate = 0;
  UInt32 size = sizeof(rate);
  NORVA_STATUS_CHECK(AudioObjectGetPropertyData(id, &addresses::kSampleRate, 0, nullptr, &size, &rate),
                     "Failed to get sample rate");
  description.sampleRate = static_cast<int32_t>(rate);

  UInt32 layoutSize = 0;
  NORVA_STATUS_CHECK(AudioObjectGetPropertyDataSize(id, &addresses::kStreamConfiguration, 0, nullptr, &layoutSize),
                     "Failed to get stream configuration size");
  // A reply too short to hold even the buffer count leaves channels at 0.
  if (layoutSize >= sizeof(UInt32)) {
    AudioBufferListHolder layout(layoutSize);
    NORVA_STATUS_CHECK(
        AudioObjectGetPropertyData(id, &addresses::kStreamConfiguration, 0, nullptr, &layoutSize, layout.get()),
        "Failed to get stream configuration");
    const AudioBufferList* list = layout.get();
    // Never trust the count beyond the bytes actually returned.
    const size_t fit = layoutSize < offsetof(AudioBufferList, mBuffers)
                           ? 0
                           : (layoutSize - offsetof(AudioBufferList, mBuffers)) / sizeof(AudioBuffer);
    const size_t buffers = std::min<size_t>(list->mNumberBuffers, fit);
    for (size_t i = 0; i < buffers; ++i)
      description.channels += static_cast<int32_t>(list->mBuffers[i].mNumberChannels);
  }

  AudioStreamBasicDescription format{};
  size = sizeof(format);
  NORVA_STATUS_CHECK(AudioObjectGetPropertyData(id, &addresses::kStreamFormat, 0, nullptr, &size, &format),
                     "Failed to get stream format");
  description.bitsPerSample = static_cast<int32_t>(format.mBitsPerChannel);
  // Float maps to 0, signed integer to 1 and anything else to 2; setupAudioUnit and meterBuffer
  // read these codes.
  if (format.mFormatFlags & kAudioFormatFlagIsFloat)
    description.sampleFormat = 0;
  else if (format.mFormatFlags & kAudioFormatFlagIsSignedInteger)
    description.sampleFormat = 1;
  else
    description.sampleFormat = 2;

  // For example, 2 channels of 16 bits give blockAlign 4, and at 48000 Hz that is 192000 bytes per
  // second.
  description.blockAlign = description.channels * description.bitsPerSample / 8;
  description.avgBytesPerSec = description.sampleRate * description.blockAlign;
  LOG(INFO) << "Retrieved audio properties:"
            << " Sample Rate: " << description.sampleRate << ", Channels: " << description.channels
            << ", Bits Per Sample: " << description.bitsPerSample << ", Block Align: " << description.blockAlign
            << ", Avg Bytes Per Sec: " << description.avgBytesPerSec;
  return description;
}

// Steps in order: create the output-type unit, set up its IO, optionally bind deviceId, install
// the input callback, set the format, initialize, and finally listen for default-input changes.
void MicrophoneAudioSource::configureAudioUnit(OSType subType, bool setDevice, UInt32 formatFlags) {
  NORVA_STATUS_CHECK(AudioUnitUtils::createAudioUnit(audioUnit, kAudioUnitType_Output, subType),
                     "Failed to create Audio Unit");
  NORVA_STATUS_CHECK(AudioUnitUtils::configureIO(audioUnit, true, false, false),
                     "Failed to configure IO on Audio Unit");
  if (setDevice) {
    NORVA_STATUS_CHECK(AudioUnitSetProperty(audioUnit, kAudioOutputUnitProperty_CurrentDevice, kAudioUnitScope_Global,
                                            0, &deviceId, sizeof(deviceId)),
                       "Failed to set audio device");
  }
  // The source itself is the callback's context, so the unit has to be disposed before the source
  // goes away; releaseDeviceResources does this.
  AURenderCallbackStruct callback{&MicrophoneAudioSource::audioCaptureCallback, this};
  NORVA_STATUS_CHECK(AudioUnitSetProperty(audioUnit, kAudioOutputUnitProperty_SetInputCallback, kAudioUnitScope_Global,
                                          0, &callback, sizeof(callback)),
                     "Failed to set input callback");
  // The format is set on the output scope of element 1, using audioDescription exactly as
  // setupAudioUnit left it.
  NORVA_STATUS_CHECK(
      AudioUnitUtils::configureAudioFormat(audioUnit, audioDescription.sampleRate, audioDescription.channels,
                                           audioDescription.bitsPerSample, formatFlags, kAudioUnitScope_Output, 1),
      "Failed to set stream format");
  NORVA_STATUS_CHECK(AudioUnitInitialize(audioUnit), "Failed to initialize Audio Unit");
  // Only a source that follows the default listens for default-input changes;
  // releaseDeviceResources removes that listener.
  if (trackingDefault) registerDefaultDeviceListener();
}

void MicrophoneAudioSource::applyVoiceProcessingSettings() {
  // A bypass of 0 keeps voice processing on, and automatic gain control is switched on as well.
  const UInt32 bypass = 0;
  NORVA_STATUS_CHECK(AudioUnitSetProperty(audioUnit, kAUVoiceIOProperty_BypassVoiceProcessing, kAudioUnitScope_Global,
                                          0, &bypass, sizeof(bypass)),
                     "Failed to set BypassVoiceProcessing = 0");
  const UInt32 agc = 1;
  NORVA_STATUS_CHECK(AudioUnitSetProperty(audioUnit, kAUVoiceIOProperty_VoiceProcessingEnableAGC,
                                          kAudioUnitScope_Global, 0, &agc, sizeof(agc)),
                     "Failed to enable AGC");
}

void MicrophoneAudioSource::disableVoiceIODucking() {
  // Below macOS 14.2 this returns without touching the ducking setting.
  if (!system_version::isAtLeastMacOSVersion(14, 2, 0)) return;
  const AUVoiceIOOtherAudioDuckingConfiguration ducking{false, kAUVoiceIOOtherAudioDuckingLevelMin};
  NORVA_STATUS_CHECK(AudioUnitSetProperty(audioUnit, kAUVoiceIOProperty_OtherAudioDuckingConfiguration,
                                          kAudioUnitScope_Global, 0, &ducking, sizeof(ducking)),
                     "Failed to disable ducking");
}

void MicrophoneAudioSource::refreshDeviceLatency() {
  const double delay = AudioDeviceUtils::getDeviceLatency(deviceId, true) + kLatencyMarginTicks;
  // A non-finite sum leaves the previous compensation in place rather than clamping it.
  if (!std::isfinite(delay)) {
    LOG(WARNING) << "Device reported non-finite latency; keeping previous compensation.";
    return;
  }
  latencyCompensation.store(std::clamp(delay, kMinLatencyCompensation, kMaxLatencyCompensation));
}

void MicrophoneAudioSource::start() {
  // lifecycleMutex serializes start with stop, while runStateMutex alone guards started,
  // runGeneration and defaultChangedWhileStopped. A second start on a running source returns at
  // once; each real start bumps runGeneration.
  std::lock_guard lifecycle(lifecycleMutex);
  {
    std::lock_guard runState(runStateMutex);
    if (started) return;
    started = true;
    ++runGeneration;
  }
  // The device listeners are put in place before the unit starts.
  registerDevicePropertyListeners();
  registerDeviceLivenessListener();
  // The first callback compares its stamp against this one to work out firstTimestampCorrection.
  captureStartTime = presentation_time::getAlignedSystemTimeFromHostTime(AudioGetCurrentHostTime());
  LOG(INFO) << "Capture start time (100ns units): " << captureStartTime;
  {
    // Reset under the callback's mutex. A failure that halted the previous run no longer blocks
    // capture, and the next buffer is treated as the first again.
    std::lock_guard lock(mutex);
    captureHalted = false;
    firstTimestampSeen = false;
  }
  NORVA_STATUS_CHECK(AudioOutputUnitStart(audioUnit), "Failed to start Audio Unit");
  // Only the voice-processing unit gets the monitor thread.
  if (unitKind == 2) monitorThread = std::thread([this] { monitorAudioChanges(); });
  // A default change between config and start found nothing to restart; without this the source
  // would go on recording the device that is no longer the default.
  bool defaultChanged = false;
  {
    std::lock_guard runState(runStateMutex);
    defaultChanged = std::exchange(defaultChangedWhileStopped, false);
  }
  // currentDefaultInput returns 0 when the read fails, and that counts as a change unless deviceId
  // is also 0.
  if (defaultChanged && trackingDefault && currentDefaultInput() != deviceId) handleDefaultDeviceChanged();
}

AudioDeviceID MicrophoneAudioSource::currentDefaultInput() {
  AudioDeviceID id = 0;
  UInt32 size = sizeof(id);
  if (AudioObjectGetPropertyData(kAudioObjectSystemObject, &addresses::kDefaultInput, 0, nullptr, &size, &id) != noErr)
    return 0;
  return id;
}

void MicrophoneAudioSource::stop() { stopInternal(); }

// Returns whether this call actually stopped a started source; a repeated stop returns false and
// does nothing.
bool MicrophoneAudioSource::stopInternal() {
  std::lock_guard lifecycle(lifecycleMutex);
  {
    std::lock_guard runState(runStateMutex);
    if (!started) return false;
    started = false;
  }
  stopCapture();
  return true;
}

void MicrophoneAudioSource::stopCapture() {
  // A stop that comes from the monitor thread itself detaches it, because a thread cannot join
  // itself; any other caller waits for the thread to end.
  if (monitorThread.joinable()) {
    {
      std::lock_guard lock(mutex);
      monitorCondition.notify_all();
    }
    if (monitorThread.get_id() == std::this_thread::get_id())
      monitorThread.detach();
    else
      monitorThread.join();
  }
  // The unit is disposed too, so this run's unit cannot be started again.
  releaseDeviceResources();
}

// Every release step runs even after an earlier one fails, and the first failure is thrown at the
// end. A flag is cleared only when its removal succeeds, so a later call tries that removal again.
void MicrophoneAudioSource::releaseDeviceResources() {
  FirstFailure failure;
  if (defaultListenerRegistered) {
    failure.run([this] {
      NORVA_STATUS_CHECK(AudioObjectRemovePropertyListener(kAudioObjectSystemObject, &addresses::kDefaultInput,
                                                           &MicrophoneAudioSource::defaultDeviceChangedCallback, this),
                         "Failed to remove default device listener");
      defaultListenerRegistered = false;
    });
  }
  if (deviceId != 0) {
    // Removals of the device-property and liveness listeners ignore their statuses, and their
    // flags are cleared regardless.
    if (propertyListenersRegistered) {
      for (const AudioObjectPropertyAddress& address : addresses::kWatchedDeviceProperties)
        AudioObjectRemovePropertyListener(deviceId, &address, &MicrophoneAudioSource::devicePropertyChangedCallback,
                                          this);
      propertyListenersRegistered = false;
    }
    if (livenessListenerRegistered) {
      AudioObjectRemovePropertyListener(deviceId, &addresses::kAlive, &MicrophoneAudioSource::deviceLivenessCallback,
                                        this);
      livenessListenerRegistered = false;
    }
  }
  if (audioUnit) {
    // All three calls run whatever the earlier ones returned; their statuses are checked only
    // afterwards.
    const OSStatus stopStatus = AudioOutputUnitStop(audioUnit);
    const OSStatus uninitializeStatus = AudioUnitUninitialize(audioUnit);
    const OSStatus disposeStatus = AudioComponentInstanceDispose(audioUnit);
    // A disposed unit is gone even when stopping it failed; never touch the handle again.
    if (disposeStatus == noErr) audioUnit = nullptr;
    // The statuses are checked in the order stop, uninitialize, dispose, and all of them come
    // after a failed default-listener removal. Since FirstFailure keeps only the first failure,
    // that is the one thrown.
    failure.run([&] { NORVA_STATUS_CHECK(stopStatus, "Failed to stop Audio Unit"); });
    failure.run([&] { NORVA_STATUS_CHECK(uninitializeStatus, "Failed to uninitialize Audio Unit"); });
    failure.run([&] { NORVA_STATUS_CHECK(disposeStatus, "Failed to dispose Audio Component"); });
  }
  failure.rethrow();
}

}  // namespace norva_meetings
