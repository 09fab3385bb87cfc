/*
 * Turns GPU and host-memory failures into JavaScript errors that carry a `details` object of code,
 * message and name. GpuError logs the text to the console and the module log, sends it to the
 * module reporter when one is set, and builds the Error. CheckAndThrowGpuError takes whatever
 * GpuErrorState holds and throws it only when its code is non-zero. HandleAllocationFailure frees
 * the caller's state and model before throwing.
 */
#include "gpu_errors.h"

#include <easylogging++.h>

#include "NorvaErrorHelpers.h"
#include "NorvaReporterSentry.h"

namespace norva_whisper {

namespace {

// Any code other than the two named GPU codes gets the generic name "GpuError".
const char* gpuErrorName(int code) {
  switch (code) {
    case kGpuAllocationError:
      return "GpuAllocationError";
    case kGpuDeviceLostError:
      return "GpuDeviceLostError";
    default:
      return "GpuError";
  }
}

Napi::Error errorWithDetails(Napi::Env env, const std::string& errorMessage, int code, const std::string& detailMessage,
                             const char* name) {
  Napi::Object details = Napi::Object::New(env);
  details.Set("code", Napi::Number::New(env, code));
  details.Set("message", Napi::String::New(env, detailMessage));
  details.Set("name", Napi::String::New(env, name));
  Napi::Error error = Napi::Error::New(env, errorMessage);
  error.Value().Set("details", details);
  return error;
}

void report(const std::string& text) {
  LOG(ERROR) << text;
  if (auto reporter = norva_meetings::moduleReporter()) {
    reporter->captureException(text);
  }
}

}  // namespace

Napi::Error GpuError(Napi::Env env, const std::string& operation, int code, const std::string& message) {
  const std::string text = operation + ": GPU Error " + std::to_string(code) + " - " + message;
  norva_meetings::LogToConsoleError(env, text);
  report(text);
  // An empty message still gives the Error the text "GPU error", while details.message stays
  // empty.
  return errorWithDetails(env, message.empty() ? "GPU error" : message, code, message, gpuErrorName(code));
}

bool CheckAndThrowGpuError(Napi::Env env, const std::string& operation) {
  const auto [code, message] = GpuErrorState::instance().take();
  // A code of 0 means no GPU error was recorded, so nothing is thrown.
  if (code == 0) {
    return false;
  }
  GpuError(env, operation, code, message).ThrowAsJavaScriptException();
  return true;
}

void HandleAllocationFailure(Napi::Env env, const std::string& operation, const std::string& details, StatePtr& state,
                             SharedContext& context, std::string& modelPath) {
  state.reset();
  // The model path is cleared only when the caller still held a model reference.
  if (context) {
    context.reset();
    modelPath.clear();
  }
  const std::string text = operation + ": bad allocation - " + details;
  report(text);
  errorWithDetails(env, text, kAllocationError, text, "AllocationError").ThrowAsJavaScriptException();
}

}  // namespace norva_whisper
