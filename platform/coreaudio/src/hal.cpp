// HAL entry points: properties, listeners, IOProcs, process taps and aggregate devices.
#include <random>

#include "internal.h"

using namespace coreaudio_sim::detail;
using coreaudio_sim::DeviceSpec;
using coreaudio_sim::ScopeSpec;
using coreaudio_sim::SignalSpec;
using coreaudio_sim::UnitPropertySet;

namespace {

constexpr UInt32 kGlob = kAudioObjectPropertyScopeGlobal;

// The mutex guards the shared generator. The buffer holds the 36 characters plus the terminator.
std::string makeUuid() {
  static std::mutex mu;
  static std::mt19937_64 rng{std::random_device{}()};
  std::lock_guard lock(mu);
  uint64_t a = rng(), b = rng();
  char text[37];
  // Prints groups of 8-4-4-4-12 hex digits. The version and variant bits are forced, so the text
  // has the layout of a random UUID.
  std::snprintf(text, sizeof text, "%08X-%04X-%04X-%04X-%012llX", static_cast<unsigned>(a >> 32),
                static_cast<unsigned>((a >> 16) & 0xFFFF), static_cast<unsigned>((a & 0x0FFF) | 0x4000),
                static_cast<unsigned>(((b >> 48) & 0x3FFF) | 0x8000),
                static_cast<unsigned long long>(b & 0xFFFFFFFFFFFFull));
  return text;
}

}  // namespace

namespace coreaudio_sim::detail {

// Runs change under the machine lock, rebuilds the device's properties from its spec, then
// notifies the given addresses. An unknown id returns false with nothing changed.
bool changeDevice(AudioObjectID id, const std::function<void(Device&)>& change,
                  const std::vector<AudioObjectPropertyAddress>& changed) {
  Machine& m = Machine::get();
  std::lock_guard lock(m.mu);
  Device* d = m.device(id);
  if (!d) return false;
  change(*d);
  m.rebuildDeviceProps(*d);
  m.notify(id, changed);
  return true;
}

// Setting the current id again returns early and notifies nothing. An output change also notifies
// the system output default.
void setDefaultDevice(bool input, AudioObjectID id) {
  Machine& m = Machine::get();
  std::vector<std::pair<std::shared_ptr<Consumer>, std::shared_ptr<Engine>>> retired;
  {
    std::lock_guard lock(m.mu);
    AudioObjectID& current = input ? m.defaultInput : m.defaultOutput;
    if (current == id) return;
    current = id;
    m.rebuildSystemProps();
    std::vector<AudioObjectPropertyAddress> changed;
    if (input) {
      changed.push_back({kAudioHardwarePropertyDefaultInputDevice, kGlob, 0});
    } else {
      changed.push_back({kAudioHardwarePropertyDefaultOutputDevice, kGlob, 0});
      changed.push_back({kAudioHardwarePropertyDefaultSystemOutputDevice, kGlob, 0});
    }
    m.notify(kAudioObjectSystemObject, changed);
    // Running units that follow the default move to the new device.
    for (auto& [handle, u] : m.units) {
      if (!u->running) continue;
      // Voice-processing units always follow; any other unit follows only when its currentDevice
      // is 0.
      bool follows = u->subType == kAudioUnitSubType_VoiceProcessingIO ||
                     (u->currentDevice == 0 && u->subType != kAudioUnitSubType_VoiceProcessingIO);
      if (!follows) continue;
      std::shared_ptr<Consumer>& consumer = input ? u->inputConsumer : u->outputConsumer;
      AudioObjectID& bound = input ? u->inputDevice : u->outputDevice;
      // Units with no consumer in this direction, or already bound to the new id, are skipped.
      if (!consumer || bound == id) continue;
      // The old consumer is made inactive and replaced by a fresh one of the same kind, which is
      // attached to the new device's engine if it has one. The old consumer is detached later,
      // once the lock is released.
      if (auto engine = consumer->engine.lock()) retired.emplace_back(consumer, engine);
      consumer->active = false;
      auto fresh = std::make_shared<Consumer>();
      fresh->kind = consumer->kind;
      fresh->unit = u;
      consumer = fresh;
      bound = id;
      if (auto engine = m.engineFor(id)) engine->attach(fresh);
    }
  }
  for (auto& [consumer, engine] : retired) engine->detach(consumer);
}

}  // namespace coreaudio_sim::detail

