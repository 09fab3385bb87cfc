// The pipeline element that records what the computer plays: a process tap on the whole system
// output, wrapped in a private aggregate device whose I/O procedure pushes every buffer downstream
// stamped in presentation time. A liveness watchdog and listeners for the default output device,
// the device's stream format and abnormal I/O stops tear the source down and tell the pipeline
// PotentialDeviceContextSwitch; the owner then builds a new pipeline with a new source.
#pragma once

#include <CoreAudio/CoreAudio.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include "GlobalObjects.h"
#include "PowerMeter.h"
#include "ReporterSentry.h"
#include "SystemAudioTimeSource.h"
#include "media_pipeline/media_filter.h"
#include "system_audio_source_hooks.h"
#include "system_audio_tap_setup.h"

namespace norva_meetings {

// Verbose lines in the system-audio I/O procedure. Set by the capture addon's initializer and, for
// its duration, by the permission probe.
extern std::atomic<bool> g_gbLogSysAudioEx;

// The aggregate device did not answer its start in time; the permission probe rebuilds on it.
class AggregateDeviceTimeoutError : public std::runtime_error {
 public:
  explicit AggregateDeviceTimeoutError(const std::string& message)
      : std::runtime_error("AggregateDeviceTimeoutError: " + message) {}
};

// The owner gave the set-up up (its recording is stopping) while the tap was still being retried.
class SystemAudioSetupAbandoned : public std::runtime_error {
 public:
  SystemAudioSetupAbandoned() : std::runtime_error("System audio set-up abandoned: its recording is stopping") {}
};

// The format an audio object delivers, read from its ('tfmt', 'outp') stream format. Throws
// std::runtime_error when the format cannot be read.
AudioDescription getAudioPropertiesFromStreamFormat(AudioObjectID object);

class SystemAudioSourceCoreTaps : public IMediaFilter, public std::enable_shared_from_this<SystemAudioSourceCoreTaps> {
 public:
  // Touches no device. timeSource: where waits and times come from (the real clocks when null).
  SystemAudioSourceCoreTaps(const std::shared_ptr<IMediaSink>& sink, GlobalObjects& globalObjects,
                            bool ignoreDefaultDeviceChanges = false, PowerMeter::Observer powerObserver = {},
                            std::shared_ptr<SystemAudioTimeSource> timeSource = nullptr);
  // Tears down what is left and waits for I/O procedure calls still under way.
  ~SystemAudioSourceCoreTaps() override;
  SystemAudioSourceCoreTaps(const SystemAudioSourceCoreTaps&) = delete;
  SystemAudioSourceCoreTaps& operator=(const SystemAudioSourceCoreTaps&) = delete;

  // Installs the I/O procedure, the listeners and the watchdog and starts the device. Throws
  // AggregateDeviceTimeoutError when the device does not answer, std::runtime_error otherwise.
  void start() override;
  // The teardown; returns when it is complete, whoever runs it.
  void stop() override;
  void setFilterFinishStatusCallback(FilterFinishStatusCallback callback) override;

  // Creates the tap and the aggregate device (up to six attempts) and returns the format the
  // packets will carry. Throws std::runtime_error on failure, SystemAudioSetupAbandoned when the
  // hooks abandon the set-up between attempts.
  AudioDescription config();
  // Called before start.
  void setSink(const std::shared_ptr<IMediaSink>& sink);
  // What the owner hears from this source; called before config.
  void setHooks(SystemAudioSourceHooks hooks);
  // The delay added to every stamp, 100-ns ticks.
  double getDeviceLatency() const;

  // True when this call tore the source down; false when it was not running. Never throws, and
  // returns only once the teardown is complete.
  bool stopAndReportTornDown();
  // Delivers a status to the pipeline's finish callback.
  void invokeErrorCallback(const MediaFilterError& error);

  // The I/O procedure on the aggregate device; clientData is the source.
  static OSStatus audioCaptureCallback(AudioObjectID device, const AudioTimeStamp* now,
                                       const AudioBufferList* inputData, const AudioTimeStamp* inputTime,
                                       AudioBufferList* outputData, const AudioTimeStamp* outputTime, void* clientData);
  // The listener procedures; clientData is the source.
  static OSStatus defaultDeviceChangedCallback(AudioObjectID object, UInt32 addressCount,
                                               const AudioObjectPropertyAddress* addresses, void* clientData);
  static OSStatus tapFormatChangedCallback(AudioObjectID object, UInt32 addressCount,
                                           const AudioObjectPropertyAddress* addresses, void* clientData);
  static OSStatus ioStoppedAbnormallyCallback(AudioObjectID object, UInt32 addressCount,
                                              const AudioObjectPropertyAddress* addresses, void* clientData);

 private:
  // What a recovery thread carries: the source (weakly), what started it and the dropped-trigger
  // count of that moment.
  struct RecoveryTask {
    std::weak_ptr<SystemAudioSourceCoreTaps> weakSelf;
    std::string trigger;
    uint64_t droppedTriggersAtStart = 0;
  };

