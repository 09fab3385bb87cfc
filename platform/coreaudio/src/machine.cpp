// The machine's state, its property tables, the notification thread and the per-device I/O threads.
#include <cstdlib>
#include <random>
#include <utility>

#include "internal.h"

namespace coreaudio_sim::detail {

namespace {

// Per-thread batching state: depth counts nested beginBatch calls, and pending holds notifications
// that are held back until the outermost endBatch. Because it is thread_local, a batch on one
// thread never takes in notifications raised on another.
struct ThreadBatch {
  int depth = 0;
  std::vector<Notification> pending;
};
thread_local ThreadBatch t_batch;

// Each of selector, scope and element matches when the two values are equal or when either side is
// the wildcard. For example, a listener on the wildcard selector in global scope matches a change
// to any selector in global scope, and a change posted with a wildcard matches any listener.
bool matches(const AudioObjectPropertyAddress& listened, const AudioObjectPropertyAddress& changed) {
  auto eq = [](UInt32 a, UInt32 b, UInt32 wild) { return a == b || a == wild || b == wild; };
  return eq(listened.mSelector, changed.mSelector, kAudioObjectPropertySelectorWildcard) &&
         eq(listened.mScope, changed.mScope, kAudioObjectPropertyScopeWildcard) &&
         eq(listened.mElement, changed.mElement, kAudioObjectPropertyElementWildcard);
}

// Exact comparison with no wildcard handling, used only to remove duplicates.
bool sameAddress(const AudioObjectPropertyAddress& a, const AudioObjectPropertyAddress& b) {
  return a.mSelector == b.mSelector && a.mScope == b.mScope && a.mElement == b.mElement;
}

// Keeps first-seen order with a linear scan, so each address appears at most once in the list
// handed to a listener.
void addUnique(std::vector<AudioObjectPropertyAddress>& into, const AudioObjectPropertyAddress& a) {
  for (auto& x : into)
    if (sameAddress(x, a)) return;
  into.push_back(a);
}

void shutdownAtExit();

}  // namespace

// Reads the most significant byte first: 0x61626364 gives "abcd". Bytes are copied as they are,
// even when they are not printable.
std::string fourcc(UInt32 code) {
  std::string s(4, ' ');
  for (int i = 0; i < 4; ++i) s[i] = static_cast<char>((code >> (24 - 8 * i)) & 0xFF);
  return s;
}

// Builds a packed format with one frame per packet, so bytes per packet equals bytes per frame.
// For example, 32 bits and 2 channels give 8 bytes. Because bits/8 uses integer division, a bit
// depth that is not a multiple of 8 loses its remainder.
AudioStreamBasicDescription pcmFormat(double rate, UInt32 channels, UInt32 bits, bool isFloat) {
  AudioStreamBasicDescription f{};
  f.mSampleRate = rate;
  f.mFormatID = kAudioFormatLinearPCM;
  f.mFormatFlags = (isFloat ? kAudioFormatFlagIsFloat : kAudioFormatFlagIsSignedInteger) | kAudioFormatFlagIsPacked;
  f.mBytesPerFrame = bits / 8 * channels;
  f.mBytesPerPacket = f.mBytesPerFrame;
  f.mFramesPerPacket = 1;
  f.mChannelsPerFrame = channels;
  f.mBitsPerChannel = bits;
  return f;
}

// ---- the machine ---------------------------------------------------------------------------

Machine::Machine() {
  // The system object is stored before the default devices are added. Notifications that
  // addDeviceLocked queues during construction wait in queue_ and are delivered once the notifier
  // thread, started last, enters its loop.
  Object system;
  system.id = kAudioObjectSystemObject;
  system.classId = kAudioSystemObjectClassID;
  objects[system.id] = system;
  rebuildSystemProps();
  addDefaultDevices();
  notifier_ = std::thread([this] { notifierLoop(); });
}

void initializeFromEnvironment();

// The machine is built exactly once by the static initialiser, and call_once runs the environment
// setup once. If initializeFromEnvironment calls get again on the same thread, the thread_local
// flag skips call_once, which would otherwise deadlock, and returns the machine. Other threads
// block in call_once until setup ends.
Machine& Machine::get() {
  static Machine* machine = new Machine();  // never destroyed: I/O threads may outlive static destructors
  static std::once_flag once;
  static thread_local bool initializing = false;
  if (!initializing) {
    std::call_once(once, [] {
      initializing = true;
      std::atexit(shutdownAtExit);
      initializeFromEnvironment();
      initializing = false;
    });
  }
  return *machine;
}

// Rules are tried in list order and the first match wins. An object of 0 matches any object. A
// rule with a count of 0 is skipped, a negative count never runs out, and a positive count is
// decremented and the rule erased at zero. For example, a count of 2 fails two calls and then
// disappears. The erase is followed by an immediate return, so the invalidated iterator is never
// advanced.
bool Machine::injected(const char* call, AudioObjectID object, UInt32 selector, UInt32 scope, UInt32 element,
                       OSStatus* status) {
  for (auto it = failures.begin(); it != failures.end(); ++it) {
    FailureRule& r = *it;
    if (r.count == 0 || r.call != call) continue;
    if (r.object != 0 && r.object != object) continue;
    if (r.selector != kAudioObjectPropertySelectorWildcard && r.selector != selector) continue;
    if (r.scope != kAudioObjectPropertyScopeWildcard && r.scope != scope) continue;
    if (r.element != kAudioObjectPropertyElementWildcard && r.element != element) continue;
    *status = r.status;
    if (r.count > 0 && --r.count == 0) failures.erase(it);
    return true;
  }
  return false;
}

// When no entry exists for the exact scope, the lookup falls back to global scope with the same
// selector and element. For example, Name asked for in input scope finds the global Name entry.
// The element is never wildcarded.
const PropValue* Machine::findProp(AudioObjectID object, const AudioObjectPropertyAddress& a) {
  auto o = objects.find(object);
  if (o == objects.end()) return nullptr;
  auto& props = o->second.props;
  auto it = props.find({a.mSelector, a.mScope, a.mElement});
  if (it == props.end() && a.mScope != kAudioObjectPropertyScopeGlobal)
    it = props.find({a.mSelector, kAudioObjectPropertyScopeGlobal, a.mElement});
  if (it == props.end()) return nullptr;
  return &it->second;
}

// Pinned keys are never overwritten, so an override survives every rebuild that goes through
// putProp.
void Machine::putProp(Object& o, PropKey key, PropValue value) {
  if (o.pinned.count(key)) return;
  o.props[key] = std::move(value);
}

// The device list is the raw array of ids in deviceOrder order, marked variable-size. The default
// system output always mirrors defaultOutput. The memcpy is skipped when the list is empty, since
// data() may then be null.
void Machine::rebuildSystemProps() {
  Object& sys = objects[kAudioObjectSystemObject];
  PropValue list;
  list.variableSize = true;
  list.bytes.resize(deviceOrder.size() * sizeof(AudioObjectID));
  if (!deviceOrder.empty()) std::memcpy(list.bytes.data(), deviceOrder.data(), list.bytes.size());
  putProp(sys, {kAudioHardwarePropertyDevices, kAudioObjectPropertyScopeGlobal, 0}, list);
  putProp(sys, {kAudioHardwarePropertyDefaultInputDevice, kAudioObjectPropertyScopeGlobal, 0}, valueOf(defaultInput));
  putProp(sys, {kAudioHardwarePropertyDefaultOutputDevice, kAudioObjectPropertyScopeGlobal, 0}, valueOf(defaultOutput));
  putProp(sys, {kAudioHardwarePropertyDefaultSystemOutputDevice, kAudioObjectPropertyScopeGlobal, 0},
          valueOf(defaultOutput));
  putProp(sys, {kAudioObjectPropertyClass, kAudioObjectPropertyScopeGlobal, 0}, valueOf(kAudioSystemObjectClassID));
}

// Can be run again at any time. It refreshes every entry it owns, creates a stream object the
// first time a scope has channels, keeps that stream id across rebuilds, and deletes the stream
// when the scope's channel count drops to zero.
void Machine::rebuildDeviceProps(Device& d) {
  Object& o = objects[d.id];
  const UInt32 glob = kAudioObjectPropertyScopeGlobal;
  const DeviceSpec& s = d.spec;
  putProp(o, {kAudioDevicePropertyDeviceUID, glob, 0}, stringValue(s.uid));
  putProp(o, {kAudioObjectPropertyName, glob, 0}, stringValue(s.name));
  putProp(o, {kAudioDevicePropertyDeviceName, glob, 0}, cStringValue(s.name));
  putProp(o, {kAudioDevicePropertyDeviceManufacturer, glob, 0}, cStringValue(s.manufacturer));
  putProp(o, {kAudioDevicePropertyDeviceIsHidden, glob, 0}, valueOf<UInt32>(s.hidden ? 1 : 0));
  putProp(o, {kAudioObjectPropertyClass, glob, 0}, valueOf<UInt32>(s.classId));
  putProp(o, {kAudioDevicePropertyTransportType, glob, 0}, valueOf<UInt32>(s.transport));
  putProp(o, {kAudioDevicePropertyNominalSampleRate, glob, 0}, valueOf<Float64>(s.sampleRate));
  putProp(o, {kAudioDevicePropertyBufferFrameSize, glob, 0}, valueOf<UInt32>(s.bufferFrames));
  putProp(o, {kAudioDevicePropertyDeviceIsAlive, glob, 0}, valueOf<UInt32>(d.alive ? 1 : 0));
  putProp(o, {kAudioDevicePropertyDeviceIsRunningSomewhere, glob, 0}, valueOf<UInt32>(s.runningSomewhere ? 1 : 0));
  // An aggregate's clock device is the current default output's UID at rebuild time, or an empty
  // string when there is no default output.
  if (d.aggregate) {
    std::string clock;
    if (Device* out = device(defaultOutput)) clock = out->spec.uid;
    putProp(o, {kAudioAggregateDevicePropertyClockDevice, glob, 0}, stringValue(clock));
  }
  for (bool input : {true, false}) {
    const ScopeSpec& sc = input ? s.input : s.output;
    AudioObjectID& stream = input ? d.inputStream : d.outputStream;
    const UInt32 scope = input ? kAudioObjectPropertyScopeInput : kAudioObjectPropertyScopeOutput;
    PropValue streams;
    streams.variableSize = true;
    PropValue layout;
    layout.variableSize = true;
    if (sc.channels > 0) {
      if (stream == 0) {
        stream = allocateId();
        Object so;
        so.id = stream;
        so.classId = kAudioStreamClassID;
        objects[stream] = so;
      }
      Object& so = objects[stream];
      putProp(so, {kAudioObjectPropertyClass, glob, 0}, valueOf<UInt32>(kAudioStreamClassID));
      putProp(so, {kAudioStreamPropertyLatency, glob, 0}, valueOf<UInt32>(sc.streamLatencyFrames));
      // The same format is published on the stream object in global scope and, at the call below,
      // on the device in the matching scope.
      putProp(so, {kAudioDevicePropertyStreamFormat, glob, 0},
              valueOf(pcmFormat(s.sampleRate, sc.channels, sc.bitsPerChannel, sc.isFloat)));
      // The streams value holds exactly one stream id. The layout is a single-buffer list carrying
      // this scope's channel count.
      streams = valueOf(stream);
      streams.variableSize = true;
      AudioBufferList abl{};
      abl.mNumberBuffers = 1;
      abl.mBuffers[0].mNumberChannels = sc.channels;
      layout = valueOf(abl);
      layout.variableSize = true;
      putProp(o, {kAudioDevicePropertyStreamFormat, scope, 0},
              valueOf(pcmFormat(s.sampleRate, sc.channels, sc.bitsPerChannel, sc.isFloat)));
      putProp(o, {kAudioDevicePropertyLatency, scope, 0}, valueOf<UInt32>(sc.latencyFrames));
      putProp(o, {kAudioDevicePropertySafetyOffset, scope, 0}, valueOf<UInt32>(sc.safetyOffsetFrames));
      if (input) putProp(o, {kAudioDevicePropertyVolumeScalar, scope, 0}, valueOf<Float32>(s.inputVolume));
    } else {
      // Only the header bytes up to mBuffers are kept, so mNumberBuffers reads 0 and no buffer
      // entries follow.
      layout.bytes.assign(offsetof(AudioBufferList, mBuffers), 0);  // a list of no buffers
      // The erase honours pinning in the same way putProp does, so a pinned format stays even when
      // the scope has no channels.
      if (!o.pinned.count({kAudioDevicePropertyStreamFormat, scope, 0}))
        o.props.erase({kAudioDevicePropertyStreamFormat, scope, 0});
      if (stream != 0) {
        objects.erase(stream);
        stream = 0;
      }
    }
    putProp(o, {kAudioDevicePropertyStreams, scope, 0}, streams);
    putProp(o, {kAudioDevicePropertyStreamConfiguration, scope, 0}, layout);
  }
}

Device* Machine::device(AudioObjectID id) {
  auto it = devices.find(id);
  return it == devices.end() ? nullptr : &it->second;
}

Device* Machine::deviceByUid(const std::string& uid) {
  for (auto& [id, d] : devices)
    if (d.spec.uid == uid) return &d;
  return nullptr;
}

// Creates and starts the engine lazily on first request. Later calls return the same engine, and
// an unknown id yields null.
std::shared_ptr<Engine> Machine::engineFor(AudioObjectID id) {
  Device* d = device(id);
  if (!d) return nullptr;
  if (!d->engine) {
    d->engine = std::make_shared<Engine>(id);
    d->engine->start();
  }
  return d->engine;
}

// Appends the new device to deviceOrder, which makes it the last candidate when a default is
// replaced. The signal comes from the spec unless one is supplied. Defaults are not changed, and
// only the device list change is announced.
AudioObjectID Machine::addDeviceLocked(const DeviceSpec& spec, bool aggregate, std::shared_ptr<const Signal> signal) {
  AudioObjectID id = allocateId();
  Object o;
  o.id = id;
  o.classId = spec.classId;
  objects[id] = o;
  Device& d = devices[id];
  d.id = id;
  d.spec = spec;
  d.aggregate = aggregate;
  d.signal = signal ? std::move(signal) : makeSignal(spec.signal);
  rebuildDeviceProps(d);
  deviceOrder.push_back(id);
  rebuildSystemProps();
  notify(kAudioObjectSystemObject, {{kAudioHardwarePropertyDevices, kAudioObjectPropertyScopeGlobal, 0}});
  return id;
}

// Engines are not shut down here. They are handed back through toShutdown so the caller decides
// when to stop them. Both stream objects are deleted along with the device.
void Machine::removeDeviceLocked(AudioObjectID id, std::vector<std::shared_ptr<Engine>>& toShutdown) {
  Device* d = device(id);
  if (!d) return;
  d->alive = false;
  if (d->engine) toShutdown.push_back(d->engine);
  if (d->inputStream) objects.erase(d->inputStream);
  if (d->outputStream) objects.erase(d->outputStream);
  devices.erase(id);
  objects.erase(id);
  std::erase(deviceOrder, id);
  // Listeners registered on the removed id receive this IsAlive change even though the object no
  // longer exists.
  notify(id, {{kAudioDevicePropertyDeviceIsAlive, kAudioObjectPropertyScopeGlobal, 0}});
  std::vector<AudioObjectPropertyAddress> changed{{kAudioHardwarePropertyDevices, kAudioObjectPropertyScopeGlobal, 0}};
  // Like the platform, a vanished default is replaced by the first remaining candidate.
  auto pick = [&](bool input) -> AudioObjectID {
    for (AudioObjectID c : deviceOrder) {
      Device& x = devices[c];
      if (!x.aggregate && !x.spec.hidden && (input ? x.spec.input.channels : x.spec.output.channels) > 0) return c;
    }
    return 0;
  };
  // All changed system addresses are gathered so the system object gets a single notification
  // listing them together.
  if (defaultInput == id) {
    defaultInput = pick(true);
    changed.push_back({kAudioHardwarePropertyDefaultInputDevice, kAudioObjectPropertyScopeGlobal, 0});
  }
  if (defaultOutput == id) {
    defaultOutput = pick(false);
    changed.push_back({kAudioHardwarePropertyDefaultOutputDevice, kAudioObjectPropertyScopeGlobal, 0});
    changed.push_back({kAudioHardwarePropertyDefaultSystemOutputDevice, kAudioObjectPropertyScopeGlobal, 0});
  }
  rebuildSystemProps();
  notify(kAudioObjectSystemObject, changed);
}

// Adds the microphone before the speakers, so deviceOrder starts as [mic, speakers].
// addDeviceLocked rebuilt the system properties before the defaults were set, so they are rebuilt
// again here; no default-change notification is sent.
void Machine::addDefaultDevices() {
  DeviceSpec mic;
  mic.uid = "BuiltInMicrophoneDevice";
  mic.name = "MacBook Pro Microphone";
  mic.manufacturer = "Apple Inc.";
  mic.input.channels = 1;
  mic.input.latencyFrames = 66;
  mic.input.safetyOffsetFrames = 32;
  mic.signal.kind = SignalSpec::Kind::Sine;
  mic.signal.frequency = 440.0;
  mic.signal.amplitude = 0.1;
  DeviceSpec speakers;
  speakers.uid = "BuiltInSpeakerDevice";
  speakers.name = "MacBook Pro Speakers";
  speakers.manufacturer = "Apple Inc.";
  speakers.output.channels = 2;
  speakers.output.latencyFrames = 24;
  speakers.output.safetyOffsetFrames = 16;
  AudioObjectID micId = addDeviceLocked(mic, false);
  AudioObjectID spkId = addDeviceLocked(speakers, false);
  defaultInput = micId;
  defaultOutput = spkId;
  rebuildSystemProps();
}

// ---- notifications -------------------------------------------------------------------------

void Machine::notify(AudioObjectID object, std::vector<AudioObjectPropertyAddress> addresses) {
  // Empty lists are dropped here, so the only notification with object 0 and no addresses is the
  // exit marker from shutdownNotifier. Inside a batch, notifications for the same object merge
  // into one entry with duplicates removed.
  if (addresses.empty()) return;
  if (t_batch.depth > 0) {
    for (auto& n : t_batch.pending) {
      if (n.object == object) {
        for (auto& a : addresses) addUnique(n.addresses, a);
        return;
      }
    }
    t_batch.pending.push_back({object, std::move(addresses)});
    return;
  }
  std::lock_guard q(qmu_);
  queue_.push_back({object, std::move(addresses)});
  qcv_.notify_all();
}

void Machine::beginBatch() { ++t_batch.depth; }

// Only the outermost endBatch flushes. The pending list is moved out of the thread-local before
// taking qmu_, and its entries are queued in the order they were first raised.
void Machine::endBatch() {
  if (--t_batch.depth > 0) return;
  std::vector<Notification> pending;
  pending.swap(t_batch.pending);
  std::lock_guard q(qmu_);
  for (auto& n : pending) queue_.push_back(std::move(n));
  qcv_.notify_all();
}

bool Machine::onNotificationThread() const { return std::this_thread::get_id() == notifierId_.load(); }

// Waits until the queue is empty and no delivery is running, or until notifications are paused. On
// the notifier thread it returns at once, because a listener waiting for its own delivery to
// finish would never wake.
void Machine::flushNotifications() {
  if (onNotificationThread()) return;
  std::unique_lock q(qmu_);
  qcv_.wait(q, [&] { return paused_ || (queue_.empty() && !delivering_); });
}

// While paused, the loop takes nothing from the queue and flushNotifications returns immediately.
void Machine::pauseNotifications(bool paused) {
  std::lock_guard q(qmu_);
  paused_ = paused;
  qcv_.notify_all();
}

// The exit marker goes to the back of the queue, so everything queued earlier is still delivered
// first. Unpausing lets the loop reach the marker. Called from a listener on the notifier thread,
// the thread is detached, because joining itself would throw.
void Machine::shutdownNotifier() {
  {
    std::lock_guard q(qmu_);
    queue_.push_back({0, {}});
    paused_ = false;
    qcv_.notify_all();
  }
  if (notifier_.joinable()) {
    if (onNotificationThread())
      notifier_.detach();
    else
      notifier_.join();
  }
}

// qmu_ is released while a notification is delivered, so listeners and other threads can queue
// more. delivering_ lets flushNotifications also wait for the delivery in progress. After the exit
// marker, waiters are woken one last time.
void Machine::notifierLoop() {
  notifierId_ = std::this_thread::get_id();
  std::unique_lock q(qmu_);
  for (;;) {
    qcv_.wait(q, [&] { return !paused_ && !queue_.empty(); });
    Notification n = std::move(queue_.front());
    queue_.pop_front();
    if (n.object == 0 && n.addresses.empty()) break;  // the exit marker
    delivering_ = true;
    q.unlock();
    deliver(n);
    q.lock();
    delivering_ = false;
    qcv_.notify_all();
  }
  delivering_ = false;
  qcv_.notify_all();
}

// Works in two phases. Under mu, matching listeners are grouped by proc and clientData, so each
// pair gets one call with the union of its matched addresses. For example, registrations on Name
// and on the wildcard selector, hit by a Name change, produce one call with [Name]. The calls
// themselves are made without mu.
void Machine::deliver(const Notification& n) {
  struct Group {
    AudioObjectPropertyListenerProc proc;
    void* clientData;
    std::vector<AudioObjectPropertyAddress> addresses;
  };
  std::vector<Group> groups;
  {
    std::lock_guard lock(mu);
    for (const Listener& l : listeners) {
      if (l.object != n.object) continue;
      std::vector<AudioObjectPropertyAddress> hit;
      for (auto& a : n.addresses)
        if (matches(l.address, a)) hit.push_back(a);
      if (hit.empty()) continue;
      Group* g = nullptr;
      for (auto& x : groups)
        if (x.proc == l.proc && x.clientData == l.clientData) g = &x;
      if (!g) {
        groups.push_back({l.proc, l.clientData, {}});
        g = &groups.back();
      }
      for (auto& a : hit) addUnique(g->addresses, a);
    }
  }
  for (auto& g : groups) {
    {
      // The registration is checked again just before calling, because a listener may have been
      // removed after the groups were built. inFlight records the call in progress, and listenerCv
      // is signalled once it ends.
      std::lock_guard lock(mu);
      bool still = false;
      for (const Listener& l : listeners)
        if (l.object == n.object && l.proc == g.proc && l.clientData == g.clientData) still = true;
      if (!still) continue;  // removed meanwhile: never called after its removal returned
      inFlight = {n.object, g.proc, g.clientData};
    }
    try {
      g.proc(n.object, static_cast<UInt32>(g.addresses.size()), g.addresses.data(), g.clientData);
    } catch (...) {
      // A listener that throws would end the platform's notification thread; here it is ignored.
    }
    {
      std::lock_guard lock(mu);
      inFlight = {};
    }
    listenerCv.notify_all();
  }
}

// ---- reset ---------------------------------------------------------------------------------

void Machine::resetLocked(std::unique_lock<std::mutex>& lock, coreaudio_sim::Machine kind) {
  std::vector<std::shared_ptr<Engine>> engines;
  for (auto& [id, d] : devices)
    if (d.engine) engines.push_back(d.engine);
  for (auto& [u, rec] : units) {
    rec->running = false;
    rec->inputConsumer.reset();
    rec->outputConsumer.reset();
  }
  for (auto& [id, p] : ioProcs) {
    p->running = false;
    p->consumer.reset();
  }
  for (auto& [handle, q] : queues) q->consumer.reset();
  // Engines are collected before unlocking, so the shared pointers keep them alive even after
  // devices is cleared.
  lock.unlock();
  for (auto& e : engines) e->shutdown();
  {
    std::lock_guard q(qmu_);
    queue_.clear();
    paused_ = false;
  }
  flushNotifications();
  lock.lock();
  devices.clear();
  taps.clear();
  deviceOrder.clear();
  objects.clear();
  Object system;
  system.id = kAudioObjectSystemObject;
  system.classId = kAudioSystemObjectClassID;
  objects[system.id] = system;
  // Registrations stay (and keep counting) so that leaked listeners show in the counters, but no
  // notification reaches them any more: object ids are never reused.
  defaultInput = defaultOutput = 0;
  // Injected failures and every simulation setting are restored to their starting values.
  failures.clear();
  tapPermission = true;
  stallNewAggregates = false;
  otherAppAudio.reset();
  micAuthorization = 3;
  micRequestAnswer = true;
  micRequestDelayMs = 0;
  micRequests = 0;
  pacing = Pacing::RealTime;
  rebuildSystemProps();
  if (kind == coreaudio_sim::Machine::Default) addDefaultDevices();
  // Notifications of the rebuilt machine are not news to anyone.
  std::lock_guard q(qmu_);
  // Drops the notifications raised while rebuilding, such as the device-list changes from
  // addDefaultDevices.
  queue_.clear();
}

namespace {

// Registered through atexit in Machine::get. Engines are copied under mu and shut down outside it,
// and the notifier is stopped last.
void shutdownAtExit() {
  Machine& m = Machine::get();
  std::vector<std::shared_ptr<Engine>> engines;
  {
    std::lock_guard lock(m.mu);
    for (auto& [id, d] : m.devices)
      if (d.engine) engines.push_back(d.engine);
  }
  for (auto& e : engines) e->shutdown();
  m.shutdownNotifier();
}

}  // namespace

// ---- engines -------------------------------------------------------------------------------

Engine::Engine(AudioObjectID device) : device_(device) {}

// The thread owns a shared_ptr to the engine, so the engine lives at least as long as its loop. If
// the last reference is dropped on the I/O thread, the destructor runs there, and shutdown
// detaches instead of joining itself.
void Engine::start() {
  thread_ = std::thread([self = shared_from_this()] { self->loop(); });
}

Engine::~Engine() { shutdown(); }

// Sets quit, deactivates and drops every consumer, wakes the loop and then joins the thread.
// Repeated calls find the thread no longer joinable and return.
void Engine::shutdown() {
  {
    std::lock_guard lock(mu_);
    quit_ = true;
    for (auto& c : consumers_) c->active = false;
    consumers_.clear();
  }
  cv_.notify_all();
  if (!thread_.joinable()) return;
  if (onThisThread())
    thread_.detach();
  else
    thread_.join();
}

// The back-reference is set even when the engine is quitting, but in that case the consumer is not
// added. The first consumer of an idle engine marks the next cycle as a clock start.
void Engine::attach(const std::shared_ptr<Consumer>& consumer) {
  consumer->engine = weak_from_this();
  std::lock_guard lock(mu_);
  if (quit_) return;
  if (consumers_.empty()) clockStarts_ = true;
  consumers_.push_back(consumer);
  cv_.notify_all();
}

// Waits for the cycle that was running when detach was called. For example, with startedCycles_ at
// 7 it waits until finishedCycles_ reaches 7, after which no cycle holds the consumer. The wait is
// skipped on the I/O thread, where it would deadlock, and when no cycle is active.
void Engine::detach(const std::shared_ptr<Consumer>& consumer) {
  std::unique_lock lock(mu_);
  consumer->active = false;
  std::erase(consumers_, consumer);
  if (onThisThread() || !cycleActive_) return;
  const uint64_t running = startedCycles_;
  cv_.wait(lock, [&] { return finishedCycles_ >= running; });
}

bool Engine::hasConsumers() {
  std::lock_guard lock(mu_);
  return !consumers_.empty();
}

// Bumping the epoch ends any wait in loop, so it re-reads pacing and the consumer list.
void Engine::wake() {
  std::lock_guard lock(mu_);
  ++epoch_;
  cv_.notify_all();
}

// Requests cycles and blocks until they finish, the engine quits or its consumers are gone, then
// returns how many completed. For example, with 10 finished and 3 requested the target is 13; if
// consumers vanish at 12 it returns 3 - 1 = 2. It returns 0 on the engine's own thread or with no
// consumers.
int Engine::step(int cycles) {
  if (cycles <= 0 || onThisThread()) return 0;
  std::unique_lock lock(mu_);
  if (consumers_.empty() || quit_) return 0;
  const uint64_t target = finishedCycles_ + static_cast<uint64_t>(cycles);
  stepsRequested_ += static_cast<uint64_t>(cycles);
  cv_.notify_all();
  cv_.wait(lock, [&] { return finishedCycles_ >= target || quit_ || consumers_.empty(); });
  return static_cast<int>(cycles - (target > finishedCycles_ ? target - finishedCycles_ : 0));
}

// Pacing is re-read every iteration, and a change starts the clock again. Manual pacing runs only
// requested steps. RealTime waits for the next deadline, and any other pacing runs cycles back to
// back while consumers exist.
void Engine::loop() {
  threadId_ = std::this_thread::get_id();
  Machine& m = Machine::get();
  std::unique_lock lock(mu_);
  auto next = std::chrono::steady_clock::now();
  Pacing lastPacing = m.pacing.load();
  while (!quit_) {
    const Pacing pacing = m.pacing.load();
    if (pacing != lastPacing) {
      lastPacing = pacing;
      clockStarts_ = true;
    }
    // Capturing the epoch lets wake() end whichever wait follows.
    const uint64_t epoch = epoch_;
    if (pacing == Pacing::Manual) {
      if (stepsRequested_ == 0) {
        cv_.wait(lock, [&] { return quit_ || stepsRequested_ > 0 || epoch_ != epoch; });
        continue;
      }
    } else {
      if (consumers_.empty()) {
        cv_.wait(lock, [&] { return quit_ || !consumers_.empty() || epoch_ != epoch; });
        // After idling, the deadline restarts from now, so the first cycle is not counted as late.
        next = std::chrono::steady_clock::now();
        continue;
      }
      if (pacing == Pacing::RealTime && std::chrono::steady_clock::now() < next) {
        cv_.wait_until(lock, next, [&] { return quit_ || epoch_ != epoch; });
        continue;
      }
    }
    // A requested step with no consumers clears all pending requests and wakes step(), which then
    // returns.
    if (consumers_.empty()) {  // a step for nothing: nothing to run
      stepsRequested_ = 0;
      cv_.notify_all();
      continue;
    }
    // The snapshot lets runCycle run without mu_. A consumer detached meanwhile stays in the
    // snapshot until the cycle ends, which is what detach waits for.
    std::vector<std::shared_ptr<Consumer>> snapshot = consumers_;
    const bool clockStarts = std::exchange(clockStarts_, false);
    cycleActive_ = true;
    ++startedCycles_;
    lock.unlock();
    double period = 0.01;
    try {
      period = m.runCycle(device_, snapshot, clockStarts);
    } catch (...) {
      // Nothing may leave the I/O thread.
    }
    // Releases this cycle's consumer references before mu_ is taken again.
    snapshot.clear();
    lock.lock();
    cycleActive_ = false;
    ++finishedCycles_;
    cycles_.fetch_add(1);
    if (stepsRequested_ > 0) --stepsRequested_;
    cv_.notify_all();
    auto now = std::chrono::steady_clock::now();
    // Deadlines advance from the previous deadline rather than from now, so timing does not drift;
    // a period of 0.01 s puts the next cycle 10 ms later. If the deadline falls more than 200 ms
    // behind, it is reset to now.
    next += std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(period));
    if (next < now - std::chrono::milliseconds(200)) next = now;  // after a stall, no catch-up burst
  }
  cv_.notify_all();
}

}  // namespace coreaudio_sim::detail