namespace {

// Stops an IOProc; waits for a cycle under way unless called from the device's I/O thread.
OSStatus stopIOProc(Machine& m, AudioObjectID device, AudioDeviceIOProcID procID) {
  std::shared_ptr<Consumer> consumer;
  std::shared_ptr<Engine> engine;
  {
    std::lock_guard lock(m.mu);
    // A null procID stops nothing and succeeds when the device exists.
    if (!procID) return m.device(device) ? OSStatus{noErr} : OSStatus{kAudioHardwareBadDeviceError};
    auto it = m.ioProcs.find(procID);
    // A proc that belongs to another device is refused.
    if (it == m.ioProcs.end() || it->second->device != device) return kAudioHardwareIllegalOperationError;
    auto& rec = it->second;
    // Stopping a proc that is already stopped succeeds without doing anything.
    if (!rec->running) return noErr;
    rec->running = false;
    // Moved out so the record no longer holds it, and a second stop finds nothing to detach.
    consumer = std::move(rec->consumer);
    if (consumer) engine = consumer->engine.lock();
  }
  // Made inactive before detach, and outside the lock.
  if (consumer) consumer->active = false;
  if (engine && consumer) engine->detach(consumer);
  return noErr;
}

}  // namespace

// ---- properties ----------------------------------------------------------------------------

