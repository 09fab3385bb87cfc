// Test controls of the simulated audio machine. Nothing here changes the machine unless a test
// calls it. All functions are safe to call from any thread except where noted; none may be called
// from inside a property listener or an I/O callback unless noted.
#pragma once

#include <AudioToolbox/AudioUnit.h>
#include <CoreAudio/CoreAudio.h>

#include <cstdint>
#include <string>
#include <vector>

#define CORESIM_CONTROL __attribute__((visibility("default")))

namespace coreaudio_sim {

// What a device's microphone (its input streams) hears, or what other applications play into a tap.
struct SignalSpec {
  enum class Kind { Silence, Sine, File };
  Kind kind = Kind::Silence;
  double frequency = 440.0;
  double amplitude = 0.1;
  std::string path;  // Kind::File: a PCM WAV file (16-bit integer or 32-bit float), mixed to mono
  bool loop = true;  // Kind::File: start again at the end, else silence after it
};

// One side (input or output) of a device. No channels: the device has no streams on that side.
struct ScopeSpec {
  UInt32 channels = 0;
  UInt32 bitsPerChannel = 32;
  bool isFloat = true;             // else signed integer, packed
  UInt32 latencyFrames = 0;        // ('ltnc', scope)
  UInt32 safetyOffsetFrames = 0;   // ('saft', scope)
  UInt32 streamLatencyFrames = 0;  // 'ltnc' of the scope's stream object
};

struct DeviceSpec {
  std::string uid;
  std::string name;
  std::string manufacturer;  // ('makr')
  ScopeSpec input;
  ScopeSpec output;
  double sampleRate = 48000.0;
  UInt32 bufferFrames = 512;  // ('fsiz'): frames per I/O cycle
  bool hidden = false;
  AudioClassID classId = kAudioDeviceClassID;
  UInt32 transport = kAudioDeviceTransportTypeBuiltIn;
  bool runningSomewhere = false;  // ('gone')
  Float32 inputVolume = 0.75f;    // ('volm', input), when the device has input
  SignalSpec signal;              // what the input streams hear
};

enum class Pacing {
  RealTime,     // one cycle every bufferFrames / sampleRate seconds
  Manual,       // a cycle only when a test calls step()
  FreeRunning,  // cycles back to back, for benchmarks
};

// Fails one call with a status. call: the function's name ("AudioObjectGetPropertyData",
// "AudioUnitSetProperty", "AudioDeviceStart", ...). object 0 matches any object; for audio unit
// calls, selector is the property id and scope/element are the unit's. A status of 0 on a
// create call ("AudioHardwareCreateProcessTap") makes it succeed without an object.
struct FailureRule {
  std::string call;
  OSStatus status = kAudioHardwareUnspecifiedError;
  int count = 1;  // -1: every time
  AudioObjectID object = 0;
  UInt32 selector = kAudioObjectPropertySelectorWildcard;
  UInt32 scope = kAudioObjectPropertyScopeWildcard;
  UInt32 element = kAudioObjectPropertyElementWildcard;
};

struct Counters {
  int64_t units = 0;             // audio unit instances not yet disposed
  int64_t ioProcs = 0;           // IOProc ids not yet destroyed
  int64_t listeners = 0;         // property listener registrations not yet removed
  int64_t taps = 0;              // process taps not yet destroyed
  int64_t aggregateDevices = 0;  // aggregate devices not yet destroyed
  int64_t cfObjects = 0;         // CF objects not yet released
  int64_t queues = 0;            // audio queues not yet disposed
};

struct UnitPropertySet {
  AudioUnitPropertyID id;
  AudioUnitScope scope;
  AudioUnitElement element;
  std::vector<uint8_t> data;
};

struct UnitInfo {
  AudioUnit unit = nullptr;
  OSType subType = 0;
  bool initialized = false;
  bool running = false;
  AudioObjectID inputDevice = 0;   // device the running input side is bound to (0: none)
  AudioObjectID outputDevice = 0;  // device the running output side is bound to (0: none)
};

enum class Machine { Empty, Default };

// Tears everything down (I/O threads joined, notifications dropped, failure rules cleared, pacing
// real time) and builds the empty or the default machine (see README). Units, IOProc ids, taps and
// CF objects that callers still hold keep counting as live.
CORESIM_CONTROL void reset(Machine machine = Machine::Empty);
// Applies a JSON scenario (see README): devices, defaults, pacing, failures, timed events.
CORESIM_CONTROL void loadScenarioFile(const std::string& path);
CORESIM_CONTROL void applyScenario(const std::string& json);
// One action of the scenario vocabulary, e.g. {"action":"remove_device","uid":"x"}; returns its
// result as JSON text ("null" for actions without one). Throws std::exception on a bad action.
CORESIM_CONTROL std::string applyAction(const std::string& json);

// Devices. Every change notifies the listeners of the properties it changes, as one batch per call.
CORESIM_CONTROL AudioObjectID addDevice(const DeviceSpec& spec);
CORESIM_CONTROL bool removeDevice(const std::string& uid);
CORESIM_CONTROL void renameDevice(const std::string& uid, const std::string& name);
CORESIM_CONTROL AudioObjectID deviceId(const std::string& uid);  // 0 when there is none
CORESIM_CONTROL std::vector<AudioObjectID> deviceList();
CORESIM_CONTROL void setDefaultInput(const std::string& uid);   // "" clears it
CORESIM_CONTROL void setDefaultOutput(const std::string& uid);  // "" clears it
CORESIM_CONTROL void setNominalRate(const std::string& uid, double rate);
CORESIM_CONTROL void setStreamFormat(const std::string& uid, bool input, const ScopeSpec& format);
CORESIM_CONTROL void setLatency(const std::string& uid, bool input, UInt32 latencyFrames);
CORESIM_CONTROL void setSafetyOffset(const std::string& uid, bool input, UInt32 frames);
CORESIM_CONTROL void setStreamLatency(const std::string& uid, bool input, UInt32 frames);
CORESIM_CONTROL void setBufferFrames(const std::string& uid, UInt32 frames);
CORESIM_CONTROL void setRunningSomewhere(const std::string& uid, bool running);
CORESIM_CONTROL void setAlive(const std::string& uid, bool alive);
CORESIM_CONTROL void setSignal(const std::string& uid, const SignalSpec& signal);
// A stalled device keeps running but calls none of its callbacks.
CORESIM_CONTROL void stallDevice(const std::string& uid, bool stalled);
// Aggregate devices created while this is on start stalled (each rebuild of a tap makes a new one);
// stallDevice releases one of them.
CORESIM_CONTROL void stallNewAggregateDevices(bool stalled);
// Notifies ('stpd', 'glob', 0) on the device.
CORESIM_CONTROL void fireIOStoppedAbnormally(const std::string& uid);
// Host time of the device's cycles = now + skew (ticks of the host clock).
CORESIM_CONTROL void setHostTimeSkew(const std::string& uid, int64_t ticks);

// Any property of any object: a value (bytes), a string (read back as a new CFString), absent
// (reads fail with kAudioHardwareUnknownPropertyError). Later device changes leave it alone.
CORESIM_CONTROL void setProperty(AudioObjectID object, AudioObjectPropertyAddress address, const void* data,
                                 UInt32 size, bool notify = true);
CORESIM_CONTROL void setStringProperty(AudioObjectID object, AudioObjectPropertyAddress address,
                                       const std::string& value, bool notify = true);
CORESIM_CONTROL void removeProperty(AudioObjectID object, AudioObjectPropertyAddress address);
// Notifies the given addresses of an object as one batch, without changing anything.
CORESIM_CONTROL void notify(AudioObjectID object, const std::vector<AudioObjectPropertyAddress>& addresses);
// While a batch is open on this thread, every notification of the same object joins one call.
class CORESIM_CONTROL NotificationBatch {
 public:
  NotificationBatch();
  ~NotificationBatch();
  NotificationBatch(const NotificationBatch&) = delete;
  NotificationBatch& operator=(const NotificationBatch&) = delete;
};
// Waits until every queued notification has been delivered. Not from the notification thread.
CORESIM_CONTROL void flushNotifications();
// While paused, notifications queue up and are delivered on resume.
CORESIM_CONTROL void pauseNotifications(bool paused);

CORESIM_CONTROL void failCall(const FailureRule& rule);
CORESIM_CONTROL void clearFailures();

CORESIM_CONTROL void setPacing(Pacing pacing);
CORESIM_CONTROL Pacing pacing();
// Manual pacing: runs n cycles of the device on its I/O thread and waits for them. Returns the
// number of cycles run (0 when nothing is started on the device).
CORESIM_CONTROL int step(AudioObjectID device, int cycles = 1);
// Cycles the device's I/O thread has run since the device was added.
CORESIM_CONTROL uint64_t cycleCount(AudioObjectID device);

// Taps: permission off gives zeros; other applications' sound is mixed into every tap.
CORESIM_CONTROL void setTapPermission(bool granted);
CORESIM_CONTROL void setOtherAppAudio(const SignalSpec& signal);
// Mono mix of what the device's output has played since the last call (at the device's rate).
CORESIM_CONTROL std::vector<float> takePlayedAudio(const std::string& uid);

// Microphone authorisation (0 not determined, 1 restricted, 2 denied, 3 authorised), the answer
// a request for access gets while it is not determined, how long that answer takes, and the
// requests made since the last reset; read and counted by the capture-device stand-in.
CORESIM_CONTROL void setMicAuthorization(int status);
CORESIM_CONTROL int micAuthorization();
CORESIM_CONTROL void setMicRequestAnswer(bool granted);
CORESIM_CONTROL bool micRequestAnswer();
CORESIM_CONTROL void setMicRequestDelay(int milliseconds);
CORESIM_CONTROL int micRequestDelay();
CORESIM_CONTROL int micRequestCount();
// One request for access, as the capture-device stand-in makes it: counts it and returns the
// answer and its delay. A status that is not determined takes the answer and keeps it, as the
// platform remembers the user's choice; a decided status answers for itself.
struct MicRequestOutcome {
  bool granted = false;
  int delayMs = 0;
};
CORESIM_CONTROL MicRequestOutcome requestMicAccess();

CORESIM_CONTROL Counters counters();
CORESIM_CONTROL std::vector<UnitInfo> units();
CORESIM_CONTROL std::vector<UnitPropertySet> unitPropertySets(AudioUnit unit);

}  // namespace coreaudio_sim
