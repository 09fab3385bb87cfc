#include "environment_exit.h"

#include <uv.h>

#include <easylogging++.h>

namespace norva_whisper {

// A check at the start of every turn of the environment's event loop, while transcriptions are queued.
// It belongs to the loop: the environment's clean-up closes its handle, and the close frees it.
struct EnvironmentExit::LoopWatch {
  uv_prepare_t handle{};
  napi_env env = nullptr;
  std::stop_source exit;
  napi_async_cleanup_hook_handle cleanup = nullptr;
  EnvironmentExit* owner = nullptr;  // null once either has gone

  static void onTurn(uv_prepare_t* handle);
  static void close(napi_async_cleanup_hook_handle cleanup, void* data);
  bool javaScriptRuns() const;
};

bool EnvironmentExit::LoopWatch::javaScriptRuns() const {
  // A call that could run JavaScript, on values that run none: refused once the environment stops
  // calling into JavaScript, and never the one to meet a termination under way.
  napi_handle_scope scope;
  if (napi_open_handle_scope(env, &scope) != napi_ok) return false;
  napi_value undefined = nullptr;
  bool same = false;
  const bool runs =
      napi_get_undefined(env, &undefined) == napi_ok && napi_strict_equals(env, undefined, undefined, &same) == napi_ok;
  napi_close_handle_scope(env, scope);
  return runs;
}

void EnvironmentExit::LoopWatch::onTurn(uv_prepare_t* handle) {
  auto* watch = static_cast<LoopWatch*>(handle->data);
  if (watch->javaScriptRuns()) return;
  watch->exit.request_stop();
  uv_prepare_stop(handle);
}

void EnvironmentExit::LoopWatch::close(napi_async_cleanup_hook_handle, void* data) {
  auto* watch = static_cast<LoopWatch*>(data);
  // The environment is going: so are the transcriptions that wait in it.
  watch->exit.request_stop();
  if (watch->owner != nullptr) watch->owner->watch_ = nullptr;
  uv_close(reinterpret_cast<uv_handle_t*>(&watch->handle), [](uv_handle_t* handle) {
    auto* closed = static_cast<LoopWatch*>(handle->data);
    napi_remove_async_cleanup_hook(closed->cleanup);
    delete closed;
  });
}

EnvironmentExit::~EnvironmentExit() {
  if (watch_ != nullptr) watch_->owner = nullptr;
}

std::stop_token EnvironmentExit::queued(Napi::Env env) {
  if (!listening_) listenForExit(env);
  if (watch_ == nullptr && !exit_.stop_requested()) watchLoop(env);
  if (queued_++ == 0 && watch_ != nullptr && !exit_.stop_requested()) {
    uv_prepare_start(&watch_->handle, LoopWatch::onTurn);
  }
  return exit_.get_token();
}

void EnvironmentExit::completed() {
  if (queued_ > 0 && --queued_ == 0 && watch_ != nullptr) uv_prepare_stop(&watch_->handle);
}

void EnvironmentExit::listenForExit(Napi::Env env) {
  listening_ = true;
  try {
    const Napi::Value process = env.Global().Get("process");
    const Napi::Value on = process.IsObject() ? process.As<Napi::Object>().Get("on") : env.Undefined();
    if (on.IsFunction()) {
      on.As<Napi::Function>().Call(process,
                                   {Napi::String::New(env, "exit"), Napi::Function::New(env, onExit, "exit", this)});
    } else {
      LOG(WARNING) << "EnvironmentExit: no process.on here; an exit runs the queued transcriptions first";
    }
  } catch (const Napi::Error& e) {
    // The transcriptions still run; only an exit would wait for all of them.
    LOG(WARNING) << "EnvironmentExit: cannot listen for the exit: " << e.Message();
  }
}

void EnvironmentExit::watchLoop(Napi::Env env) {
  uv_loop_t* loop = nullptr;
  if (napi_get_uv_event_loop(env, &loop) != napi_ok || loop == nullptr) {
    LOG(WARNING) << "EnvironmentExit: no event loop to watch; a teardown runs the queued transcriptions first";
    return;
  }
  auto* watch = new LoopWatch;
  watch->env = env;
  watch->exit = exit_;
  watch->owner = this;
  watch->handle.data = watch;
  uv_prepare_init(loop, &watch->handle);
  // Never what keeps the loop running.
  uv_unref(reinterpret_cast<uv_handle_t*>(&watch->handle));
  if (napi_add_async_cleanup_hook(env, LoopWatch::close, watch, &watch->cleanup) != napi_ok) {
    uv_close(reinterpret_cast<uv_handle_t*>(&watch->handle),
             [](uv_handle_t* handle) { delete static_cast<LoopWatch*>(handle->data); });
    LOG(WARNING) << "EnvironmentExit: cannot watch the event loop; a teardown runs the queued transcriptions first";
    return;
  }
  watch_ = watch;
}

Napi::Value EnvironmentExit::onExit(const Napi::CallbackInfo& info) {
  // The data lives as long as the environment's instance data, which outlives its "exit" event.
  static_cast<EnvironmentExit*>(info.Data())->exit_.request_stop();
  return info.Env().Undefined();
}

}  // namespace norva_whisper
