// The simulated machine's inner parts, shared by the HAL, unit, tap and control sources.
#pragma once

#include <AudioToolbox/AudioQueue.h>
#include <AudioToolbox/AudioUnit.h>
#include <CoreAudio/CoreAudio.h>
#include <CoreAudioSim/Control.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

namespace coreaudio_sim::detail {

int64_t liveCFObjects();
CFStringRef makeCFString(const std::string& text);
bool cfStringValue(CFTypeRef object, std::string& out);

// ---- signals -------------------------------------------------------------------------------

class Signal {
 public:
  virtual ~Signal() = default;
  // Writes frames × channels interleaved samples starting at time t0 (seconds of device time).
  virtual void render(double t0, UInt32 frames, double rate, UInt32 channels, float* out) const = 0;
};
// Reads the file of a file signal: never call it with the machine's lock held.
std::shared_ptr<const Signal> makeSignal(const SignalSpec& spec);

// ---- properties ----------------------------------------------------------------------------

struct PropKey {
  UInt32 selector;
  UInt32 scope;
  UInt32 element;
  auto operator<=>(const PropKey&) const = default;
};

struct PropValue {
  bool isString = false;
  bool variableSize = false;  // lists: a short buffer gets as many entries as fit
  std::vector<uint8_t> bytes;
  std::string text;
};

template <typename T>
PropValue valueOf(const T& v) {
  PropValue p;
  p.bytes.resize(sizeof(T));
  std::memcpy(p.bytes.data(), &v, sizeof(T));
  return p;
}
inline PropValue stringValue(const std::string& s) {
  PropValue p;
  p.isString = true;
  p.text = s;
  return p;
}
// A C string with its zero byte; a short buffer gets the bytes that fit.
inline PropValue cStringValue(const std::string& s) {
  PropValue p;
  p.variableSize = true;
  p.bytes.assign(s.begin(), s.end());
  p.bytes.push_back(0);
  return p;
}

struct Object {
  AudioObjectID id = 0;
  AudioClassID classId = 0;
  std::map<PropKey, PropValue> props;
  std::set<PropKey> pinned;  // set or removed by a test; rebuilding a device leaves these alone
};

// ---- units, IOProcs, I/O -------------------------------------------------------------------

class Engine;
struct Consumer;

struct IOProcRecord {
  AudioObjectID device = 0;
  AudioDeviceIOProc proc = nullptr;
  void* clientData = nullptr;
  bool running = false;
  std::shared_ptr<Consumer> consumer;
};

struct UnitRecord;

// An output queue: buffers wait in `enqueued`, play on the default output's I/O thread and go to
// `returned`, from where the queue's callback thread hands them back.
struct QueueRecord {
  AudioQueueRef handle = nullptr;
  AudioStreamBasicDescription format{};
  AudioQueueOutputCallback callback = nullptr;
  void* userData = nullptr;
  std::mutex mu;  // guards everything below
  std::condition_variable cv;
  std::vector<std::unique_ptr<uint8_t[]>> storage;  // each holds an AudioQueueBuffer and its data
  std::deque<AudioQueueBuffer*> enqueued;
  size_t readOffset = 0;  // bytes of the front buffer already played
  std::deque<AudioQueueBuffer*> returned;
  bool disposed = false;
  bool running = false;
  std::shared_ptr<Consumer> consumer;  // guarded by Machine::mu
  AudioObjectID device = 0;            // guarded by Machine::mu
};

struct Consumer {
  enum class Kind { InputUnit, OutputUnit, IOProc, Queue };
  Kind kind;
  std::shared_ptr<UnitRecord> unit;
  std::shared_ptr<IOProcRecord> ioProc;
  std::shared_ptr<QueueRecord> queue;
  std::atomic<bool> active{true};
  // The engine it was attached to (guarded by Machine::mu): a stop waits for that engine's cycle
  // even when the device has already left the device list.
  std::weak_ptr<Engine> engine;
};

// What AudioUnitRender may read during an input callback: set on the I/O thread for the call.
struct RenderContext {
  UnitRecord* unit = nullptr;
  std::shared_ptr<const Signal> signal;
  double t0 = 0;
  double deviceRate = 0;
  UInt32 deviceChannels = 1;
};

struct UnitRecord {
  OSType subType = 0;
  std::mutex mu;  // guards the fields below against the I/O thread
  std::vector<UnitPropertySet> sets;
  std::map<std::tuple<UInt32, UInt32, UInt32>, std::vector<uint8_t>> values;
  bool enableInput = false;
  bool enableOutput = true;
  AudioObjectID currentDevice = 0;  // 0: the system default of each side
  AURenderCallbackStruct inputCallback{};
  AURenderCallbackStruct renderCallback{};
  AudioStreamBasicDescription inputClientFormat{};   // (output scope, element 1)
  AudioStreamBasicDescription outputClientFormat{};  // (input scope, element 0)
  bool hasInputClientFormat = false;
  bool hasOutputClientFormat = false;
  bool initialized = false;
  bool running = false;
  std::shared_ptr<Consumer> inputConsumer;
  std::shared_ptr<Consumer> outputConsumer;
  AudioObjectID inputDevice = 0;
  AudioObjectID outputDevice = 0;
  std::vector<uint8_t> renderStorage;  // for AudioUnitRender into buffers without mData
};

// One I/O thread per device; runs cycles according to the machine's pacing.
class Engine : public std::enable_shared_from_this<Engine> {
 public:
  explicit Engine(AudioObjectID device);
  void start();  // the thread keeps the engine alive until it ends
  ~Engine();
  void attach(const std::shared_ptr<Consumer>& consumer);
  // Stops the consumer; waits for a cycle under way unless called from this engine's thread.
  void detach(const std::shared_ptr<Consumer>& consumer);
  int step(int cycles);
  void wake();
  void shutdown();
  bool onThisThread() const { return std::this_thread::get_id() == threadId_.load(); }
  uint64_t cycles() const { return cycles_.load(); }
  bool hasConsumers();

