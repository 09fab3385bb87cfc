// Test controls: every change a test makes to the machine, and what it can read back.
#include <algorithm>

#include "internal.h"

using coreaudio_sim::detail::changeDevice;
using coreaudio_sim::detail::Device;
using coreaudio_sim::detail::Engine;
using coreaudio_sim::detail::liveCFObjects;
using coreaudio_sim::detail::makeSignal;
using coreaudio_sim::detail::PropKey;
using coreaudio_sim::detail::PropValue;
using coreaudio_sim::detail::setDefaultDevice;
using coreaudio_sim::detail::stringValue;

namespace coreaudio_sim {

namespace {

constexpr UInt32 kGlob = kAudioObjectPropertyScopeGlobal;

// Looks the uid up under the machine lock and yields 0 when no device has it.
AudioObjectID idOf(const std::string& uid) {
  auto& m = detail::Machine::get();
  std::lock_guard lock(m.mu);
  Device* d = m.deviceByUid(uid);
  return d ? d->id : 0;
}

UInt32 scopeOf(bool input) { return input ? kAudioObjectPropertyScopeInput : kAudioObjectPropertyScopeOutput; }

// Engines are copied out under the lock and woken after it is released; the shared pointers keep
// them alive in between.
void wakeEngines() {
  auto& m = detail::Machine::get();
  std::vector<std::shared_ptr<Engine>> engines;
  {
    std::lock_guard lock(m.mu);
    for (auto& [id, d] : m.devices)
      if (d.engine) engines.push_back(d.engine);
  }
  for (auto& e : engines) e->wake();
}

}  // namespace

// The generation is advanced before the lock is taken. A unique_lock is passed, rather than a
// lock_guard, so resetLocked is given a lock it can unlock and relock.
void reset(Machine kind) {
  auto& m = detail::Machine::get();
  detail::scenarioGeneration().fetch_add(1);
  std::unique_lock lock(m.mu);
  m.resetLocked(lock, kind);
}

// The signal is built before locking. An empty uid, or one already in use, returns 0 and adds
// nothing, and the class ID decides whether the device counts as an aggregate.
AudioObjectID addDevice(const DeviceSpec& spec) {
  auto& m = detail::Machine::get();
  auto signal = makeSignal(spec.signal);
  std::lock_guard lock(m.mu);
  if (spec.uid.empty() || m.deviceByUid(spec.uid)) return 0;
  return m.addDeviceLocked(spec, spec.classId == kAudioAggregateDeviceClassID, std::move(signal));
}

// Removal runs inside a batch so its notifications go out together. The engines it collects are
// shut down only after the lock is released; an unknown uid returns false.
bool removeDevice(const std::string& uid) {
  auto& m = detail::Machine::get();
  std::vector<std::shared_ptr<Engine>> engines;
  {
    std::lock_guard lock(m.mu);
    Device* d = m.deviceByUid(uid);
    if (!d) return false;
    m.beginBatch();
    m.removeDeviceLocked(d->id, engines);
    m.endBatch();
  }
  for (auto& e : engines) e->shutdown();
  return true;
}

void renameDevice(const std::string& uid, const std::string& name) {
  // An unknown uid makes changeDevice do nothing. Otherwise the name changes and listeners to the
  // name address are told.
  changeDevice(idOf(uid), [&](Device& d) { d.spec.name = name; }, {{kAudioObjectPropertyName, kGlob, 0}});
}

AudioObjectID deviceId(const std::string& uid) { return idOf(uid); }

// Returns a copy of the order taken under the lock, so callers can use it after the lock is
// released.
std::vector<AudioObjectID> deviceList() {
  auto& m = detail::Machine::get();
  std::lock_guard lock(m.mu);
  return m.deviceOrder;
}

// An empty uid, or one that names no device, sets the default to id 0.
void setDefaultInput(const std::string& uid) { setDefaultDevice(true, uid.empty() ? 0 : idOf(uid)); }
void setDefaultOutput(const std::string& uid) { setDefaultDevice(false, uid.empty() ? 0 : idOf(uid)); }

void setNominalRate(const std::string& uid, double rate) {
  // A new rate also changes both stream formats, so three addresses are notified.
  changeDevice(idOf(uid), [&](Device& d) { d.spec.sampleRate = rate; },
               {{kAudioDevicePropertyNominalSampleRate, kGlob, 0},
                {kAudioDevicePropertyStreamFormat, kAudioObjectPropertyScopeInput, 0},
                {kAudioDevicePropertyStreamFormat, kAudioObjectPropertyScopeOutput, 0}});
}

void setStreamFormat(const std::string& uid, bool input, const ScopeSpec& format) {
  // Only the channel count, bit depth and float flag are copied; the scope's latency fields stay.
  // The format, configuration and stream list of that scope are notified.
  changeDevice(idOf(uid),
               [&](Device& d) {
                 ScopeSpec& s = input ? d.spec.input : d.spec.output;
                 s.channels = format.channels;
                 s.bitsPerChannel = format.bitsPerChannel;
                 s.isFloat = format.isFloat;
               },
               {{kAudioDevicePropertyStreamFormat, scopeOf(input), 0},
                {kAudioDevicePropertyStreamConfiguration, scopeOf(input), 0},
                {kAudioDevicePropertyStreams, scopeOf(input), 0}});
}

void setLatency(const std::string& uid, bool input, UInt32 frames) {
  changeDevice(idOf(uid), [&](Device& d) { (input ? d.spec.input : d.spec.output).latencyFrames = frames; },
               {{kAudioDevicePropertyLatency, scopeOf(input), 0}});
}

void setSafetyOffset(const std::string& uid, bool input, UInt32 frames) {
  changeDevice(idOf(uid), [&](Device& d) { (input ? d.spec.input : d.spec.output).safetyOffsetFrames = frames; },
               {{kAudioDevicePropertySafetyOffset, scopeOf(input), 0}});
}

void setStreamLatency(const std::string& uid, bool input, UInt32 frames) {
  // The stream object's latency; the device reports it as a latency change of the scope.
  changeDevice(idOf(uid), [&](Device& d) { (input ? d.spec.input : d.spec.output).streamLatencyFrames = frames; },
               {{kAudioDevicePropertyLatency, scopeOf(input), 0}});
}

void setBufferFrames(const std::string& uid, UInt32 frames) {
  // Zero is ignored, just as AudioObjectSetPropertyData refuses a buffer size of 0.
  if (frames == 0) return;
  changeDevice(idOf(uid), [&](Device& d) { d.spec.bufferFrames = frames; },
               {{kAudioDevicePropertyBufferFrameSize, kGlob, 0}});
}

void setRunningSomewhere(const std::string& uid, bool running) {
  changeDevice(idOf(uid), [&](Device& d) { d.spec.runningSomewhere = running; },
               {{kAudioDevicePropertyDeviceIsRunningSomewhere, kGlob, 0}});
}

void setAlive(const std::string& uid, bool alive) {
  changeDevice(idOf(uid), [&](Device& d) { d.alive = alive; }, {{kAudioDevicePropertyDeviceIsAlive, kGlob, 0}});
}

void setSignal(const std::string& uid, const SignalSpec& signal) {
  auto made = makeSignal(signal);  // a file is read before the lock: I/O threads and listeners go on meanwhile
  // No address is notified, so listeners hear nothing of a new signal.
  changeDevice(idOf(uid),
               [&](Device& d) {
                 d.spec.signal = signal;
                 d.signal = std::move(made);
               },
               {});
}

void stallDevice(const std::string& uid, bool stalled) {
  // Changes no property, so the address list is empty and nothing is notified.
  changeDevice(idOf(uid), [&](Device& d) { d.stalled = stalled; }, {});
}

// AudioHardwareCreateAggregateDevice copies this flag into each aggregate it makes; aggregates
// that already exist keep their own state.
void stallNewAggregateDevices(bool stalled) {
  auto& m = detail::Machine::get();
  std::lock_guard lock(m.mu);
  m.stallNewAggregates = stalled;
}

// Only sends the notification and changes no state; an unknown uid does nothing.
void fireIOStoppedAbnormally(const std::string& uid) {
  AudioObjectID id = idOf(uid);
  if (id) notify(id, {{kAudioDevicePropertyIOStoppedAbnormally, kGlob, 0}});
}

void setHostTimeSkew(const std::string& uid, int64_t ticks) {
  changeDevice(idOf(uid), [&](Device& d) { d.hostTimeSkew = ticks; }, {});
}

// The bytes are stored as variable-size, so AudioObjectGetPropertyData hands a short buffer a
// cut-down copy instead of a size error. Null data or zero size stores an empty value. The key is
// also put into the object's pinned set, and an unknown object is ignored.
void setProperty(AudioObjectID object, AudioObjectPropertyAddress a, const void* data, UInt32 size, bool notifyIt) {
  auto& m = detail::Machine::get();
  std::lock_guard lock(m.mu);
  auto it = m.objects.find(object);
  if (it == m.objects.end()) return;
  PropValue v;
  v.variableSize = true;
  if (data && size) v.bytes.assign(static_cast<const uint8_t*>(data), static_cast<const uint8_t*>(data) + size);
  PropKey key{a.mSelector, a.mScope, a.mElement};
  it->second.pinned.insert(key);
  it->second.props[key] = std::move(v);
  if (notifyIt) m.notify(object, {a});
}

// Stored as a string value, so each read through AudioObjectGetPropertyData makes a new CFString.
void setStringProperty(AudioObjectID object, AudioObjectPropertyAddress a, const std::string& value, bool notifyIt) {
  auto& m = detail::Machine::get();
  std::lock_guard lock(m.mu);
  auto it = m.objects.find(object);
  if (it == m.objects.end()) return;
  PropKey key{a.mSelector, a.mScope, a.mElement};
  it->second.pinned.insert(key);
  it->second.props[key] = stringValue(value);
  if (notifyIt) m.notify(object, {a});
}

// Erases the value but still puts the key into the pinned set; an unknown object is ignored.
void removeProperty(AudioObjectID object, AudioObjectPropertyAddress a) {
  auto& m = detail::Machine::get();
  std::lock_guard lock(m.mu);
  auto it = m.objects.find(object);
  if (it == m.objects.end()) return;
  PropKey key{a.mSelector, a.mScope, a.mElement};
  it->second.pinned.insert(key);
  it->second.props.erase(key);
}

void notify(AudioObjectID object, const std::vector<AudioObjectPropertyAddress>& addresses) {
  detail::Machine::get().notify(object, addresses);
}

// Scoped batch: it begins on construction and ends on destruction, so nesting follows C++ scopes.
NotificationBatch::NotificationBatch() { detail::Machine::get().beginBatch(); }
NotificationBatch::~NotificationBatch() { detail::Machine::get().endBatch(); }

void flushNotifications() { detail::Machine::get().flushNotifications(); }
void pauseNotifications(bool paused) { detail::Machine::get().pauseNotifications(paused); }

// A rule whose count is 0 is dropped.
void failCall(const FailureRule& rule) {
  auto& m = detail::Machine::get();
  std::lock_guard lock(m.mu);
  if (rule.count != 0) m.failures.push_back(rule);
}

void clearFailures() {
  auto& m = detail::Machine::get();
  std::lock_guard lock(m.mu);
  m.failures.clear();
}

// pacing is atomic and stored without the machine lock; the engines are then woken.
void setPacing(Pacing p) {
  detail::Machine::get().pacing = p;
  wakeEngines();
}

Pacing pacing() { return detail::Machine::get().pacing.load(); }

// The engine is copied under the lock and stepped without it. An unknown device, or one with no
// engine, returns 0.
int step(AudioObjectID device, int cycles) {
  auto& m = detail::Machine::get();
  std::shared_ptr<Engine> engine;
  {
    std::lock_guard lock(m.mu);
    Device* d = m.device(device);
    if (!d || !d->engine) return 0;
    engine = d->engine;
  }
  return engine->step(cycles);
}

uint64_t cycleCount(AudioObjectID device) {
  auto& m = detail::Machine::get();
  std::lock_guard lock(m.mu);
  Device* d = m.device(device);
  // 0 for an unknown device or one that has never had an engine.
  return d && d->engine ? d->engine->cycles() : 0;
}

void setTapPermission(bool granted) {
  auto& m = detail::Machine::get();
  std::lock_guard lock(m.mu);
  m.tapPermission = granted;
}

void setOtherAppAudio(const SignalSpec& signal) {
  auto& m = detail::Machine::get();
  // Silence is stored as null and builds no signal; any other kind is built before the lock is
  // taken.
  auto made = signal.kind == SignalSpec::Kind::Silence ? nullptr : makeSignal(signal);
  std::lock_guard lock(m.mu);
  m.otherAppAudio = std::move(made);
}

std::vector<float> takePlayedAudio(const std::string& uid) {
  auto& m = detail::Machine::get();
  std::lock_guard lock(m.mu);
  Device* d = m.deviceByUid(uid);
  if (!d) return {};
  std::vector<float> out;
  // The swap empties the device's buffer, so each call returns only what was played since the last
  // call.
  out.swap(d->played);
  return out;
}

void setMicAuthorization(int status) {
  auto& m = detail::Machine::get();
  std::lock_guard lock(m.mu);
  m.micAuthorization = status;
}

int micAuthorization() {
  auto& m = detail::Machine::get();
  std::lock_guard lock(m.mu);
  return m.micAuthorization;
}

void setMicRequestAnswer(bool granted) {
  auto& m = detail::Machine::get();
  std::lock_guard lock(m.mu);
  m.micRequestAnswer = granted;
}

bool micRequestAnswer() {
  auto& m = detail::Machine::get();
  std::lock_guard lock(m.mu);
  return m.micRequestAnswer;
}

void setMicRequestDelay(int milliseconds) {
  auto& m = detail::Machine::get();
  std::lock_guard lock(m.mu);
  // Negative delays are clamped to 0.
  m.micRequestDelayMs = std::max(0, milliseconds);
}

int micRequestDelay() {
  auto& m = detail::Machine::get();
  std::lock_guard lock(m.mu);
  return m.micRequestDelayMs;
}

int micRequestCount() {
  auto& m = detail::Machine::get();
  std::lock_guard lock(m.mu);
  return m.micRequests;
}

// Every call is counted. A status of 0 is settled once from the stored answer, becoming 3 if
// granted and 2 otherwise; any other status is kept. For example, status 0 with answer false
// becomes 2 and is refused, and a later call with answer true is still refused.
MicRequestOutcome requestMicAccess() {
  auto& m = detail::Machine::get();
  std::lock_guard lock(m.mu);
  ++m.micRequests;
  MicRequestOutcome outcome;
  outcome.delayMs = m.micRequestDelayMs;
  if (m.micAuthorization == 0) m.micAuthorization = m.micRequestAnswer ? 3 : 2;
  outcome.granted = m.micAuthorization == 3;
  return outcome;
}

// The counters are read one by one without the lock, so they can come from slightly different
// moments.
Counters counters() {
  auto& m = detail::Machine::get();
  Counters c;
  c.units = m.liveUnits.load();
  c.ioProcs = m.liveIOProcs.load();
  c.listeners = m.liveListeners.load();
  c.taps = m.liveTaps.load();
  c.aggregateDevices = m.liveAggregates.load();
  c.cfObjects = liveCFObjects();
  c.queues = m.liveQueues.load();
  return c;
}

std::vector<UnitInfo> units() {
  auto& m = detail::Machine::get();
  std::lock_guard lock(m.mu);
  std::vector<UnitInfo> out;
  for (auto& [handle, u] : m.units) {
    // The lock order is the machine lock first, then each unit's own lock.
    std::lock_guard ul(u->mu);
    out.push_back({handle, u->subType, u->initialized, u->running, u->inputDevice, u->outputDevice});
  }
  return out;
}

// Returns a copy, or an empty list for an unknown unit.
std::vector<UnitPropertySet> unitPropertySets(AudioUnit unit) {
  auto& m = detail::Machine::get();
  std::lock_guard lock(m.mu);
  auto it = m.units.find(unit);
  if (it == m.units.end()) return {};
  std::lock_guard ul(it->second->mu);
  return it->second->sets;
}

}  // namespace coreaudio_sim
