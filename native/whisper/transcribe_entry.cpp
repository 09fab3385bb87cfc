// The Whisper class's transcription methods: `transcribe` (worker pool, completion callback,
// progress) and `transcribeSync` (JavaScript thread, returns the result).
#include <NorvaErrorHelpers.h>
#include <easylogging++.h>

#include "gpu_errors.h"
#include "inference_worker.h"
#include "log_redirect.h"
#include "result_object.h"
#include "transcribe_options.h"
#include "whisper.h"
#include "whisper_wrapper.h"

using norva_meetings::ReportError;
using norva_meetings::ReportErrorMessage;
using norva_meetings::ThrowAndReportTypeError;

namespace {

// Names used in reports and logged messages for each entry point.
constexpr const char* kAsyncContext = "WhisperWrapper::Transcribe";
constexpr const char* kSyncContext = "WhisperWrapper::TranscribeSync";

// Callers return undefined for AutoWithoutLanguages and null for Refused.
enum class Prepared { Ready, AutoWithoutLanguages, Refused };

// Builds the record from the caller's options; unless Ready, a JavaScript error is pending.
Prepared prepareParams(Napi::Env env, const Napi::Object& options, TranscribeEntry entry, const char* context,
                       const std::string& path, const std::string& model_path, whisper_context* ctx,
                       whisper_params& params) {
  params.input_files.push_back(path);
  params.model_path = model_path;
  // Every false return from ReadTranscribeOptions is mapped to AutoWithoutLanguages.
  if (!ReadTranscribeOptions(options, entry, context, params)) {
    return Prepared::AutoWithoutLanguages;
  }
  // Values the library would crash on or read out of bounds with never reach it.
  const std::string invalid = validate_transcription_params(params, whisper_n_vocab(ctx));
  if (!invalid.empty()) {
    ReportErrorMessage(env, context, invalid);
    Napi::Error::New(env, invalid).ThrowAsJavaScriptException();
    return Prepared::Refused;
  }
  return Prepared::Ready;
}

void throwNoModel(Napi::Env env, const char* context) {
  ReportErrorMessage(env, context, "No model loaded");
  Napi::Error::New(env, "No model loaded. Call loadModel() first.").ThrowAsJavaScriptException();
}

// A fresh per-call state; on failure the GPU error or "Failed to initialize whisper state" is pending.
whisper_state* createState(Napi::Env env, whisper_context* ctx, const char* context) {
  // Set before the state is created, so messages the library writes during creation go to the
  // redirect.
  whisper_log_set(cb_log_redirect, nullptr);
  whisper_state* state = whisper_init_state(ctx);
  // A recorded GPU error takes precedence, and the generic error is thrown only when none was
  // recorded.
  if (state == nullptr && !CheckAndThrowGpuError(env, context)) {
    Napi::Error::New(env, "Failed to initialize whisper state").ThrowAsJavaScriptException();
  }
  return state;
}

}  // namespace

Napi::Value WhisperWrapper::Transcribe(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  // Clears any error left by an earlier call, so that only failures from this call are reported.
  norva_whisper::GpuErrorState::instance().clear();
  // The worker keeps its own reference: dispose or a reload cannot free the model under it.
  const std::shared_ptr<whisper_context> ctx = context_;
  if (ctx == nullptr) {
    throwNoModel(env, kAsyncContext);
    return env.Null();
  }
  whisper_state* state = nullptr;
  try {
    // A length of 2 or less means fewer than the three required arguments.
    if (info.Length() <= 2 || !info[0].IsString() || !info[1].IsObject() || !info[2].IsFunction()) {
      ThrowAndReportTypeError(env, kAsyncContext,
                              "Expected filepath string, options object, and completion callback function");
      return env.Null();
    }
    const std::string path = info[0].As<Napi::String>().Utf8Value();
    Napi::Object options = info[1].As<Napi::Object>();
    LOG(INFO) << "Transcribe called with:";
    LOG(INFO) << "  input_path: " << path;
    LOG(INFO) << "  model: " << modelPath_;

    // A progressCallback that is not a function is ignored, and undefined is passed instead.
    Napi::Value progress = env.Undefined();
    if (options.Has("progressCallback")) {
      Napi::Value value = options.Get("progressCallback");
      if (value.IsFunction()) progress = value;
    }
    whisper_params params;
    const Prepared prepared =
        prepareParams(env, options, TranscribeEntry::Async, kAsyncContext, path, modelPath_, ctx.get(), params);
    if (prepared != Prepared::Ready) {
      return prepared == Prepared::AutoWithoutLanguages ? env.Undefined() : env.Null();
    }
    LOG(INFO) << "prompt_tokens.size(): " << params.prompt_tokens.size();

    state = createState(env, ctx.get(), kAsyncContext);
    if (state == nullptr) {
      return env.Null();
    }
    // From here the worker owns the state; nulling the local keeps the catch handlers from freeing
    // it too.
    auto* worker = new InferenceWorker(info[2].As<Napi::Function>(), progress, ctx, state, params);
    state = nullptr;  // the worker owns it now
    try {
      // If queuing throws, the worker is deleted and the exception goes on to the outer handlers,
      // which see a null state.
      worker->Queue();
    } catch (...) {
      delete worker;
      throw;
    }
    return env.Undefined();
  } catch (const std::exception& e) {
    // Frees the state only if this function still owns it.
    if (state != nullptr) whisper_free_state(state);
    ReportError(env, kAsyncContext, e);
    Napi::Error::New(env, e.what()).ThrowAsJavaScriptException();
    return env.Null();
  } catch (...) {
    if (state != nullptr) whisper_free_state(state);
    ReportErrorMessage(env, kAsyncContext, "Unknown error");
    Napi::Error::New(env, "Unknown error in WhisperWrapper::Transcribe").ThrowAsJavaScriptException();
    return env.Null();
  }
}