 private:
  void loop();
  AudioObjectID device_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::shared_ptr<Consumer>> consumers_;
  bool quit_ = false;
  bool cycleActive_ = false;
  uint64_t startedCycles_ = 0;
  uint64_t finishedCycles_ = 0;
  uint64_t stepsRequested_ = 0;
  uint64_t epoch_ = 0;
  bool clockStarts_ = true;  // the next cycle starts the device's clock anew
  std::atomic<uint64_t> cycles_{0};
  std::atomic<std::thread::id> threadId_{};
  std::thread thread_;
};

// ---- devices and taps ----------------------------------------------------------------------

struct Device {
  AudioObjectID id = 0;
  DeviceSpec spec;
  bool alive = true;
  bool aggregate = false;
  AudioObjectID inputStream = 0;
  AudioObjectID outputStream = 0;
  AudioObjectID tap = 0;  // aggregate devices: the tap they carry
  std::string tapUid;
  bool stalled = false;
  int64_t hostTimeSkew = 0;
  double sampleTime = 0;  // frames since the device was added
  // The device's clock: host time = clockHostTime + (sampleTime - clockSampleTime) at clockRate.
  UInt64 clockHostTime = 0;
  double clockSampleTime = 0;
  double clockRate = 0;  // 0: not started yet
  std::shared_ptr<const Signal> signal;
  std::shared_ptr<Engine> engine;
  std::vector<float> played;  // mono mix of what the output played, bounded
};

struct Tap {
  AudioObjectID id = 0;
  std::string uuid;
  std::string name;
  AudioStreamBasicDescription format{};
  std::deque<float> mix;  // interleaved stereo at the tap's rate, what output units played
};

struct Listener {
  AudioObjectID object;
  AudioObjectPropertyAddress address;
  AudioObjectPropertyListenerProc proc;
  void* clientData;
};

struct Notification {
  AudioObjectID object;
  std::vector<AudioObjectPropertyAddress> addresses;
};

class Machine {
 public:
  static Machine& get();

  std::mutex mu;  // guards every member below unless noted
  std::map<AudioObjectID, Object> objects;
  std::map<AudioObjectID, Device> devices;
  std::map<AudioObjectID, Tap> taps;
  std::vector<AudioObjectID> deviceOrder;  // the system's device list
  AudioObjectID nextId = 40;
  AudioObjectID defaultInput = 0;
  AudioObjectID defaultOutput = 0;
  std::vector<FailureRule> failures;
  std::vector<Listener> listeners;
  std::map<AudioUnit, std::shared_ptr<UnitRecord>> units;
  std::map<AudioDeviceIOProcID, std::shared_ptr<IOProcRecord>> ioProcs;
  std::map<AudioQueueRef, std::shared_ptr<QueueRecord>> queues;
  bool tapPermission = true;
  bool stallNewAggregates = false;
  std::shared_ptr<const Signal> otherAppAudio;
  int micAuthorization = 3;
  bool micRequestAnswer = true;
  int micRequestDelayMs = 0;
  int micRequests = 0;
  std::atomic<Pacing> pacing{Pacing::RealTime};
  std::atomic<int64_t> liveListeners{0};
  std::atomic<int64_t> liveUnits{0};
  std::atomic<int64_t> liveIOProcs{0};
  std::atomic<int64_t> liveTaps{0};
  std::atomic<int64_t> liveAggregates{0};
  std::atomic<int64_t> liveQueues{0};

