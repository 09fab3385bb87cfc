/*
 * Keeps one process-wide GPU error slot, which back ends fill from any thread and the exports
 * empty on the JavaScript thread. A filled slot becomes a pending JavaScript Error carrying a
 * `details` object, and the text is also logged and sent to the reporter. Host-memory failures
 * take the same route after the caller's state and model reference are released.
 */
#include "gpu_errors.h"

#include <cstring>

#include <easylogging++.h>

#include "NorvaErrorHelpers.h"
#include "NorvaReporterSentry.h"

namespace norva_whisper {

GpuErrorState& GpuErrorState::instance() {
  // A function-local static, built once even when first reached from several threads.
  static GpuErrorState state;
  return state;
}

void GpuErrorState::set(int code, const char* message) noexcept {
  try {
    std::lock_guard<std::mutex> lk(lock_);
    // The first error wins: later ones are dropped until clear() or take() empties the slot.
    if (code_ != 0) {
      return;
    }
    code_ = code;
    const char* text = message != nullptr ? message : "";
    // The length is capped at 255, so the terminator always fits in the 256-byte buffer.
    const std::size_t n = strnlen(text, kMessageCapacity - 1);
    std::memcpy(message_, text, n);
    message_[n] = '\0';
  } catch (...) {
    // Called from deep inside a back end: a failed lock loses this error rather than throwing there.
  }
}

void GpuErrorState::clear() {
  std::lock_guard<std::mutex> lk(lock_);
  code_ = 0;
  message_[0] = '\0';
}

int GpuErrorState::code() const {
  std::lock_guard<std::mutex> lk(lock_);
  return code_;
}

std::string GpuErrorState::message() const {
  std::lock_guard<std::mutex> lk(lock_);
  return message_;
}

std::pair<int, std::string> GpuErrorState::take() {
  std::lock_guard<std::mutex> lk(lock_);
  // Reading and resetting under one lock means a set() from another thread cannot fall between the
  // two steps and be erased unseen.
  std::pair<int, std::string> recorded{code_, message_};
  code_ = 0;
  message_[0] = '\0';
  return recorded;
}

}  // namespace norva_whisper

namespace {

// -101 maps to GpuAllocationError and -102 to GpuDeviceLostError; any other nonzero code maps to
// GpuError.
const char* gpuErrorName(int code) {
  switch (code) {
    case norva_whisper::kGpuAllocationError:
      return "GpuAllocationError";
    case norva_whisper::kGpuDeviceLostError:
      return "GpuDeviceLostError";
    default:
      return "GpuError";
  }
}

// Leaves the error pending in JavaScript rather than throwing a C++ exception, so the caller must
// return right after.
void throwWithDetails(Napi::Env env, const std::string& errorMessage, int code, const std::string& detailMessage,
                      const char* name) {
  Napi::Object details = Napi::Object::New(env);
  details.Set("code", Napi::Number::New(env, code));
  details.Set("message", Napi::String::New(env, detailMessage));
  details.Set("name", Napi::String::New(env, name));
  Napi::Error error = Napi::Error::New(env, errorMessage);
  error.Value().Set("details", details);
  error.ThrowAsJavaScriptException();
}

void report(const std::string& text) {
  LOG(ERROR) << text;
  if (norva_meetings::g_reporter) {
    norva_meetings::g_reporter->captureException(text);
  }
}

}  // namespace

bool CheckAndThrowGpuError(Napi::Env env, const std::string& operation) {
  // Taking empties the slot, so the next check sees 0 unless a new error is recorded.
  const auto [code, message] = norva_whisper::GpuErrorState::instance().take();
  if (code == 0) {
    return false;
  }
  const std::string text = operation + ": GPU Error " + std::to_string(code) + " - " + message;
  norva_meetings::LogToConsoleError(env, text);
  report(text);
  // An empty message still gives the Error the text "GPU error", while details.message stays
  // empty.
  throwWithDetails(env, message.empty() ? "GPU error" : message, code, message, gpuErrorName(code));
  return true;
}

void HandleAllocationFailure(Napi::Env env, const std::string& operation, const std::string& details,
                             whisper_state*& state, std::shared_ptr<whisper_context>& context, std::string& modelPath) {
  // Nulling the caller's pointer keeps its later cleanup from freeing the state a second time.
  if (state != nullptr) {
    whisper_free_state(state);
    state = nullptr;
  }
  if (context) {
    context.reset();
    modelPath.clear();
  }
  const std::string text = operation + ": bad allocation - " + details;
  report(text);
  throwWithDetails(env, text, norva_whisper::kAllocationError, text, "AllocationError");
}