Napi::Value WhisperWrapper::TranscribeSync(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  norva_whisper::GpuErrorState::instance().clear();
  const std::shared_ptr<whisper_context> ctx = context_;
  if (ctx == nullptr) {
    throwNoModel(env, kSyncContext);
    return env.Null();
  }
  whisper_state* state = nullptr;
  try {
    if (info.Length() <= 1 || !info[0].IsString() || !info[1].IsObject()) {
      ThrowAndReportTypeError(env, kSyncContext, "Expected filepath string, and options object");
      return env.Null();
    }
    const std::string path = info[0].As<Napi::String>().Utf8Value();
    Napi::Object options = info[1].As<Napi::Object>();
    // Only a truthy `verbose` logs the options.
    if (options.Has("verbose") && options.Get("verbose").ToBoolean().Value()) {
      LogNapiObject(env, options, "options");
    }
    whisper_params params;
    const Prepared prepared =
        prepareParams(env, options, TranscribeEntry::Sync, kSyncContext, path, modelPath_, ctx.get(), params);
    if (prepared != Prepared::Ready) {
      return prepared == Prepared::AutoWithoutLanguages ? env.Undefined() : env.Null();
    }
    state = createState(env, ctx.get(), kSyncContext);
    if (state == nullptr) {
      return env.Null();
    }
    std::vector<Segment> segments;
    // Runs the whole transcription on the JavaScript thread, with the module's reporter, log
    // redirect and watchdog from RunSupport::current().
    const int code = run(ctx.get(), state, params, nullptr, segments, RunSupport::current());
    if (code != kTranscriptionOk) {
      ReportErrorMessage(env, kSyncContext, "Exit code " + std::to_string(code));
      // Nulled after freeing, so a handler below cannot free it a second time.
      whisper_free_state(state);
      state = nullptr;
      Napi::Error::New(env, "Failed to transcribe with exit code: " + std::to_string(code))
          .ThrowAsJavaScriptException();
      return env.Null();
    }
    Napi::Object result =
        BuildTranscriptionResult(env, ctx.get(), state, segments, params.translate, TokenForm::Merged);
    whisper_free_state(state);
    return result;
  } catch (const std::bad_alloc& e) {
    // Resets the member context_, not the local copy, which keeps the model alive until this call
    // returns. Later calls then find no model and throw "No model loaded".
    HandleAllocationFailure(env, kSyncContext, e.what(), state, context_, modelPath_);
    return env.Null();
  } catch (const std::exception& e) {
    if (state != nullptr) whisper_free_state(state);
    ReportError(env, kSyncContext, e);
    Napi::Error::New(env, e.what()).ThrowAsJavaScriptException();
    return env.Null();
  } catch (...) {
    if (state != nullptr) whisper_free_state(state);
    ReportErrorMessage(env, kSyncContext, "Unknown error");
    Napi::Error::New(env, "Unknown error in WhisperWrapper::TranscribeSync").ThrowAsJavaScriptException();
    return env.Null();
  }
}
