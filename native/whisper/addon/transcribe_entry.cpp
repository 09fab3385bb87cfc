// The Whisper class's transcription methods: `transcribe` (worker pool, completion callback,
// progress) and `transcribeSync` (JavaScript thread, returns the result).
#include <NorvaErrorHelpers.h>
#include <NorvaExportGuard.h>
#include <easylogging++.h>

#include "gpu_errors.h"
#include "inference_worker.h"
#include "option_reader.h"
#include "result_object.h"
#include "run_support.h"
#include "whisper.h"
#include "whisper_wrapper.h"

namespace norva_whisper {

namespace {

using norva_meetings::ExportFailure;
using norva_meetings::ReportErrorMessage;

constexpr const char* kAsyncContext = "WhisperWrapper::Transcribe";
constexpr const char* kSyncContext = "WhisperWrapper::TranscribeSync";

// Outcomes of prepareParams. Only Ready lets the call go on; the other two leave a JavaScript
// error pending, and preparedFailure maps them to different return values.
enum class Prepared { Ready, AutoWithoutLanguages, Refused };

// Builds the record from the caller's options; unless Ready, a JavaScript error is pending.
Prepared prepareParams(Napi::Env env, const Napi::Object& options, TranscribeEntry entry, const char* context,
                       const std::string& path, const std::string& modelPath, whisper_context* ctx,
                       whisper_params& params) {
  params.input_files.push_back(path);
  params.model_path = modelPath;
  // The model's vocabulary size is read first because both the validation and the range message
  // below are given it.
  const int nVocab = whisper_n_vocab(ctx);
  std::string invalid;
  // The reader throws OptionOutOfRange when an integer option exceeds int32. It is turned into a
  // message like a failed validation's, so both are reported and thrown the same way below.
  try {
    // A false return means the check has already reported and thrown its TypeError, so nothing
    // more is done here.
    if (!readTranscribeOptions(options, entry, context, params)) {
      return Prepared::AutoWithoutLanguages;
    }
    // Values the library would crash on or read out of bounds with never reach it.
    invalid = validateTranscriptionParams(params, nVocab);
  } catch (const OptionOutOfRange& e) {
    invalid = optionRangeError(e.option, e.value, nVocab);
  }
  // An empty message means every value passed. Otherwise the message is both reported and thrown
  // as a plain Error.
  if (!invalid.empty()) {
    ReportErrorMessage(env, context, invalid);
    Napi::Error::New(env, invalid).ThrowAsJavaScriptException();
    return Prepared::Refused;
  }
  return Prepared::Ready;
}

Napi::Value preparedFailure(Napi::Env env, Prepared prepared) {
  // The "auto" refusal returns undefined and a refused value returns null. In both cases the
  // pending exception is left for the caller.
  return prepared == Prepared::AutoWithoutLanguages ? env.Undefined() : env.Null();
}

void throwNoModel(Napi::Env env, const char* context) {
  ReportErrorMessage(env, context, "No model loaded");
  Napi::Error::New(env, "No model loaded. Call loadModel() first.").ThrowAsJavaScriptException();
}

}  // namespace

// Any exception escaping transcribe goes to guardExport under a report-and-throw policy, with null
// as the fallback value.
Napi::Value WhisperWrapper::Transcribe(const Napi::CallbackInfo& info) {
  static const ExportFailure kFailure{ExportFailure::Kind::ReportAndThrow, kAsyncContext, "Unknown error",
                                      "Unknown error in WhisperWrapper::Transcribe"};
  Napi::Env env = info.Env();
  return norva_meetings::guardExport(env, kFailure, env.Null(), [&] { return transcribe(info); });
}

Napi::Value WhisperWrapper::transcribe(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  // Cleared first so that a GPU error recorded by an earlier call is not blamed on this one.
  GpuErrorState::instance().clear();
  // The worker keeps its own reference: dispose or a reload cannot free the model under it.
  const SharedContext ctx = context_;
  // Without a model, the call is reported and thrown before any argument is inspected.
  if (ctx == nullptr) {
    throwNoModel(env, kAsyncContext);
    return env.Null();
  }
  // Three arguments are required, and the third, the completion callback, must be a function.
  if (info.Length() <= 2 || !info[0].IsString() || !info[1].IsObject() || !info[2].IsFunction()) {
    norva_meetings::ThrowAndReportTypeError(
        env, kAsyncContext, "Expected filepath string, options object, and completion callback function");
    return env.Null();
  }
  const std::string path = info[0].As<Napi::String>().Utf8Value();
  // A path the shared check refuses gets a TypeError, and no worker is created.
  if (!checkPath(env, kAsyncContext, "filepath", path)) {
    return env.Null();
  }
  Napi::Object options = info[1].As<Napi::Object>();
  LOG(INFO) << "Transcribe called with:";
  LOG(INFO) << "  input_path: " << path;
  LOG(INFO) << "  model: " << modelPath_;

  // Only a function counts as a progress callback. A missing key or any other value leaves
  // progress undefined.
  Napi::Value progress = env.Undefined();
  if (options.Has("progressCallback")) {
    Napi::Value value = options.Get("progressCallback");
    if (value.IsFunction()) progress = value;
  }
  whisper_params params;
  const Prepared prepared =
      prepareParams(env, options, TranscribeEntry::Async, kAsyncContext, path, modelPath_, ctx.get(), params);
  if (prepared != Prepared::Ready) {
    return preparedFailure(env, prepared);
  }
  LOG(INFO) << "prompt_tokens.size(): " << params.prompt_tokens.size();

  // The worker gets the exit record from the instance data that Init stored for this environment.
  EnvironmentExit& environmentExit = env.GetInstanceData<EnvironmentData>()->exit;
  auto worker = std::make_unique<InferenceWorker>(info[2].As<Napi::Function>(), progress, ctx, params, environmentExit);
  worker->Queue();
  worker.release();  // the async-work machinery deletes it after its completion call
  // Returns at once; the outcome reaches JavaScript through the completion callback.
  return env.Undefined();
}

// Wraps transcribeSync so that an allocation failure also releases the model. Any other exception
// falls through to guardExport.
Napi::Value WhisperWrapper::TranscribeSync(const Napi::CallbackInfo& info) {
  static const ExportFailure kFailure{ExportFailure::Kind::ReportAndThrow, kSyncContext, "Unknown error",
                                      "Unknown error in WhisperWrapper::TranscribeSync"};
  Napi::Env env = info.Env();
  return norva_meetings::guardExport(env, kFailure, env.Null(), [&]() -> Napi::Value {
    try {
      return transcribeSync(info);
    } catch (const std::bad_alloc& e) {
      // The per-call state went with the unwinding; the model goes too.
      StatePtr freed;
      HandleAllocationFailure(env, kSyncContext, e.what(), freed, context_, modelPath_);
      return env.Null();
    }
  });
}

Napi::Value WhisperWrapper::transcribeSync(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  GpuErrorState::instance().clear();
  const SharedContext ctx = context_;
  if (ctx == nullptr) {
    throwNoModel(env, kSyncContext);
    return env.Null();
  }
  if (info.Length() <= 1 || !info[0].IsString() || !info[1].IsObject()) {
    norva_meetings::ThrowAndReportTypeError(env, kSyncContext, "Expected filepath string, and options object");
    return env.Null();
  }
  const std::string path = info[0].As<Napi::String>().Utf8Value();
  if (!checkPath(env, kSyncContext, "filepath", path)) {
    return env.Null();
  }
  Napi::Object options = info[1].As<Napi::Object>();
  // verbose follows JavaScript truthiness, so any truthy value logs the whole options object.
  if (options.Has("verbose") && options.Get("verbose").ToBoolean().Value()) {
    LogNapiObject(env, options, "options");
  }
  whisper_params params;
  const Prepared prepared =
      prepareParams(env, options, TranscribeEntry::Sync, kSyncContext, path, modelPath_, ctx.get(), params);
  if (prepared != Prepared::Ready) {
    return preparedFailure(env, prepared);
  }
  // Captured on the JavaScript thread before the run, as currentRunSupport requires.
  const RunSupport support = currentRunSupport();
  std::vector<Segment> segments;
  StatePtr state;
  int code;
  {
    // The compute-thread grant lives only inside this block and is also handed to run. Threads are
    // therefore given back as soon as run returns, before the result object is built.
    ComputeThreads::Grant turn = waitForTurn(params);
    state = makeRunState(ctx.get(), support);
    // A null state is reported as the recorded GPU error when there is one, and otherwise as
    // kStateFailed.
    if (!state) {
      if (!CheckAndThrowGpuError(env, kSyncContext)) {
        Napi::Error::New(env, kStateFailed).ThrowAsJavaScriptException();
      }
      return env.Null();
    }
    code = run(ctx.get(), state.get(), params, nullptr, segments, support, &turn);
  }
  // Any code other than kTranscriptionOk is reported with its number and thrown, and no segments
  // are returned.
  if (code != kTranscriptionOk) {
    ReportErrorMessage(env, kSyncContext, "Exit code " + std::to_string(code));
    Napi::Error::New(env, "Failed to transcribe with exit code: " + std::to_string(code)).ThrowAsJavaScriptException();
    return env.Null();
  }
  // state was declared outside the grant's block so that it is still alive here, where the
  // detected language is read from it. This entry merges tokens.
  return buildTranscriptionResult(env, ctx.get(), state.get(), segments, params.translate, TokenForm::Merged);
}

}  // namespace norva_whisper
