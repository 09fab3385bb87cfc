// A Node-API thread-safe function that no thread can reach after the host has torn it down. When
// its environment goes (a worker ending, the process shutting down) Node-API frees the function
// whatever its thread count, so a later call or release from a native thread would touch freed
// memory: here the host's finalizer marks it gone, and calls and the release after that are
// skipped.
#pragma once

#include <node_api.h>

#include <memory>
#include <mutex>

namespace norva_capture {

class ThreadSafeJsFunction {
 public:
  using FreeContext = void (*)(napi_env env, void* context);

  // Over `function` (may be null when callJs calls something of its own), with an empty resource
  // object, an unbounded queue and one thread. context reaches callJs (never once callJs is given
  // no environment); freeContext frees it on the JavaScript thread when the function goes, or at
  // once when it cannot be made. Null, with a JavaScript exception pending, when Node-API refuses.
  static std::unique_ptr<ThreadSafeJsFunction> create(napi_env env, napi_value function, const char* resourceName,
                                                      napi_threadsafe_function_call_js callJs, void* context = nullptr,
                                                      FreeContext freeContext = nullptr);
  // Releases (release mode, not abort): calls already queued are still delivered.
  ~ThreadSafeJsFunction();
  ThreadSafeJsFunction(const ThreadSafeJsFunction&) = delete;
  ThreadSafeJsFunction& operator=(const ThreadSafeJsFunction&) = delete;

  // Queues data for callJs; false when the function is closing or gone (data stays the caller's).
  bool call(void* data, napi_threadsafe_function_call_mode mode);

 private:
  struct Handle {
    std::mutex mutex;
    napi_threadsafe_function function = nullptr;
    bool gone = false;
    void* context = nullptr;
    FreeContext freeContext = nullptr;
  };
  explicit ThreadSafeJsFunction(std::shared_ptr<Handle> handle) : handle_(std::move(handle)) {}
  static void finalize(napi_env env, void* finalizeData, void* hint);

  std::shared_ptr<Handle> handle_;
};

}  // namespace norva_capture
