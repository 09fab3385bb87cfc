#include "AudioDevicesMonitorNode.h"

#include <easylogging++.h>

#include <algorithm>
#include <set>
#include <utility>
#include <vector>

#include "ModuleRuntime.h"
#include "ReporterSentry.h"
#include "napi_guard.h"
#include "string_utils.h"

namespace norva_meetings {

// What a started object holds. Shared with the event function's finalizer, which can run after the
// object is gone (after an abort) or before it (when the environment is torn down under a started
// object). Guarded by lifecycleMutex(); the change callback reads `events` only while `monitor`
// runs, and both are set before it starts and changed only after it has stopped.
struct EventSubscription {
  std::unique_ptr<IDeviceChangeMonitor> monitor;
  napi_threadsafe_function events = nullptr;
  bool eventsFinalized = false;  // the function is gone: it must not be released again
};

namespace {

// One queued "devicesChanged" event. It carries the flow so that its delivery never needs the
// object, which may be gone by then.
struct PendingEvent {
  std::wstring flow;
  Snapshot snapshot;
  SnapshotChanges changes;
};

// Per environment: hosts load the addon in worker threads too.
struct ClassData {
  Napi::FunctionReference constructor;
};

std::set<AudioDevicesMonitorNode*>& startedObjects() {
  static auto* objects = new std::set<AudioDevicesMonitorNode*>;  // outlives the notification thread at exit
  return *objects;
}

Napi::String Text(Napi::Env env, const std::wstring& text) {
  const std::string bytes = wstringToString(text);
  return Napi::String::New(env, bytes.data(), bytes.size());
}

Napi::Object MakeDevice(Napi::Env env, const std::wstring& id, const DeviceState& device, const std::wstring& flow) {
  Napi::Object out = Napi::Object::New(env);
  out.Set("id", Text(env, id));
  out.Set("name", Text(env, device.name));
  out.Set("shortName", Text(env, device.shortName));
  out.Set("state", Text(env, device.state));
  out.Set("flow", flow == L"capture" ? "capture" : "render");
  out.Set("isDefaultMultimedia", device.isDefaultMultimedia);
  out.Set("isDefaultCommunications", device.isDefaultCommunications);
  return out;
}

using DeviceEntry = std::pair<const std::wstring, DeviceState>;

Napi::Array MakeArray(Napi::Env env, const std::vector<const DeviceEntry*>& entries, const std::wstring& flow) {
  Napi::Array out = Napi::Array::New(env, entries.size());
  for (uint32_t i = 0; i < entries.size(); ++i)
    out.Set(i, MakeDevice(env, entries[i]->first, entries[i]->second, flow));
  return out;
}

// In identifier order.
Napi::Array MakeDevicesList(Napi::Env env, const Snapshot& snapshot, const std::wstring& flow) {
  std::vector<const DeviceEntry*> entries;
  for (const auto& entry : snapshot.devices) entries.push_back(&entry);
  return MakeArray(env, entries, flow);
}

// By name, then identifier: the byte order of the UTF-8 texts.
Napi::Array MakeDevicesArray(Napi::Env env, const Snapshot& snapshot, const std::wstring& flow) {
  std::vector<const DeviceEntry*> entries;
  for (const auto& entry : snapshot.devices) entries.push_back(&entry);
  std::sort(entries.begin(), entries.end(), [](const DeviceEntry* a, const DeviceEntry* b) {
    if (a->second.name != b->second.name) return a->second.name < b->second.name;
    return a->first < b->first;
  });
  return MakeArray(env, entries, flow);
}

Napi::Array MakeIdList(Napi::Env env, const std::vector<std::wstring>& ids) {
  Napi::Array out = Napi::Array::New(env, ids.size());
  for (uint32_t i = 0; i < ids.size(); ++i) out.Set(i, Text(env, ids[i]));
  return out;
}

Napi::Object MakeDefaultChange(Napi::Env env, const std::wstring& previous, const std::wstring& current) {
  Napi::Object out = Napi::Object::New(env);
  out.Set("previous", Text(env, previous));
  out.Set("current", Text(env, current));
  return out;
}

Napi::Object MakePayload(Napi::Env env, const PendingEvent& event) {
  const SnapshotChanges& c = event.changes;
  Napi::Object changes = Napi::Object::New(env);
  changes.Set("added", MakeIdList(env, c.added));
  changes.Set("removed", MakeIdList(env, c.removed));
  changes.Set("updated", MakeIdList(env, c.updated));
  if (c.multimediaDefaultChanged || c.communicationsDefaultChanged) {
    Napi::Object defaults = Napi::Object::New(env);
    if (c.multimediaDefaultChanged)
      defaults.Set("multimedia", MakeDefaultChange(env, c.previousMultimediaId, event.snapshot.defaultMultimediaId));
    if (c.communicationsDefaultChanged)
      defaults.Set("communications",
                   MakeDefaultChange(env, c.previousCommunicationsId, event.snapshot.defaultCommunicationsId));
    changes.Set("defaults", defaults);
  }
  Napi::Object payload = Napi::Object::New(env);
  payload.Set("flow", event.flow == L"capture" ? "capture" : "render");
  payload.Set("devices", MakeDevicesArray(env, event.snapshot, event.flow));
  payload.Set("changes", changes);
  return payload;
}

// Runs each queued event on the JavaScript thread; without an environment (the function was aborted
// or torn down) the event is only freed.
void DeliverEvent(napi_env env, napi_value callback, void*, void* data) {
  std::unique_ptr<PendingEvent> event(static_cast<PendingEvent*>(data));
  if (env == nullptr || callback == nullptr || !event) return;
  try {
    const Napi::Env jsEnv(env);
    napi_value args[] = {Napi::String::New(jsEnv, "devicesChanged"), MakePayload(jsEnv, *event)};
    napi_value result = nullptr;
    // What the callback throws stays pending and reaches the host as an uncaught exception.
    napi_call_function(env, jsEnv.Undefined(), callback, 2, args, &result);
  } catch (const std::exception& e) {
    LOG(ERROR) << "devicesChanged delivery failed: " << e.what();
  }
}

void FinalizeEvents(napi_env, void* data, void*) {
  std::unique_ptr<std::shared_ptr<EventSubscription>> holder(static_cast<std::shared_ptr<EventSubscription>*>(data));
  try {
    std::lock_guard lock(AudioDevicesMonitorNode::lifecycleMutex());
    EventSubscription& subscription = **holder;
    subscription.eventsFinalized = true;
    // The environment is going away under a started object: no change may reach the function now.
    if (subscription.monitor) {
      subscription.monitor->stop();
      subscription.monitor.reset();
    }
  } catch (...) {
    // A finalizer lets nothing out; the monitor reports its own failures.
  }
}

void ReportChangeFailure(const std::string& message) noexcept {
  try {
    ModuleRuntime::instance().withGlobals([&](GlobalObjects* globals) {
      if (globals != nullptr && globals->reporter != nullptr) globals->reporter->captureException(message);
    });
  } catch (...) {
  }
}

}  // namespace

std::mutex& AudioDevicesMonitorNode::lifecycleMutex() {
  static auto* mutex = new std::mutex;  // taken by finalizers that can run late at exit
  return *mutex;
}

void AudioDevicesMonitorNode::Init(Napi::Env env, Napi::Object exports) {
  Napi::Function cls = DefineClass(env, "AudioDevicesMonitor",
                                   {
                                       InstanceMethod<&AudioDevicesMonitorNode::Start>("start"),
                                       InstanceMethod<&AudioDevicesMonitorNode::Stop>("stop"),
                                       InstanceMethod<&AudioDevicesMonitorNode::ListDevices>("listDevices"),
                                   });
  if (env.IsExceptionPending()) return;
  env.SetInstanceData(new ClassData{Napi::Persistent(cls)});
  exports.Set("AudioDevicesMonitor", cls);
}

AudioDevicesMonitorNode::AudioDevicesMonitorNode(const Napi::CallbackInfo& info)
    : Napi::ObjectWrap<AudioDevicesMonitorNode>(info) {
  // A JavaScript exception left pending here makes the wrapper destroy the object and throw it.
  norva_napi::RunGuarded(info.Env(), "AudioDevicesMonitor", [&] {
    construct(info);
    return info.Env().Undefined();
  });
}

AudioDevicesMonitorNode::~AudioDevicesMonitorNode() {
  try {
    std::lock_guard lock(lifecycleMutex());
    stopMonitoringInternal();
  } catch (...) {
    // Nothing leaves a destructor.
  }
}

void AudioDevicesMonitorNode::construct(const Napi::CallbackInfo& info) {
  const Napi::Env env = info.Env();
  if (info.Length() < 1 || !info[0].IsString()) {
    Napi::TypeError::New(env, "Expected flow: 'capture' or 'render'").ThrowAsJavaScriptException();
    return;
  }
  const std::string text = info[0].As<Napi::String>().Utf8Value();
  if (text == "input" || text == "capture") {
    flow = L"capture";
  } else if (text == "render" || text == "output") {
    flow = L"render";
  } else {
    Napi::TypeError::New(env, "flow must be 'capture'|'input' or 'render'|'output'").ThrowAsJavaScriptException();
    return;
  }
  if (makePlatform(env)) rebuildSnapshot();
}

bool AudioDevicesMonitorNode::makePlatform(Napi::Env env) {
  GlobalObjects* globals = ModuleRuntime::instance().globals();
  if (globals == nullptr) {
    Napi::Error::New(env, "Global objects not initialized").ThrowAsJavaScriptException();
    return false;
  }
  platform = MakeAudioDevicesPlatform(*globals);
  if (!platform) {
    Napi::Error::New(env, "Unsupported platform for AudioDevicesMonitor").ThrowAsJavaScriptException();
    return false;
  }
  return true;
}

Napi::Value AudioDevicesMonitorNode::Start(const Napi::CallbackInfo& info) {
  return norva_napi::RunGuarded(info.Env(), "AudioDevicesMonitor::start", [&] {
    startMonitoring(info);
    return info.Env().Undefined();
  });
}

Napi::Value AudioDevicesMonitorNode::Stop(const Napi::CallbackInfo& info) {
  return norva_napi::RunGuarded(info.Env(), "AudioDevicesMonitor::stop", [&] {
    std::lock_guard lock(lifecycleMutex());
    stopMonitoringInternal();
    return info.Env().Undefined();
  });
}

Napi::Value AudioDevicesMonitorNode::ListDevices(const Napi::CallbackInfo& info) {
  return norva_napi::RunGuarded(info.Env(), "AudioDevicesMonitor::listDevices", [&]() -> Napi::Value {
    const bool first = info.Length() > 0 && info[0].IsBoolean() && info[0].As<Napi::Boolean>().Value();
    const bool second = info.Length() > 1 && info[1].IsBoolean() && info[1].As<Napi::Boolean>().Value();
    return MakeDevicesList(info.Env(), buildSnapshot(first, second), flow);
  });
}

void AudioDevicesMonitorNode::startMonitoring(const Napi::CallbackInfo& info) {
  const Napi::Env env = info.Env();
  if (info.Length() < 1 || !info[0].IsFunction()) {
    Napi::TypeError::New(env, "Expected callback function").ThrowAsJavaScriptException();
    return;
  }
  std::lock_guard lock(lifecycleMutex());
  if (subscription) {
    Napi::Error::New(env, "Already started").ThrowAsJavaScriptException();
    return;
  }
  // The monitor reports through the record of this moment: the one the constructor saw may be gone.
  if (!makePlatform(env)) return;

  auto started = std::make_shared<EventSubscription>();
  auto finalizerHolder = std::make_unique<std::shared_ptr<EventSubscription>>(started);
  const napi_status status =
      napi_create_threadsafe_function(env, info[0], nullptr, Napi::String::New(env, "AudioDevicesEvents"), 0, 1,
                                      finalizerHolder.get(), FinalizeEvents, nullptr, DeliverEvent, &started->events);
  if (status != napi_ok) {
    Napi::Error::New(env).ThrowAsJavaScriptException();
    return;
  }
  finalizerHolder.release();  // the function's finalizer frees it

  subscription = started;
  try {
    startedObjects().insert(this);
    started->monitor = platform->createMonitor(flow);
    started->monitor->start([this, events = started->events] {
      try {
        onDeviceTopologyChanged(events);
      } catch (const std::exception& e) {
        LOG(ERROR) << "onDeviceTopologyChanged exception: " << e.what();
        ReportChangeFailure(std::string("onDeviceTopologyChanged: ") + e.what());
      } catch (...) {
        LOG(ERROR) << "onDeviceTopologyChanged unknown exception";
        ReportChangeFailure("onDeviceTopologyChanged: unknown");
      }
    });
  } catch (...) {
    // An open function would keep the host's event loop alive for good.
    stopMonitoringInternal();
    throw;
  }
}

void AudioDevicesMonitorNode::stopMonitoringInternal() {
  if (!subscription) return;
  const std::shared_ptr<EventSubscription> ending = std::move(subscription);
  startedObjects().erase(this);
  // Stopping waits for a change callback under way, so nothing uses the function once it is aborted.
  if (ending->monitor) {
    ending->monitor->stop();
    ending->monitor.reset();
  }
  // Events still queued are dropped; the function's finalizer frees them.
  if (!ending->eventsFinalized) napi_release_threadsafe_function(ending->events, napi_tsfn_abort);
}

Snapshot AudioDevicesMonitorNode::buildSnapshot(bool first, bool second) {
  return platform->buildSnapshot(flow, first, second);
}

void AudioDevicesMonitorNode::rebuildSnapshot() {
  Snapshot fresh = buildSnapshot(false, false);
  std::lock_guard lock(mutex);
  storedSnapshot = std::move(fresh);
}

void AudioDevicesMonitorNode::onDeviceTopologyChanged(napi_threadsafe_function events) {
  Snapshot next = buildSnapshot(false, false);
  SnapshotChanges changes;
  {
    std::lock_guard lock(mutex);
    changes = DiffSnapshots(storedSnapshot, next);
    storedSnapshot = next;
  }
  if (changes.empty()) return;
  auto event = std::make_unique<PendingEvent>(PendingEvent{flow, std::move(next), std::move(changes)});
  // The queue is unlimited: this never waits. It fails only while the function is closing.
  if (napi_call_threadsafe_function(events, event.get(), napi_tsfn_blocking) == napi_ok) event.release();
}

void AudioDevicesMonitorNode::stopAllStarted() {
  auto& objects = startedObjects();
  while (!objects.empty()) (*objects.begin())->stopMonitoringInternal();
}

}  // namespace norva_meetings
