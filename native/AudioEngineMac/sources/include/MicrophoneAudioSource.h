// The pipeline element that records a microphone: it picks the capture device (by UID, else the
// system's default input), captures from it through an output audio unit opened for input, and
// pushes every buffer downstream stamped in presentation time. Device changes end capture and
// tell the pipeline PotentialDeviceContextSwitch; the owner then builds a new pipeline.
#pragma once

#include <AudioToolbox/AudioUnit.h>
#include <CoreAudio/CoreAudio.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "GlobalObjects.h"
#include "PowerMeter.h"
#include "media_pipeline/media_filter.h"

namespace norva_meetings {

// No usable capture device exists; callers recognise it by type.
class NoValidDeviceError : public std::runtime_error {
 public:
  NoValidDeviceError() : std::runtime_error("No valid devices found") {}
};

class MicrophoneAudioSource : public IMediaFilter, public std::enable_shared_from_this<MicrophoneAudioSource> {
 public:
  using DeviceCallback = std::function<void(const std::string& uid, const std::string& name, bool trackingDefault)>;

  MicrophoneAudioSource(const std::shared_ptr<IMediaSink>& sink, GlobalObjects& globalObjects,
                        PowerMeter::Observer powerObserver, DeviceCallback deviceCallback);
  ~MicrophoneAudioSource() override;
  MicrophoneAudioSource(const MicrophoneAudioSource&) = delete;
  MicrophoneAudioSource& operator=(const MicrophoneAudioSource&) = delete;

  void start() override;
  void stop() override;
  void setFilterFinishStatusCallback(FilterFinishStatusCallback callback) override;

  // Chooses the device and builds the audio unit; returns the format the packets will carry.
  // Throws std::runtime_error on a failed platform call and NoValidDeviceError without a device.
  AudioDescription config(const std::string& deviceUid);
  void setSink(const std::shared_ptr<IMediaSink>& sink);

  // The unit's input callback; context is the source.
  static OSStatus audioCaptureCallback(void* context, AudioUnitRenderActionFlags* flags,
                                       const AudioTimeStamp* timeStamp, UInt32 busNumber, UInt32 frameCount,
                                       AudioBufferList* ioData);

 private:
  // Device choice and the audio unit.
  void setupAudioUnit(const std::string& deviceUid);
  void setupCaptureDevice(const std::string& deviceUid);
  AudioDescription getAudioProperties(AudioDeviceID id);
  void configureAudioUnit(OSType subType, bool setDevice, UInt32 formatFlags);
  void applyVoiceProcessingSettings();
  void disableVoiceIODucking();
  void refreshDeviceLatency();
  static AudioDeviceID currentDefaultInput();

  // Clears started; when it was set, stops the monitor thread and releases listeners and unit.
  bool stopInternal();
  // What stopInternal does once it has cleared started.
  void stopCapture();
  // Removes whatever listeners are installed and disposes the unit. Every step runs even when an
  // earlier one failed; the first failure is thrown at the end.
  void releaseDeviceResources();

  // Capture callback helpers.
  void meterBuffer(const AudioBuffer& buffer);
  void notifyFinish(MediaFilterError status);
  void reportToReporter(const std::exception& e);
  void reportToReporter(const std::string& message);

  // Device listeners and recovery.
  void registerDefaultDeviceListener();
  void registerDevicePropertyListeners();
  void registerDeviceLivenessListener();
  static OSStatus defaultDeviceChangedCallback(AudioObjectID object, UInt32 addressCount,
                                               const AudioObjectPropertyAddress* addresses, void* clientData);
  static OSStatus devicePropertyChangedCallback(AudioObjectID object, UInt32 addressCount,
                                                const AudioObjectPropertyAddress* addresses, void* clientData);
  static OSStatus deviceLivenessCallback(AudioObjectID object, UInt32 addressCount,
                                         const AudioObjectPropertyAddress* addresses, void* clientData);
  void handleDefaultDeviceChanged();
  // Restarts the run that was current when the event came (runGeneration then); a later start
  // makes the restart moot.
  void restartCapture(uint64_t generation);
  void restartCurrentRun();
  void runRestart(uint64_t generation);
  void monitorAudioChanges();
  void monitorDeviceRunningState();

  bool livenessListenerRegistered = false;
  DeviceCallback deviceCallback;
  std::shared_ptr<IMediaSink> sink;
  PowerMeter powerMeter;
  std::mutex mutex;
  AudioUnit audioUnit = nullptr;
  AudioDeviceID deviceId = 0;
  bool trackingDefault = false;
  std::atomic<bool> started{false};
  AudioDescription audioDescription{0, 0, 0, 1, 0, 0};
  GlobalObjects* globalObjects;
  // Read and called under its own lock: the real-time thread and the restart threads call it while
  // the pipeline may be replacing it.
  FilterFinishStatusCallback finishCallback;
  std::mutex finishCallbackMutex;
  // Written by latency listeners on the notification thread, read by every buffer.
  std::atomic<double> latencyCompensation{0.0};
  std::atomic<bool> captureHalted{false};
  uint64_t captureStartTime = 0;
  bool firstTimestampSeen = false;
  double firstTimestampCorrection = 0.0;
  std::condition_variable monitorCondition;
  std::thread monitorThread;
  uint32_t lastRunningState = 0;
  uint32_t unitKind = 0;  // 0 none yet, 1 HALOutput, 2 VoiceProcessingIO

  // Serialises start, stop and the restarts (never taken by listeners or the real-time thread, whose
  // calls stop waits for).
  std::mutex lifecycleMutex;
  // Guards the moves of started together with runGeneration and defaultChangedWhileStopped; a leaf
  // lock that listeners may take.
  std::mutex runStateMutex;
  uint64_t runGeneration = 0;  // counts starts
  // The default input changed while capture was not running; start checks it once.
  bool defaultChangedWhileStopped = false;

  // What is installed, so that teardown releases exactly that (also for a source never started).
  bool defaultListenerRegistered = false;
  bool propertyListenersRegistered = false;
  // Integer client formats are converted here before metering; grows only.
  std::vector<float> meterSamples;
};

}  // namespace norva_meetings
