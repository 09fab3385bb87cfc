// Test-only node addon: the simulated screen's controls. Each export takes one optional object with
// the fields of its action (see platform/screencapture/README.md) and returns the action's result;
// renderFrame returns the frame's pixels. Loaded beside the screenshot addon, it drives the same
// screen through the shared library.
#include <ScreenCaptureSim/Control.h>
#include <napi.h>
#include <nlohmann/json.hpp>

namespace {

// Pairs the name a JavaScript caller sees with the action string sent to the simulated screen.
struct Export {
  const char* name;
  const char* action;
};

// Each entry becomes a function backed by RunAction, which gets the action string as its callback
// data.
constexpr Export kExports[] = {
    {"reset", "reset"},
    {"addDisplay", "add_display"},
    {"addWindow", "add_window"},
    {"removeDisplay", "remove_display"},
    {"removeWindow", "remove_window"},
    {"setPermission", "set_permission"},
    {"setTimeScale", "set_time_scale"},
    {"setAudio", "set_audio"},
    {"stopStreamsWithError", "stop_streams_with_error"},
    {"fail", "fail"},
    {"clearFaults", "clear_faults"},
    {"releaseHeld", "release_held"},
    {"counters", "counters"},
    {"waitUntilIdle", "wait_until_idle"},
};

// The argument as JSON text ("{}" when absent); false with a pending JavaScript error otherwise.
bool argumentJson(const Napi::CallbackInfo& info, const char* name, std::string& text) {
  Napi::Env env = info.Env();
  text = "{}";
  // A missing or undefined argument gives "{}". Null and other non-objects throw a TypeError.
  if (info.Length() == 0 || info[0].IsUndefined()) return true;
  if (!info[0].IsObject()) {
    Napi::TypeError::New(env, std::string(name) + ": the argument must be an object").ThrowAsJavaScriptException();
    return false;
  }
  Napi::Object json = env.Global().Get("JSON").As<Napi::Object>();
  // JSON.stringify can throw, for example on a cyclic object, so the pending exception is checked
  // before its result is used.
  Napi::Value s = json.Get("stringify").As<Napi::Function>().Call(json, {info[0]});
  if (env.IsExceptionPending()) return false;
  text = s.As<Napi::String>().Utf8Value();
  return true;
}

Napi::Value RunAction(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  const auto* action = static_cast<const char*>(info.Data());
  std::string text;
  if (!argumentJson(info, action, text)) return env.Undefined();
  std::string result;
  try {
    nlohmann::json args = nlohmann::json::parse(text);
    // The export's own action overwrites any "action" field the caller passed. An array argument
    // makes this assignment throw, and that lands in the catch below as an Error.
    args["action"] = action;
    result = screencapture_sim::applyAction(args.dump());
  } catch (const std::exception& e) {
    // Parse errors and failures of applyAction reach JavaScript as an Error prefixed with the
    // action name.
    Napi::Error::New(env, std::string(action) + ": " + e.what()).ThrowAsJavaScriptException();
    return env.Undefined();
  }
  Napi::Object json = env.Global().Get("JSON").As<Napi::Object>();
  // The result text comes back to JavaScript as a parsed value rather than a string.
  return json.Get("parse").As<Napi::Function>().Call(json, {Napi::String::New(env, result)});
}

// renderFrame({frames, width, height}) -> {data: Buffer (BGRA), bytesPerRow}
Napi::Value RenderFrame(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  std::string text;
  if (!argumentJson(info, "renderFrame", text)) return env.Undefined();
  std::vector<uint8_t> bytes;
  size_t bytesPerRow = 0;
  try {
    const nlohmann::json args = nlohmann::json::parse(text);
    // A missing "frames", "width" or "height" makes `at` throw, which is reported as a renderFrame
    // Error.
    const screencapture_sim::FrameSpec spec = screencapture_sim::frameSpecFromJson(args.at("frames").dump());
    bytes =
        screencapture_sim::renderFrame(spec, args.at("width").get<int>(), args.at("height").get<int>(), &bytesPerRow);
  } catch (const std::exception& e) {
    Napi::Error::New(env, std::string("renderFrame: ") + e.what()).ThrowAsJavaScriptException();
    return env.Undefined();
  }
  Napi::Object out = Napi::Object::New(env);
  // The bytes are copied because the vector is freed when the function returns.
  out.Set("data", Napi::Buffer<uint8_t>::Copy(env, bytes.data(), bytes.size()));
  out.Set("bytesPerRow", Napi::Number::New(env, static_cast<double>(bytesPerRow)));
  return out;
}

Napi::Object Init(Napi::Env env, Napi::Object exports) {
  for (const Export& e : kExports)
    exports.Set(e.name, Napi::Function::New(env, RunAction, e.name, const_cast<char*>(e.action)));
  exports.Set("renderFrame", Napi::Function::New(env, RenderFrame, "renderFrame"));
  return exports;
}

}  // namespace

NODE_API_MODULE(screencapture_control, Init)