extern "C" {

Boolean AudioObjectHasProperty(AudioObjectID object, const AudioObjectPropertyAddress* address) {
  if (!address) return false;
  Machine& m = Machine::get();
  std::lock_guard lock(m.mu);
  return m.findProp(object, *address) != nullptr;
}

// Only the default input and output are settable on the system object, and only volume, nominal
// rate and buffer size on other objects. These are the cases AudioObjectSetPropertyData handles.
OSStatus AudioObjectIsPropertySettable(AudioObjectID object, const AudioObjectPropertyAddress* address,
                                       Boolean* outSettable) {
  if (!address || !outSettable) return kAudio_ParamError;
  Machine& m = Machine::get();
  std::lock_guard lock(m.mu);
  if (!m.objects.count(object)) return kAudioHardwareBadObjectError;
  if (!m.findProp(object, *address)) return kAudioHardwareUnknownPropertyError;
  const UInt32 s = address->mSelector;
  *outSettable = (object == kAudioObjectSystemObject &&
                  (s == kAudioHardwarePropertyDefaultInputDevice || s == kAudioHardwarePropertyDefaultOutputDevice)) ||
                 (object != kAudioObjectSystemObject &&
                  (s == kAudioDevicePropertyVolumeScalar || s == kAudioDevicePropertyNominalSampleRate ||
                   s == kAudioDevicePropertyBufferFrameSize));
  return noErr;
}

OSStatus AudioObjectGetPropertyDataSize(AudioObjectID object, const AudioObjectPropertyAddress* address, UInt32,
                                        const void*, UInt32* outDataSize) {
  if (!address || !outDataSize) return kAudio_ParamError;
  Machine& m = Machine::get();
  std::lock_guard lock(m.mu);
  OSStatus status;
  // Injected failures are checked first, so they apply even to objects that don't exist.
  if (m.injected("AudioObjectGetPropertyDataSize", object, address->mSelector, address->mScope, address->mElement,
                 &status))
    return status;
  if (!m.objects.count(object)) return kAudioHardwareBadObjectError;
  const PropValue* p = m.findProp(object, *address);
  if (!p) return kAudioHardwareUnknownPropertyError;
  *outDataSize = p->isString ? static_cast<UInt32>(sizeof(CFStringRef)) : static_cast<UInt32>(p->bytes.size());
  return noErr;
}

OSStatus AudioObjectGetPropertyData(AudioObjectID object, const AudioObjectPropertyAddress* address, UInt32,
                                    const void*, UInt32* ioDataSize, void* outData) {
  if (!address || !ioDataSize || !outData) return kAudio_ParamError;
  Machine& m = Machine::get();
  std::lock_guard lock(m.mu);
  OSStatus status;
  if (m.injected("AudioObjectGetPropertyData", object, address->mSelector, address->mScope, address->mElement, &status))
    return status;
  if (!m.objects.count(object)) return kAudioHardwareBadObjectError;
  const PropValue* p = m.findProp(object, *address);
  if (!p) return kAudioHardwareUnknownPropertyError;
  if (p->isString) {
    if (*ioDataSize < sizeof(CFStringRef)) return kAudioHardwareBadPropertySizeError;
    // Each read makes a new string at one reference, which the caller must release.
    CFStringRef s = makeCFString(p->text);
    std::memcpy(outData, &s, sizeof s);
    *ioDataSize = sizeof(CFStringRef);
    return noErr;
  }
  const auto size = static_cast<UInt32>(p->bytes.size());
  // A fixed-size value needs the whole buffer, while a variable-size one is cut to fit. For an
  // 8-byte value and a 4-byte buffer, fixed gives a size error and variable copies 4 bytes and
  // sets ioDataSize to 4.
  if (*ioDataSize < size && !p->variableSize) return kAudioHardwareBadPropertySizeError;
  const UInt32 n = std::min(*ioDataSize, size);
  if (n) std::memcpy(outData, p->bytes.data(), n);
  *ioDataSize = n;
  return noErr;
}

OSStatus AudioObjectSetPropertyData(AudioObjectID object, const AudioObjectPropertyAddress* address, UInt32,
                                    const void*, UInt32 dataSize, const void* data) {
  if (!address || !data) return kAudio_ParamError;
  Machine& m = Machine::get();
  const UInt32 s = address->mSelector;
  {
    std::lock_guard lock(m.mu);
    OSStatus status;
    if (m.injected("AudioObjectSetPropertyData", object, s, address->mScope, address->mElement, &status)) return status;
    if (!m.objects.count(object)) return kAudioHardwareBadObjectError;
    if (!m.findProp(object, *address)) return kAudioHardwareUnknownPropertyError;
  }
  if (object == kAudioObjectSystemObject &&
      (s == kAudioHardwarePropertyDefaultInputDevice || s == kAudioHardwarePropertyDefaultOutputDevice)) {
    if (dataSize != sizeof(AudioObjectID)) return kAudioHardwareBadPropertySizeError;
    AudioObjectID id;
    std::memcpy(&id, data, sizeof id);
    {
      std::lock_guard lock(m.mu);
      Device* d = m.device(id);
      const bool input = s == kAudioHardwarePropertyDefaultInputDevice;
      // The new default must exist and have channels in the requested direction.
      if (!d || (input ? d->spec.input.channels : d->spec.output.channels) == 0) return kAudioHardwareBadDeviceError;
    }
    setDefaultDevice(s == kAudioHardwarePropertyDefaultInputDevice, id);
    return noErr;
  }
  if (s == kAudioDevicePropertyVolumeScalar) {
    if (dataSize != sizeof(Float32)) return kAudioHardwareBadPropertySizeError;
    Float32 v;
    std::memcpy(&v, data, sizeof v);
    // Written this way so that NaN fails as well.
    if (!(v >= 0.0f && v <= 1.0f)) return kAudioHardwareIllegalOperationError;
    changeDevice(object, [&](Device& d) { d.spec.inputVolume = v; }, {*address});
    return noErr;
  }
  if (s == kAudioDevicePropertyNominalSampleRate) {
    if (dataSize != sizeof(Float64)) return kAudioHardwareBadPropertySizeError;
    Float64 rate;
    std::memcpy(&rate, data, sizeof rate);
    // Rejects NaN, zero and negative rates.
    if (!(rate > 0)) return kAudioHardwareIllegalOperationError;
    changeDevice(object, [&](Device& d) { d.spec.sampleRate = rate; },
                 {{kAudioDevicePropertyNominalSampleRate, kGlob, 0},
                  {kAudioDevicePropertyStreamFormat, kAudioObjectPropertyScopeInput, 0},
                  {kAudioDevicePropertyStreamFormat, kAudioObjectPropertyScopeOutput, 0}});
    return noErr;
  }
  if (s == kAudioDevicePropertyBufferFrameSize) {
    if (dataSize != sizeof(UInt32)) return kAudioHardwareBadPropertySizeError;
    UInt32 frames;
    std::memcpy(&frames, data, sizeof frames);
    if (frames == 0) return kAudioHardwareIllegalOperationError;
    changeDevice(object, [&](Device& d) { d.spec.bufferFrames = frames; }, {{s, kGlob, 0}});
    return noErr;
  }
  // Any other existing property is read-only.
  return kAudioHardwareIllegalOperationError;
}

OSStatus AudioObjectAddPropertyListener(AudioObjectID object, const AudioObjectPropertyAddress* address,
                                        AudioObjectPropertyListenerProc listener, void* clientData) {
  if (!address || !listener) return kAudio_ParamError;
  Machine& m = Machine::get();
  std::lock_guard lock(m.mu);
  OSStatus status;
  if (m.injected("AudioObjectAddPropertyListener", object, address->mSelector, address->mScope, address->mElement,
                 &status))
    return status;
  if (!m.objects.count(object)) return kAudioHardwareBadObjectError;
  // Duplicates are allowed and counted separately; each removal takes out one matching entry.
  m.listeners.push_back({object, *address, listener, clientData});
  m.liveListeners.fetch_add(1);
  return noErr;
}

OSStatus AudioObjectRemovePropertyListener(AudioObjectID object, const AudioObjectPropertyAddress* address,
                                           AudioObjectPropertyListenerProc listener, void* clientData) {
  if (!address || !listener) return kAudio_ParamError;
  Machine& m = Machine::get();
  std::unique_lock lock(m.mu);
  OSStatus status;
  if (m.injected("AudioObjectRemovePropertyListener", object, address->mSelector, address->mScope, address->mElement,
                 &status))
    return status;
  auto it = std::find_if(m.listeners.begin(), m.listeners.end(), [&](const Listener& l) {
    return l.object == object && l.proc == listener && l.clientData == clientData &&
           l.address.mSelector == address->mSelector && l.address.mScope == address->mScope &&
           l.address.mElement == address->mElement;
  });
  if (it == m.listeners.end()) return kAudioHardwareIllegalOperationError;
  m.listeners.erase(it);
  m.liveListeners.fetch_sub(1);
  // The caller may free the client data once this returns: wait for a call of it under way.
  if (!m.onNotificationThread()) {
    m.listenerCv.wait(lock, [&] {
      return !(m.inFlight.object == object && m.inFlight.proc == listener && m.inFlight.clientData == clientData);
    });
  }
  return noErr;
}

// ---- IOProcs -------------------------------------------------------------------------------

OSStatus AudioDeviceCreateIOProcID(AudioObjectID device, AudioDeviceIOProc proc, void* clientData,
                                   AudioDeviceIOProcID* outProcID) {
  if (!proc || !outProcID) return kAudio_ParamError;
  Machine& m = Machine::get();
  std::lock_guard lock(m.mu);
  OSStatus status;
  if (m.injected("AudioDeviceCreateIOProcID", device, 0, 0, 0, &status)) return status;
  if (!m.device(device)) return kAudioHardwareBadDeviceError;
  auto rec = std::make_shared<IOProcRecord>();
  rec->device = device;
  rec->proc = proc;
  rec->clientData = clientData;
  // The handle is the record's address, so it stays unique while the map holds the record.
  auto* handle = reinterpret_cast<AudioDeviceIOProcID>(rec.get());
  m.ioProcs[handle] = rec;
  m.liveIOProcs.fetch_add(1);
  *outProcID = handle;
  return noErr;
}

OSStatus AudioDeviceStart(AudioObjectID device, AudioDeviceIOProcID procID) {
  Machine& m = Machine::get();
  std::lock_guard lock(m.mu);
  OSStatus status;
  if (m.injected("AudioDeviceStart", device, 0, 0, 0, &status)) return status;
  Device* d = m.device(device);
  if (!d) return kAudioHardwareBadDeviceError;
  if (!procID) return noErr;  // the hardware alone: nothing to run
  auto it = m.ioProcs.find(procID);
  if (it == m.ioProcs.end() || it->second->device != device) return kAudioHardwareIllegalOperationError;
  auto& rec = it->second;
  // Starting a proc that is already running succeeds and attaches nothing new.
  if (rec->running) return noErr;
  rec->running = true;
  auto consumer = std::make_shared<Consumer>();
  consumer->kind = Consumer::Kind::IOProc;
  consumer->ioProc = rec;
  rec->consumer = consumer;
  // The proc runs once the device's engine has the consumer.
  m.engineFor(device)->attach(consumer);
  return noErr;
}

OSStatus AudioDeviceStop(AudioObjectID device, AudioDeviceIOProcID procID) {
  Machine& m = Machine::get();
  {
    std::lock_guard lock(m.mu);
    OSStatus status;
    // An injected failure returns before stopping, so the proc keeps running.
    if (m.injected("AudioDeviceStop", device, 0, 0, 0, &status)) return status;
  }
  return stopIOProc(m, device, procID);
}

OSStatus AudioDeviceDestroyIOProcID(AudioObjectID device, AudioDeviceIOProcID procID) {
  Machine& m = Machine::get();
  {
    std::lock_guard lock(m.mu);
    OSStatus status;
    if (m.injected("AudioDeviceDestroyIOProcID", device, 0, 0, 0, &status)) return status;
    auto it = m.ioProcs.find(procID);
    if (it == m.ioProcs.end() || it->second->device != device) return kAudioHardwareIllegalOperationError;
  }
  // A destroyed IOProc never runs again, even when a test makes AudioDeviceStop fail.
  stopIOProc(m, device, procID);
  // The lock is taken again because stopIOProc released it, and the record may already be gone.
  std::lock_guard lock(m.mu);
  auto it = m.ioProcs.find(procID);
  if (it != m.ioProcs.end()) {
    it->second->consumer.reset();  // a device removed while running left its consumer here
    m.ioProcs.erase(it);
    m.liveIOProcs.fetch_sub(1);
  }
  return noErr;
}

// ---- taps and aggregate devices ------------------------------------------------------------

OSStatus AudioHardwareCreateProcessTap(const CATapDescription* description, AudioObjectID* outTap) {
  if (!description || !outTap) return kAudio_ParamError;
  Machine& m = Machine::get();
  std::lock_guard lock(m.mu);
  OSStatus status;
  if (m.injected("AudioHardwareCreateProcessTap", 0, 0, 0, 0, &status)) {
    if (status == noErr) *outTap = kAudioObjectUnknown;  // "succeeds" without an object
    return status;
  }
  // The tap follows the default output's rate, or 48000 when there is none, and is stereo at 32
  // bits.
  double rate = 48000.0;
  if (Device* out = m.device(m.defaultOutput)) rate = out->spec.sampleRate;
  Tap tap;
  tap.id = m.allocateId();
  tap.uuid = description->UUIDString();
  tap.name = description->name();
  tap.format = pcmFormat(rate, 2, 32, true);
  Object o;
  o.id = tap.id;
  o.classId = kAudioTapClassID;
  m.putProp(o, {kAudioObjectPropertyClass, kGlob, 0}, valueOf<UInt32>(kAudioTapClassID));
  m.putProp(o, {kAudioTapPropertyFormat, kGlob, 0}, valueOf(tap.format));
  m.putProp(o, {kAudioTapPropertyUID, kGlob, 0}, stringValue(tap.uuid));
  m.putProp(o, {kAudioObjectPropertyName, kGlob, 0}, stringValue(tap.name));
  // Registered as an object too, so the property calls work on the tap's id.
  m.objects[tap.id] = o;
  m.taps[tap.id] = tap;
  m.liveTaps.fetch_add(1);
  *outTap = tap.id;
  return noErr;
}

OSStatus AudioHardwareDestroyProcessTap(AudioObjectID tap) {
  Machine& m = Machine::get();
  std::lock_guard lock(m.mu);
  OSStatus status;
  if (m.injected("AudioHardwareDestroyProcessTap", tap, 0, 0, 0, &status)) return status;
  // An unknown tap is a bad object. Aggregates that used it are unlinked, but they keep their
  // tapUid.
  if (!m.taps.erase(tap)) return kAudioHardwareBadObjectError;
  m.objects.erase(tap);
  for (auto& [id, d] : m.devices)
    if (d.tap == tap) d.tap = 0;
  m.liveTaps.fetch_sub(1);
  return noErr;
}

// Name and uid must both be strings and uid must not be empty. The tap uid is read only from the
// first entry of the tap list, and a missing or empty list means no tap.
OSStatus AudioHardwareCreateAggregateDevice(CFDictionaryRef description, AudioObjectID* outDevice) {
  if (!description || !outDevice) return kAudio_ParamError;
  std::string name, uid, tapUid;
  if (!cfStringValue(CFDictionaryGetValue(description, CFSTR(kAudioAggregateDeviceNameKey)), name) ||
      !cfStringValue(CFDictionaryGetValue(description, CFSTR(kAudioAggregateDeviceUIDKey)), uid) || uid.empty())
    return kAudioHardwareIllegalOperationError;
  auto taps = static_cast<CFArrayRef>(CFDictionaryGetValue(description, CFSTR(kAudioAggregateDeviceTapListKey)));
  if (taps && CFGetTypeID(taps) == CFArrayGetTypeID() && CFArrayGetCount(taps) > 0) {
    auto sub = static_cast<CFDictionaryRef>(CFArrayGetValueAtIndex(taps, 0));
    if (sub && CFGetTypeID(sub) == CFDictionaryGetTypeID())
      cfStringValue(CFDictionaryGetValue(sub, CFSTR(kAudioSubTapUIDKey)), tapUid);
  }
  Machine& m = Machine::get();
  std::lock_guard lock(m.mu);
  OSStatus status;
  if (m.injected("AudioHardwareCreateAggregateDevice", 0, 0, 0, 0, &status)) {
    if (status == noErr) *outDevice = kAudioObjectUnknown;
    return status;
  }
  // A uid already used by any device is refused.
  if (m.deviceByUid(uid)) return kAudioHardwareIllegalOperationError;
  const Tap* tap = nullptr;
  // An empty tapUid matches no tap. An unknown one leaves the aggregate without a tap, yet its
  // tapUid is still recorded below.
  for (auto& [id, t] : m.taps)
    if (!tapUid.empty() && t.uuid == tapUid) tap = &t;
  DeviceSpec spec;
  spec.uid = uid;
  spec.name = name;
  spec.classId = kAudioAggregateDeviceClassID;
  spec.transport = kAudioDeviceTransportTypeAggregate;
  spec.signal.kind = SignalSpec::Kind::Silence;
  if (tap) {
    // The tap's stream shows on both sides: callers read its format from either scope.
    spec.sampleRate = tap->format.mSampleRate;
    spec.input.channels = tap->format.mChannelsPerFrame;
    spec.output.channels = tap->format.mChannelsPerFrame;
  }
  AudioObjectID id = m.addDeviceLocked(spec, true);
  Device& d = *m.device(id);
  d.tap = tap ? tap->id : 0;
  d.tapUid = tapUid;
  d.stalled = m.stallNewAggregates;
  // The properties are rebuilt after the tap and stall fields are set, so they reflect them.
  m.rebuildDeviceProps(d);
  m.liveAggregates.fetch_add(1);
  *outDevice = id;
  return noErr;
}

OSStatus AudioHardwareDestroyAggregateDevice(AudioObjectID device) {
  Machine& m = Machine::get();
  std::vector<std::shared_ptr<Engine>> engines;
  {
    std::lock_guard lock(m.mu);
    OSStatus status;
    if (m.injected("AudioHardwareDestroyAggregateDevice", device, 0, 0, 0, &status)) return status;
    Device* d = m.device(device);
    // Only aggregates can be destroyed here; their engines are shut down after the lock is
    // released.
    if (!d || !d->aggregate) return kAudioHardwareBadDeviceError;
    m.removeDeviceLocked(device, engines);
    m.liveAggregates.fetch_sub(1);
  }
  for (auto& e : engines) e->shutdown();
  return noErr;
}

}  // extern "C"

// Each description gets a fresh random uuid when it is constructed.
CATapDescription::CATapDescription() : uuid_(makeUuid()) {}

// Returns *this so that calls can be chained.
CATapDescription& CATapDescription::initStereoGlobalTapButExcludeProcesses(
    const std::vector<AudioObjectID>& processes) {
  processes_ = processes;
  stereoGlobal_ = true;
  exclusive_ = true;
  return *this;
}