  // Tap and aggregate device.
  MediaFilterError setupAudioTap(bool lastAttempt);
  // Waits before the next attempt; false when the hooks abandoned the set-up meanwhile.
  bool waitBeforeRetry(std::chrono::milliseconds delay);
  AudioDescription getAudioProperties(AudioDeviceID device);
  void logAggregateDeviceDiagnostics(AudioObjectID device);
  void logOutputDeviceInfo(AudioObjectID device);
  void destroyTapIfNeeded();
  void destroyAggregateDeviceIfNeeded();
  void destroyIOProcIfNeeded();
  void reportFailedDestruction(OSStatus status, const char* what, const char* message);

  // I/O procedure.
  void captureBuffers(const AudioBufferList* inputData, const AudioTimeStamp* inputTime);
  void adjustLatencyForFirstBuffer(uint64_t stamp);

  // Watchdog and recovery.
  void livenessWatchdogLoop();
  bool isDefaultOutputDeviceRunningSomewhere();
  void triggerStarvationRecovery();
  void triggerRecovery(const char* trigger, const char* duplicateText);
  static void runRecoveryTask(const RecoveryTask& task);
  void registerDefaultDeviceListener();
  void unregisterDefaultDeviceListener();
  void handleDefaultDeviceChanged();
  // Once the listener is in place: a change since the set-up is handled as if it had been heard.
  void followDefaultOutput();

  // Format changes, abnormal stops, teardown.
  void registerTapFormatListener();
  void unregisterTapFormatListener();
  void handleTapFormatChanged(AudioObjectID object);
  bool recordFormatChangeAndIsExcessive();
  void registerIOStoppedAbnormallyListener();
  void unregisterIOStoppedAbnormallyListener();
  void handleIOStoppedAbnormally();
  // The teardown itself; the caller holds lifecycleMutex and has cleared isRunning.
  void tearDown();
  void stopWatchdog();
  // Removes every listener still installed; a failure is logged and reported, never thrown.
  void removeListeners();
  // Waits, warning every second, until no I/O procedure call uses the source any more.
  void waitForIOProcCalls();

  void report(const std::exception& e);
  void report(const std::string& message);
  void reportWithContext(const std::string& message, const std::map<std::string, std::string>& extra,
                         ReporterLevel level);

  // Rebuilds by the watchdog since the last buffer, across the sources that replace one another.
  static std::atomic<int32_t> consecutiveRecoveries;

  std::shared_ptr<SystemAudioTimeSource> timeSource;
  // Set before config; read by the listener and watchdog threads that start makes.
  SystemAudioSourceHooks hooks;
  std::shared_ptr<IMediaSink> sink;
  std::mutex captureMutex;  // held by the I/O procedure for a whole call
  std::atomic<AudioObjectID> aggregateDeviceID{0};
  AudioDeviceIOProcID ioProcID = nullptr;
  AudioObjectID ioProcDevice = 0;  // where ioProcID lives, for a destruction that has to be retried
  AudioObjectID tapID = 0;
  // The default output the tap was set up for (config), compared by start with the one it listens on.
  AudioDeviceID setupOutput = 0;
  std::atomic<bool> isRunning{false};
  PowerMeter powerMeter;
  AudioStreamBasicDescription baselineFormat{};
  std::mutex formatMutex;
  std::atomic<int32_t> changeCount{0};
  std::atomic<bool> recoveryInFlight{false};
  std::atomic<uint64_t> droppedTriggers{0};
  std::atomic<bool> noopReported{false};
  std::atomic<bool> droppedErrorReported{false};
  std::mutex formatChangeMutex;
  std::deque<SystemAudioTimeSource::SteadyTime> formatChangeTimes;
  std::atomic<bool> excessiveReported{false};
  std::string aggregateUid;
  std::string aggregateName;
  std::thread watchdogThread;
  std::mutex watchdogMutex;
  std::condition_variable watchdogCondition;
  std::atomic<uint64_t> lastBufferTimestamp{0};
  std::atomic<int32_t> inFlight{0};
  std::mutex drainMutex;
  std::condition_variable drainCondition;
  AudioDescription audioDescription{0, 0, 0, 1, 0, 0};
  GlobalObjects* globalObjects;
  // Called under its lock: once the pipeline has replaced it, no call is still running.
  FilterFinishStatusCallback finishCallback;
  std::mutex callbackMutex;
  std::weak_ptr<SystemAudioSourceCoreTaps> weakSelf;
  std::atomic<double> deviceLatency{0.0};
  bool firstTimestampSeen = false;  // guarded by captureMutex
  uint64_t captureStartTime = 0;    // written by start before the device and the watchdog run
  bool ignoreDefaultDeviceChanges;
  std::atomic<bool> captureHalted{false};

  // Serialises start and the teardown: a caller that loses the teardown waits for the winner.
  std::mutex lifecycleMutex;
  // What is installed, so that the teardown (and, after a failed removal, the destructor) removes
  // exactly that.
  bool defaultListenerRegistered = false;
  AudioObjectID formatListenerDevice = 0;
  AudioObjectID ioStoppedListenerDevice = 0;
};

}  // namespace norva_meetings
