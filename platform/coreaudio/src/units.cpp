// Audio components and I/O units. Every property set is recorded for tests; the running sides of a
// unit are consumers on the I/O thread of the device they are bound to.
#include "internal.h"

using namespace coreaudio_sim::detail;
using coreaudio_sim::DeviceSpec;
using coreaudio_sim::ScopeSpec;
using coreaudio_sim::SignalSpec;
using coreaudio_sim::UnitPropertySet;

// AudioComponent handles are pointers to these entries.
struct OpaqueAudioComponent {
  AudioComponentDescription description;
};

namespace {

// A fixed table of three components. An entry's address is its handle, and its position decides
// the order in which AudioComponentFindNext reports matches.
OpaqueAudioComponent g_components[] = {
    {{kAudioUnitType_Output, kAudioUnitSubType_HALOutput, kAudioUnitManufacturer_Apple, 0, 0}},
    {{kAudioUnitType_Output, kAudioUnitSubType_VoiceProcessingIO, kAudioUnitManufacturer_Apple, 0, 0}},
    {{kAudioUnitType_Output, kAudioUnitSubType_DefaultOutput, kAudioUnitManufacturer_Apple, 0, 0}},
};

// A zero field in the request acts as a wildcard; want 0 matches any have.
bool fieldMatches(OSType want, OSType have) { return want == 0 || want == have; }

std::shared_ptr<UnitRecord> find(Machine& m, AudioUnit unit) {
  auto it = m.units.find(unit);
  return it == m.units.end() ? nullptr : it->second;
}

// Accepts linear PCM with a positive rate and at least one channel: float at 32 or 64 bits,
// integer at 16, 24 or 32. A 24-bit float format is rejected.
bool validClientFormat(const AudioStreamBasicDescription& f) {
  if (f.mFormatID != kAudioFormatLinearPCM || f.mSampleRate <= 0 || f.mChannelsPerFrame == 0) return false;
  const UInt32 bits = f.mBitsPerChannel;
  if (f.mFormatFlags & kAudioFormatFlagIsFloat) return bits == 32 || bits == 64;
  return bits == 16 || bits == 24 || bits == 32;
}

// Null data or zero size is recorded with an empty byte vector, so the call itself is still
// logged.
void recordSet(UnitRecord& u, AudioUnitPropertyID id, AudioUnitScope scope, AudioUnitElement element, const void* data,
               UInt32 size) {
  UnitPropertySet s{id, scope, element, {}};
  if (data && size) s.data.assign(static_cast<const uint8_t*>(data), static_cast<const uint8_t*>(data) + size);
  u.sets.push_back(std::move(s));
}

// Stops both sides of a unit; waits for a cycle under way unless called from its I/O thread.
OSStatus stopUnit(Machine& m, AudioUnit unit) {
  // Consumer and engine pairs are collected under both locks, and the engines detach them only
  // after the locks are released.
  std::vector<std::pair<std::shared_ptr<Consumer>, std::shared_ptr<Engine>>> stopping;
  {
    std::lock_guard lock(m.mu);
    auto u = find(m, unit);
    if (!u) return kAudio_ParamError;
    std::lock_guard ul(u->mu);
    // A unit that is not running returns noErr, so stopping it twice does nothing the second time.
    if (!u->running) return noErr;
    u->running = false;
    // The loop walks pointers to the unit's own fields, so the resets below clear the record
    // itself rather than copies.
    for (auto [consumer, device] :
         {std::pair{&u->inputConsumer, &u->inputDevice}, std::pair{&u->outputConsumer, &u->outputDevice}}) {
      if (!*consumer) continue;
      (*consumer)->active = false;
      // The engine is only weakly held. If it is already gone, nothing is detached, but the
      // consumer is still cleared.
      if (auto engine = (*consumer)->engine.lock()) stopping.emplace_back(*consumer, engine);
      consumer->reset();
      *device = 0;
    }
  }
  for (auto& [consumer, engine] : stopping) engine->detach(consumer);
  return noErr;
}

}  // namespace

