/*
 * Runs one transcription across two threads. The constructor runs on the JavaScript thread: it
 * makes the optional progress relay and registers with EnvironmentExit to get the stop token.
 * Execute runs on a worker-pool thread and uses no Node-API. It waits for its turn, makes the
 * per-call state and runs the transcription into `segments`. OnOK or OnError then calls back on
 * the JavaScript thread. The destructor balances the earlier `queued` with `completed`.
 */
#include "inference_worker.h"

#include <cstdio>
#include <tuple>

#include <NorvaErrorHelpers.h>
#include <NorvaReporterSentry.h>
#include <easylogging++.h>

#include "gpu_errors.h"
#include "progress_relay.h"
#include "result_object.h"
#include "run_support.h"
#include "whisper.h"

namespace norva_whisper {

namespace {

const char* kExecuteContext = "InferenceWorker::Execute";

}  // namespace

InferenceWorker::InferenceWorker(const Napi::Function& callback, const Napi::Value& progressCallback, SharedContext ctx,
                                 const whisper_params& params, EnvironmentExit& environmentExit)
    : Napi::AsyncWorker(callback, "WhisperTranscribe"),
      ctx(std::move(ctx)),
      params(params),
      environmentExit_(environmentExit),
      support_(currentRunSupport()) {
  if (progressCallback.IsFunction()) {
    progress_tsfn = makeProgressRelay(Env(), progressCallback.As<Napi::Function>());
  }
  exit_ = environmentExit_.queued(Env());
}

InferenceWorker::~InferenceWorker() {
  // On the JavaScript thread, whether the worker completed or was never queued.
  environmentExit_.completed();
  releaseProgressRelay();
}

void InferenceWorker::releaseProgressRelay() {
  if (progress_tsfn) {
    progress_tsfn.Release();
    progress_tsfn = Napi::ThreadSafeFunction();
  }
}

void InferenceWorker::Execute() {
  // No Node-API here: failures go to the log and the reporter, and reach JavaScript through OnError.
  auto fail = [this](const std::string& text, const std::string& error) {
    const std::string message = std::string(kExecuteContext) + ": " + text;
    LOG(ERROR) << message;
    if (support_.reporter) support_.reporter->captureException(message);
    SetError(error);
  };
  try {
    // An empty grant is taken to mean the environment is going away. `givenUp_` then makes OnError
    // return without calling back.
    std::optional<ComputeThreads::Grant> turn = waitForTurn(params, exit_);
    if (!turn) {
      givenUp_ = true;
      LOG(INFO) << kExecuteContext << ": not started, the environment is going away: "
                << (params.input_files.empty() ? std::string() : params.input_files.front());
      SetError("The environment went away before the transcription started");
      return;
    }
    state = makeRunState(ctx.get(), support_);
    if (!state) {
      // The GPU error is taken here but turned into an Error only in OnError, because building it
      // needs Node-API on the JavaScript thread. When a GPU code was recorded, OnError ignores the
      // kStateFailed text.
      std::tie(stateGpuError_, stateGpuMessage_) = GpuErrorState::instance().take();
      SetError(kStateFailed);
      return;
    }
    Napi::ThreadSafeFunction* relay = progress_tsfn ? &progress_tsfn : nullptr;
    // The grant stays alive until the try block ends, so the turn is held for the whole run.
    const int code = run(ctx.get(), state.get(), params, relay, segments, support_, &*turn);
    if (code != kTranscriptionOk) {
      const std::string text = "Failed to transcribe with exit code: " + std::to_string(code);
      fail(text, text);
    }
  } catch (const std::exception& e) {
    fail(e.what(), e.what());
  } catch (...) {
    fail("Unknown error", "Unknown error in InferenceWorker::Execute");
  }
}

void InferenceWorker::OnOK() {
  Napi::Env env = Env();
  Napi::HandleScope scope(env);
  Napi::Object result =
      buildTranscriptionResult(env, ctx.get(), state.get(), segments, params.translate, TokenForm::Library);
  Callback().Call({env.Null(), result});
  // Both completion paths and the destructor release the relay. releaseProgressRelay empties the
  // handle, so any later call does nothing.
  releaseProgressRelay();
}

void InferenceWorker::OnError(const Napi::Error& error) {
  if (givenUp_) {
    // Nobody is left to tell.
    releaseProgressRelay();
    return;
  }
  Napi::Env env = Env();
  Napi::HandleScope scope(env);
  if (stateGpuError_ != 0) {
    // As transcribe itself would have thrown it, had the state been made there.
    const Napi::Error gpu = GpuError(env, "WhisperWrapper::Transcribe", stateGpuError_, stateGpuMessage_);
    Callback().Call({gpu.Value(), env.Undefined()});
  } else {
    // The message is read back from the Error value so that it can be reported before the callback
    // receives the Error itself.
    const std::string text = error.Value().Get("message").ToString().Utf8Value();
    norva_meetings::ReportErrorMessage(env, "InferenceWorker::OnError", text);
    Callback().Call({error.Value(), env.Undefined()});
  }
  releaseProgressRelay();
}

namespace {

std::string valueText(const Napi::Value& value) {
  switch (value.Type()) {
    case napi_string:
      return "\"" + value.As<Napi::String>().Utf8Value() + "\"";
    case napi_number: {
      char buffer[64];
      // "%f" prints six decimals, so the number 3 is logged as "3.000000".
      std::snprintf(buffer, sizeof buffer, "%f", value.As<Napi::Number>().DoubleValue());
      return buffer;
    }
    case napi_boolean:
      return value.As<Napi::Boolean>().Value() ? "true" : "false";
    case napi_null:
      return "null";
    case napi_undefined:
      return "undefined";
    case napi_object:
    case napi_function:
      // Functions and non-array objects are both logged as "[Object]", and nested contents are
      // never printed.
      return value.IsArray() ? "[Array]" : "[Object]";
    default:
      return "[Unknown Type]";
  }
}

}  // namespace

void LogNapiObject(Napi::Env env, const Napi::Object& object, const std::string& label) {
  LOG(INFO) << label << ": {";
  Napi::Array names = object.GetPropertyNames();
  for (uint32_t i = 0; i < names.Length(); ++i) {
    Napi::Value name = names.Get(i);
    LOG(INFO) << "  " << name.ToString().Utf8Value() << ": " << valueText(object.Get(name));
  }
  LOG(INFO) << "}";
}

}  // namespace norva_whisper
