// Test-only node addon: the simulated audio machine's controls. Each export takes one optional
// object with the fields of its action (see platform/coreaudio/README.md) and returns the
// action's result. Loaded beside a real addon, it drives the same machine through the shared library.
#include <CoreAudioSim/Control.h>
#include <napi.h>
#include <nlohmann/json.hpp>

namespace {

// A JavaScript export name and the action it sends to the simulated machine.
struct Export {
  const char* name;
  const char* action;
};

// Each entry becomes one exported function; its action string is attached to the function and read
// back in RunAction.
constexpr Export kExports[] = {
    {"reset", "reset"},
    {"addDevice", "add_device"},
    {"removeDevice", "remove_device"},
    {"renameDevice", "rename_device"},
    {"setDefaultInput", "set_default_input"},
    {"setDefaultOutput", "set_default_output"},
    {"setRate", "set_rate"},
    {"setFormat", "set_format"},
    {"setLatency", "set_latency"},
    {"setSafetyOffset", "set_safety_offset"},
    {"setStreamLatency", "set_stream_latency"},
    {"setBufferFrames", "set_buffer_frames"},
    {"setRunningSomewhere", "set_running_somewhere"},
    {"setAlive", "set_alive"},
    {"setSignal", "set_signal"},
    {"stall", "stall"},
    {"stallNewAggregates", "stall_new_aggregates"},
    {"ioStoppedAbnormally", "io_stopped_abnormally"},
    {"setHostTimeSkew", "set_host_time_skew"},
    {"setProperty", "set_property"},
    {"removeProperty", "remove_property"},
    {"notify", "notify"},
    {"fail", "fail"},
    {"clearFailures", "clear_failures"},
    {"setPacing", "set_pacing"},
    {"step", "step"},
    {"setTapPermission", "set_tap_permission"},
    {"setOtherAppAudio", "set_other_app_audio"},
    {"setMicAuthorization", "set_mic_authorization"},
    {"setMicRequestAnswer", "set_mic_request_answer"},
    {"setMicRequestDelay", "set_mic_request_delay"},
    {"micRequestCount", "mic_request_count"},
    {"flushNotifications", "flush_notifications"},
    {"pauseNotifications", "pause_notifications"},
    {"counters", "counters"},
    {"devices", "devices"},
    {"units", "units"},
    {"takePlayedAudio", "take_played_audio"},
};

// The argument may be missing, undefined or an object, and anything else throws a TypeError. An
// object goes through JavaScript's own JSON.stringify, then its action field is set, replacing any
// the caller gave. The result text is parsed back into a JavaScript value. Parse and machine
// errors become JavaScript errors prefixed with the action name.
Napi::Value RunAction(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  const auto* action = static_cast<const char*>(info.Data());
  if (info.Length() > 0 && !info[0].IsObject() && !info[0].IsUndefined()) {
    Napi::TypeError::New(env, std::string(action) + ": the argument must be an object").ThrowAsJavaScriptException();
    return env.Undefined();
  }
  Napi::Object json = env.Global().Get("JSON").As<Napi::Object>();
  std::string text = "{}";
  if (info.Length() > 0 && info[0].IsObject()) {
    Napi::Value s = json.Get("stringify").As<Napi::Function>().Call(json, {info[0]});
    // A stringify that threw leaves its exception pending, and that exception reaches the caller.
    if (env.IsExceptionPending()) return env.Undefined();
    text = s.As<Napi::String>().Utf8Value();
  }
  std::string result;
  try {
    nlohmann::json args = nlohmann::json::parse(text);
    args["action"] = action;
    result = coreaudio_sim::applyAction(args.dump());
  } catch (const std::exception& e) {
    Napi::Error::New(env, std::string(action) + ": " + e.what()).ThrowAsJavaScriptException();
    return env.Undefined();
  }
  // applyAction's result must be JSON text; if it is not, JSON.parse throws in JavaScript.
  return json.Get("parse").As<Napi::Function>().Call(json, {Napi::String::New(env, result)});
}

Napi::Object Init(Napi::Env env, Napi::Object exports) {
  for (const Export& e : kExports)
    exports.Set(e.name, Napi::Function::New(env, RunAction, e.name, const_cast<char*>(e.action)));
  return exports;
}

}  // namespace

NODE_API_MODULE(coreaudio_control, Init)