extern "C" {

// A null start begins at the first entry; otherwise scanning resumes after start, and an unknown
// start yields null. Only type, subtype and manufacturer are compared. With subtype 0 the first
// call returns HALOutput, and passing that back returns VoiceProcessingIO.
AudioComponent AudioComponentFindNext(AudioComponent start, const AudioComponentDescription* d) {
  if (!d) return nullptr;
  bool past = start == nullptr;
  for (auto& c : g_components) {
    if (!past) {
      past = &c == start;
      continue;
    }
    if (fieldMatches(d->componentType, c.description.componentType) &&
        fieldMatches(d->componentSubType, c.description.componentSubType) &&
        fieldMatches(d->componentManufacturer, c.description.componentManufacturer))
      return &c;
  }
  return nullptr;
}

OSStatus AudioComponentGetDescription(AudioComponent component, AudioComponentDescription* out) {
  if (!component || !out) return kAudio_ParamError;
  *out = component->description;
  return noErr;
}

OSStatus AudioComponentInstanceNew(AudioComponent component, AudioComponentInstance* outInstance) {
  if (!component || !outInstance) return kAudio_ParamError;
  Machine& m = Machine::get();
  std::lock_guard lock(m.mu);
  OSStatus status;
  // The subtype is passed to the injection check, so a failure rule can target one kind of unit.
  if (m.injected("AudioComponentInstanceNew", 0, component->description.componentSubType, 0, 0, &status)) return status;
  auto u = std::make_shared<UnitRecord>();
  u->subType = component->description.componentSubType;
  // Output units start with output on and input off; voice processing has both sides on.
  u->enableOutput = true;
  u->enableInput = u->subType == kAudioUnitSubType_VoiceProcessingIO;
  // The record's address is the handle, and it is also the key in m.units.
  auto handle = reinterpret_cast<AudioUnit>(u.get());
  m.units[handle] = u;
  m.liveUnits.fetch_add(1);
  *outInstance = handle;
  return noErr;
}

OSStatus AudioComponentInstanceDispose(AudioComponentInstance instance) {
  Machine& m = Machine::get();
  {
    std::lock_guard lock(m.mu);
    OSStatus status;
    if (m.injected("AudioComponentInstanceDispose", 0, 0, 0, 0, &status)) return status;
    // The lock is dropped before stopUnit, because stopUnit takes m.mu itself.
    if (!find(m, instance)) return kAudio_ParamError;
  }
  // A disposed unit never runs again, even when a test makes AudioOutputUnitStop fail.
  stopUnit(m, instance);
  std::lock_guard lock(m.mu);
  // The counter only drops when this call actually erased the entry, so two racing disposes
  // decrement it once.
  if (m.units.erase(instance)) m.liveUnits.fetch_sub(1);
  return noErr;
}

OSStatus AudioUnitInitialize(AudioUnit unit) {
  Machine& m = Machine::get();
  std::lock_guard lock(m.mu);
  OSStatus status;
  if (m.injected("AudioUnitInitialize", 0, 0, 0, 0, &status)) return status;
  auto u = find(m, unit);
  if (!u) return kAudio_ParamError;
  std::lock_guard ul(u->mu);
  // A unit bound to a device that no longer exists fails; device 0, meaning the default, always
  // passes.
  if (u->currentDevice != 0 && !m.device(u->currentDevice)) return kAudioUnitErr_FailedInitialization;
  u->initialized = true;
  return noErr;
}

OSStatus AudioUnitUninitialize(AudioUnit unit) {
  Machine& m = Machine::get();
  std::lock_guard lock(m.mu);
  OSStatus status;
  if (m.injected("AudioUnitUninitialize", 0, 0, 0, 0, &status)) return status;
  auto u = find(m, unit);
  if (!u) return kAudio_ParamError;
  std::lock_guard ul(u->mu);
  u->initialized = false;
  return noErr;
}

OSStatus AudioUnitSetProperty(AudioUnit unit, AudioUnitPropertyID id, AudioUnitScope scope, AudioUnitElement element,
                              const void* data, UInt32 size) {
  Machine& m = Machine::get();
  std::lock_guard lock(m.mu);
  auto u = find(m, unit);
  if (!u) return kAudio_ParamError;
  std::lock_guard ul(u->mu);
  // The set is recorded before the injection check, so tests see every attempt, including rejected
  // or failed ones.
  recordSet(*u, id, scope, element, data, size);
  OSStatus status;
  if (m.injected("AudioUnitSetProperty", 0, id, scope, element, &status)) return status;
  const bool voice = u->subType == kAudioUnitSubType_VoiceProcessingIO;
  const bool defaultOutput = u->subType == kAudioUnitSubType_DefaultOutput;
  auto u32 = [&](UInt32& out) {
    if (!data || size != sizeof(UInt32)) return false;
    std::memcpy(&out, data, sizeof out);
    return true;
  };
  switch (id) {
    case kAudioUnitProperty_StreamFormat: {
      if (!data || size != sizeof(AudioStreamBasicDescription)) return kAudio_ParamError;
      AudioStreamBasicDescription f;
      std::memcpy(&f, data, sizeof f);
      if (!validClientFormat(f)) return kAudioUnitErr_FormatNotSupported;
      // Output scope element 1 holds the input side's client format, and input scope element 0
      // holds the output side's. Other non-global scope and element pairs with element 0 or 1 are
      // stored only as raw values.
      if (scope == kAudioUnitScope_Output && element == 1) {
        u->inputClientFormat = f;
        u->hasInputClientFormat = true;
      } else if (scope == kAudioUnitScope_Input && element == 0) {
        u->outputClientFormat = f;
        u->hasOutputClientFormat = true;
      } else if (scope == kAudioUnitScope_Global || element > 1) {
        return kAudioUnitErr_InvalidElement;
      }
      break;
    }
    case kAudioOutputUnitProperty_EnableIO: {
      UInt32 v;
      if (!u32(v)) return kAudio_ParamError;
      // I/O sides can only be switched while the unit is uninitialised.
      if (u->initialized) return kAudioUnitErr_Initialized;
      if (scope == kAudioUnitScope_Input && element == 1) {
        if (defaultOutput) return kAudioUnitErr_InvalidProperty;  // no input side to switch
        u->enableInput = v != 0;
      } else if (scope == kAudioUnitScope_Output && element == 0) {
        u->enableOutput = v != 0;
      } else {
        return kAudioUnitErr_InvalidElement;
      }
      break;
    }
    case kAudioOutputUnitProperty_CurrentDevice: {
      UInt32 v;
      if (!u32(v)) return kAudio_ParamError;
      if (defaultOutput) return kAudioUnitErr_InvalidProperty;
      if (v != 0 && !m.device(v)) return kAudioUnitErr_InvalidPropertyValue;
      // 0 unbinds the unit, so it follows the default device again.
      u->currentDevice = v;
      break;
    }
    case kAudioOutputUnitProperty_SetInputCallback:
    case kAudioUnitProperty_SetRenderCallback: {
      if (!data || size != sizeof(AURenderCallbackStruct)) return kAudio_ParamError;
      AURenderCallbackStruct cb;
      std::memcpy(&cb, data, sizeof cb);
      (id == kAudioOutputUnitProperty_SetInputCallback ? u->inputCallback : u->renderCallback) = cb;
      break;
    }
    // The voice-processing switches are only size-checked and stored as raw values below.
    case kAUVoiceIOProperty_BypassVoiceProcessing:
    case kAUVoiceIOProperty_VoiceProcessingEnableAGC:
    case kAUVoiceIOProperty_MuteOutput:
      if (!voice) return kAudioUnitErr_InvalidProperty;
      if (!data || size != sizeof(UInt32)) return kAudio_ParamError;
      break;
    case kAUVoiceIOProperty_OtherAudioDuckingConfiguration:
      if (!voice) return kAudioUnitErr_InvalidProperty;
      if (!data || size != sizeof(AUVoiceIOOtherAudioDuckingConfiguration)) return kAudio_ParamError;
      break;
    default:
      break;
  }
  // Each accepted set is also kept as raw bytes under its address, which AudioUnitGetProperty
  // falls back to.
  if (data && size)
    u->values[{id, scope, element}].assign(static_cast<const uint8_t*>(data), static_cast<const uint8_t*>(data) + size);
  return noErr;
}

OSStatus AudioUnitGetProperty(AudioUnit unit, AudioUnitPropertyID id, AudioUnitScope scope, AudioUnitElement element,
                              void* outData, UInt32* ioDataSize) {
  if (!outData || !ioDataSize) return kAudio_ParamError;
  Machine& m = Machine::get();
  std::lock_guard lock(m.mu);
  OSStatus status;
  if (m.injected("AudioUnitGetProperty", 0, id, scope, element, &status)) return status;
  auto u = find(m, unit);
  if (!u) return kAudio_ParamError;
  std::lock_guard ul(u->mu);
  std::vector<uint8_t> value;
  auto put = [&](const auto& v) {
    value.resize(sizeof v);
    std::memcpy(value.data(), &v, sizeof v);
  };
  // Computed values win over stored ones, and an address with neither is an invalid property.
  if (id == kAudioOutputUnitProperty_CurrentDevice) {
    AudioObjectID d = u->currentDevice;
    // An unbound unit reports the current default: the default output for DefaultOutput units, and
    // the default input for every other subtype, including HALOutput.
    if (d == 0) d = u->subType == kAudioUnitSubType_DefaultOutput ? m.defaultOutput : m.defaultInput;
    put(d);
  } else if (id == kAudioOutputUnitProperty_IsRunning) {
    put(static_cast<UInt32>(u->running ? 1 : 0));
  } else if (id == kAudioOutputUnitProperty_EnableIO) {
    put(static_cast<UInt32>((scope == kAudioUnitScope_Input ? u->enableInput : u->enableOutput) ? 1 : 0));
  } else if (id == kAudioUnitProperty_StreamFormat && scope == kAudioUnitScope_Output && element == 1 &&
             u->hasInputClientFormat) {
    put(u->inputClientFormat);
  } else if (id == kAudioUnitProperty_StreamFormat && scope == kAudioUnitScope_Input && element == 0 &&
             u->hasOutputClientFormat) {
    put(u->outputClientFormat);
  } else if (auto it = u->values.find({id, scope, element}); it != u->values.end()) {
    value = it->second;
  } else {
    return kAudioUnitErr_InvalidProperty;
  }
  // On success the size is rewritten to the real value length; a buffer that is too small gets
  // kAudio_ParamError.
  if (*ioDataSize < value.size()) return kAudio_ParamError;
  std::memcpy(outData, value.data(), value.size());
  *ioDataSize = static_cast<UInt32>(value.size());
  return noErr;
}

OSStatus AudioUnitGetPropertyInfo(AudioUnit unit, AudioUnitPropertyID id, AudioUnitScope scope,
                                  AudioUnitElement element, UInt32* outDataSize, Boolean* outWritable) {
  // Probes the value with a 256-byte scratch buffer, so a stored value larger than 256 bytes
  // reports kAudio_ParamError. Writable is reported true for every property.
  std::vector<uint8_t> buffer(256);
  UInt32 size = static_cast<UInt32>(buffer.size());
  OSStatus status = AudioUnitGetProperty(unit, id, scope, element, buffer.data(), &size);
  if (status != noErr) return status;
  if (outDataSize) *outDataSize = size;
  if (outWritable) *outWritable = true;
  return noErr;
}

OSStatus AudioOutputUnitStart(AudioUnit unit) {
  Machine& m = Machine::get();
  std::lock_guard lock(m.mu);
  OSStatus status;
  if (m.injected("AudioOutputUnitStart", 0, 0, 0, 0, &status)) return status;
  auto u = find(m, unit);
  if (!u) return kAudio_ParamError;
  std::lock_guard ul(u->mu);
  if (u->running) return noErr;
  const bool voice = u->subType == kAudioUnitSubType_VoiceProcessingIO;
  // A side runs only when it is enabled and has a callback. With neither, the unit is marked
  // running but gets no consumers.
  const bool wantsInput = u->enableInput && u->inputCallback.inputProc != nullptr;
  const bool wantsOutput = u->enableOutput && u->renderCallback.inputProc != nullptr;
  AudioObjectID inDev = 0, outDev = 0;
  if (wantsInput) {
    // Voice processing always uses the default devices and ignores currentDevice.
    inDev = (voice || u->currentDevice == 0) ? m.defaultInput : u->currentDevice;
    Device* d = m.device(inDev);
    if (!d || !d->alive || d->spec.input.channels == 0) return kAudioUnitErr_NoConnection;
  }
  if (wantsOutput) {
    outDev = (voice || u->currentDevice == 0) ? m.defaultOutput : u->currentDevice;
    Device* d = m.device(outDev);
    if (!d || !d->alive || d->spec.output.channels == 0) return kAudioUnitErr_NoConnection;
  }
  // Both devices are checked before any state changes, so a failed start leaves the unit
  // untouched.
  u->initialized = true;  // starting an uninitialised unit initialises it, as on the platform
  u->running = true;
  if (wantsInput) {
    auto c = std::make_shared<Consumer>();
    c->kind = Consumer::Kind::InputUnit;
    c->unit = u;
    u->inputConsumer = c;
    u->inputDevice = inDev;
    m.engineFor(inDev)->attach(c);
  }
  if (wantsOutput) {
    auto c = std::make_shared<Consumer>();
    c->kind = Consumer::Kind::OutputUnit;
    c->unit = u;
    u->outputConsumer = c;
    u->outputDevice = outDev;
    m.engineFor(outDev)->attach(c);
  }
  return noErr;
}

OSStatus AudioOutputUnitStop(AudioUnit unit) {
  Machine& m = Machine::get();
  {
    std::lock_guard lock(m.mu);
    OSStatus status;
    if (m.injected("AudioOutputUnitStop", 0, 0, 0, 0, &status)) return status;
  }
  // stopUnit takes m.mu again after the injection check has released it.
  return stopUnit(m, unit);
}

}  // extern "C"