  // Listener call under way (guarded by mu; listenerCv signals its end).
  struct InFlight {
    AudioObjectID object = 0;
    AudioObjectPropertyListenerProc proc = nullptr;
    void* clientData = nullptr;
  } inFlight;
  std::condition_variable listenerCv;

  // Returns true with *status when a failure rule applies; consumes one use of it.
  bool injected(const char* call, AudioObjectID object, UInt32 selector, UInt32 scope, UInt32 element,
                OSStatus* status);

  const PropValue* findProp(AudioObjectID object, const AudioObjectPropertyAddress& a);
  // Rewrites a device's standard properties from its spec (pinned ones stay).
  void rebuildDeviceProps(Device& d);
  void putProp(Object& o, PropKey key, PropValue value);
  void rebuildSystemProps();
  AudioObjectID allocateId() { return nextId++; }
  Device* device(AudioObjectID id);
  Device* deviceByUid(const std::string& uid);
  std::shared_ptr<Engine> engineFor(AudioObjectID device);

  // Notifications: queued (or joined into this thread's open batch), delivered on the
  // notification thread. May be called with mu held.
  void notify(AudioObjectID object, std::vector<AudioObjectPropertyAddress> addresses);
  void beginBatch();
  void endBatch();
  void flushNotifications();
  void pauseNotifications(bool paused);
  bool onNotificationThread() const;
  void shutdownNotifier();

  // One I/O cycle of a device, run on its engine thread without any lock held. clockStarts: the
  // device starts running now (it had nothing to run, or the pacing changed).
  double runCycle(AudioObjectID device, const std::vector<std::shared_ptr<Consumer>>& consumers, bool clockStarts);
  // Hands played audio to the device's played record and to every tap (takes mu).
  void deliverPlayed(AudioObjectID device, const std::vector<float>& samples, UInt32 channels, double rate,
                     UInt32 frames);

  void resetLocked(std::unique_lock<std::mutex>& lock, coreaudio_sim::Machine kind);
  void addDefaultDevices();
  // signal: spec.signal made before the lock was taken, for a file signal; null makes it here.
  AudioObjectID addDeviceLocked(const DeviceSpec& spec, bool aggregate, std::shared_ptr<const Signal> signal = nullptr);
  void removeDeviceLocked(AudioObjectID id, std::vector<std::shared_ptr<Engine>>& toShutdown);
  void rebindFollowers(std::vector<std::pair<std::shared_ptr<Consumer>, AudioObjectID>>& moves);

 private:
  Machine();
  void notifierLoop();
  void deliver(const Notification& n);

  std::mutex qmu_;  // guards the queue and the notifier's state
  std::condition_variable qcv_;
  std::deque<Notification> queue_;
  bool delivering_ = false;
  bool paused_ = false;
  std::thread notifier_;
  std::atomic<std::thread::id> notifierId_{};
};

// Applies a change to a device under the lock, rebuilds its properties and notifies the given
// addresses of it as one batch. False when there is no such device.
bool changeDevice(AudioObjectID id, const std::function<void(Device&)>& change,
                  const std::vector<AudioObjectPropertyAddress>& changed);
// Makes a device the default input or output (0: none), moves the running units that follow the
// default onto it and notifies the system object.
void setDefaultDevice(bool input, AudioObjectID id);
void stopUnitsAndProcsOf(AudioObjectID device);

// Bumped by every reset: timed scenario events of an earlier machine stop.
std::atomic<uint64_t>& scenarioGeneration();

AudioStreamBasicDescription pcmFormat(double rate, UInt32 channels, UInt32 bits, bool isFloat);
std::string fourcc(UInt32 code);

}  // namespace coreaudio_sim::detail
