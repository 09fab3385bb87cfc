/*
 * Wraps a Node-API thread-safe function in a Handle that the wrapper and the host's finalizer both
 * own through shared pointers. Each call and the final release take the Handle's mutex and check
 * gone first. finalize sets gone under that same mutex, so a native thread never reaches a
 * function the host has freed. The context and its freeing function are kept in the Handle, so
 * finalize can free the context on the JavaScript thread.
 */
#include "ThreadSafeJsFunction.h"

namespace norva_capture {

std::unique_ptr<ThreadSafeJsFunction> ThreadSafeJsFunction::create(napi_env env, napi_value function,
                                                                   const char* resourceName,
                                                                   napi_threadsafe_function_call_js callJs,
                                                                   void* context, FreeContext freeContext) {
  // Node-API needs an async resource object and a resource name string; if either fails, creation
  // ends before the thread-safe function exists.
  napi_value resource = nullptr;
  napi_value name = nullptr;
  if (napi_create_object(env, &resource) != napi_ok ||
      napi_create_string_utf8(env, resourceName, NAPI_AUTO_LENGTH, &name) != napi_ok) {
    return nullptr;
  }
  auto handle = std::make_shared<Handle>();
  handle->context = context;
  handle->freeContext = freeContext;
  // The finalizer's own reference: the handle outlives the function whichever goes first.
  auto* finalizeData = new std::shared_ptr<Handle>(handle);
  // A maximum queue size of 0 means unbounded, and the initial thread count of 1 is this wrapper's
  // own; finalizeData goes only to finalize, while context is what callJs receives.
  const napi_status status = napi_create_threadsafe_function(env, function, resource, name, 0, 1, finalizeData,
                                                             finalize, context, callJs, &handle->function);
  // No function was made, so the host will never run finalize: its shared reference and the
  // context are let go here instead.
  if (status != napi_ok) {
    delete finalizeData;
    if (freeContext != nullptr && context != nullptr) freeContext(env, context);
    bool pending = false;
    // The generic error is thrown only when Node-API left nothing pending, so a more specific
    // exception it raised is kept.
    if (napi_is_exception_pending(env, &pending) == napi_ok && !pending) {
      napi_throw_error(env, nullptr, "Failed to create a thread-safe function");
    }
    return nullptr;
  }
  return std::unique_ptr<ThreadSafeJsFunction>(new ThreadSafeJsFunction(std::move(handle)));
}

ThreadSafeJsFunction::~ThreadSafeJsFunction() {
  std::lock_guard lock(handle_->mutex);
  if (handle_->gone || handle_->function == nullptr) return;
  napi_release_threadsafe_function(handle_->function, napi_tsfn_release);
  // Ours is the only thread: nothing calls it any more.
  handle_->function = nullptr;
}

// The lock keeps finalize from freeing the function between the gone check and the call.
bool ThreadSafeJsFunction::call(void* data, napi_threadsafe_function_call_mode mode) {
  std::lock_guard lock(handle_->mutex);
  if (handle_->gone || handle_->function == nullptr) return false;
  return napi_call_threadsafe_function(handle_->function, data, mode) == napi_ok;
}

// Runs on the JavaScript thread when the host frees the function, either after the last release or
// when the environment is torn down.
void ThreadSafeJsFunction::finalize(napi_env env, void* finalizeData, void*) {
  auto* handle = static_cast<std::shared_ptr<Handle>*>(finalizeData);
  {
    std::lock_guard lock((*handle)->mutex);
    (*handle)->gone = true;
    (*handle)->function = nullptr;
    if ((*handle)->freeContext != nullptr && (*handle)->context != nullptr)
      (*handle)->freeContext(env, (*handle)->context);
    (*handle)->context = nullptr;
  }
  // The finalizer's own reference goes; the Handle lives on, marked gone, while a wrapper still
  // holds it.
  delete handle;
}

}  // namespace norva_capture
