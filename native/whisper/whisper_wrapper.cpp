/*
 * Exposes a JavaScript class "Whisper", each instance of which holds at most one loaded model
 * context behind a shared_ptr. loadModel turns an options object into context parameters. It
 * reuses the current context when the requested settings equal those of the last successful load;
 * otherwise it drops the context and loads the file under the module watchdog. dispose, the
 * finalizer and the destructor each release the instance's reference. Every entry point catches
 * exceptions and reports them instead of letting them cross into JavaScript.
 */
#include "whisper_wrapper.h"

#include <cstdio>

#include <easylogging++.h>

#include "NorvaErrorHelpers.h"
#include "dtw_presets.h"
#include "gpu_errors.h"
#include "log_redirect.h"
#include "module.h"
#include "test_hooks.h"

using norva_meetings::ReportError;
using norva_meetings::ReportErrorMessage;
using norva_meetings::ThrowAndReportTypeError;

namespace {

// Names the operation in error reports and in the type error thrown by LoadModel.
constexpr const char* kLoadContext = "WhisperWrapper::LoadModel";

// Owns a context with the library's free function as deleter.
std::shared_ptr<whisper_context> MakeSharedContext(whisper_context* context) {
  // whisper_free runs only when the last copy of the pointer is released, not when a single holder
  // resets its copy.
  return std::shared_ptr<whisper_context>(context, [](whisper_context* c) { whisper_free(c); });
}

}  // namespace

Napi::FunctionReference* WhisperWrapper::constructor = nullptr;

// If class setup throws, the error goes to the console and exports is returned without "Whisper",
// so the module itself still loads.
Napi::Object WhisperWrapper::Init(Napi::Env env, Napi::Object exports) {
  try {
    Napi::Function cls = DefineClass(env, "Whisper",
                                     {
                                         InstanceMethod("loadModel", &WhisperWrapper::LoadModel),
                                         InstanceMethod("transcribe", &WhisperWrapper::Transcribe),
                                         InstanceMethod("transcribeSync", &WhisperWrapper::TranscribeSync),
                                         InstanceMethod("dispose", &WhisperWrapper::Dispose),
                                     });
    // Never deleted: releasing the reference while the process exits is not safe.
    constructor = new Napi::FunctionReference(Napi::Persistent(cls));
    exports.Set("Whisper", cls);
  } catch (const std::exception& e) {
    norva_meetings::LogToConsoleError(env, e.what());
  } catch (...) {
    norva_meetings::LogToConsoleError(env, "Unknown error in Transcribe::Init");
  }
  return exports;
}

// Takes no arguments and loads nothing; context_ stays empty until loadModel succeeds.
WhisperWrapper::WhisperWrapper(const Napi::CallbackInfo& info) : Napi::ObjectWrap<WhisperWrapper>(info) {}

// Logs instead of reporting because there is no Env here. A second reset after Finalize acts on an
// empty pointer and does nothing.
WhisperWrapper::~WhisperWrapper() {
  try {
    context_.reset();
  } catch (const std::exception& e) {
    LOG(ERROR) << "WhisperWrapper::~WhisperWrapper: " << e.what();
  } catch (...) {
    LOG(ERROR) << "WhisperWrapper::~WhisperWrapper: Unknown error in destructor";
  }
}

void WhisperWrapper::Finalize(Napi::Env env) {
  try {
    context_.reset();
  } catch (const std::exception& e) {
    ReportError(env, "WhisperWrapper::Finalize", e);
  } catch (...) {
    ReportErrorMessage(env, "WhisperWrapper::Finalize", "Unknown error in finalizer");
  }
}

Napi::Value WhisperWrapper::LoadModel(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  try {
    // Clearing first means CheckAndThrowGpuError after a failed load sees only errors from this
    // attempt.
    norva_whisper::GpuErrorState::instance().clear();
    if (info.Length() < 2 || !info[0].IsString() || !info[1].IsObject()) {
      ThrowAndReportTypeError(env, kLoadContext, "Expected model path (string) and options (object)");
      return env.Null();
    }
    const std::string path = info[0].As<Napi::String>().Utf8Value();
    const Napi::Object options = info[1].As<Napi::Object>();

    // The redirect is installed before any library call in this load, so the load's own messages
    // also go through it.
    whisper_log_set(cb_log_redirect, nullptr);

    whisper_context_params params = whisper_context_default_params();
    if (options.Has("use_gpu")) {
      params.use_gpu = options.Get("use_gpu").As<Napi::Boolean>().Value();
    }
    // Tracks whether the caller set flash_attn explicitly. Only an explicit true conflicts with
    // DTW; a default value is simply turned off below.
    const bool flashAttnGiven = options.Has("flash_attn");
    if (flashAttnGiven) {
      params.flash_attn = options.Get("flash_attn").As<Napi::Boolean>().Value();
    }
    if (options.Has("gpu_device")) {
      params.gpu_device = options.Get("gpu_device").As<Napi::Number>().Int32Value();
    }
    // A dtw value that is not a string, including an absent one, leaves DTW off.
    const Napi::Value dtw = options.Get("dtw");
    if (dtw.IsString()) {
      if (flashAttnGiven && params.flash_attn) {
        Napi::Error::New(env, "Cannot use both dtw and flash_attn options.").ThrowAsJavaScriptException();
        return env.Null();
      }
      const std::string name = dtw.As<Napi::String>().Utf8Value();
      const auto preset = DtwPresetFor(name);
      // Returns null with no exception pending, and any previously loaded context stays in place.
      if (!preset) {
        std::fprintf(stderr, "error: unknown DTW preset '%s'\n", name.c_str());
        return env.Null();
      }
      params.dtw_token_timestamps = true;
      params.dtw_aheads_preset = *preset;
      // The library drops DTW timestamps under flash attention, which is on by default.
      params.flash_attn = false;
    }

    LOG(INFO) << "Loading model: " << path;
    LOG(INFO) << "use_gpu: " << params.use_gpu << ", flash_attn: " << params.flash_attn
              << ", gpu_device: " << params.gpu_device << ", dtw: " << params.dtw_token_timestamps
              << ", dtw_preset: " << static_cast<int>(params.dtw_aheads_preset);

    // Holds every setting that shapes the loaded context. For example, a second call with the same
    // path and options matches loaded_ and returns true without reloading.
    const LoadedSettings wanted{path,
                                params.gpu_device,
                                params.use_gpu,
                                params.flash_attn,
                                params.dtw_token_timestamps,
                                static_cast<int>(params.dtw_aheads_preset)};
    if (context_ && wanted == loaded_) {
      return Napi::Boolean::New(env, true);
    }
    // Running transcriptions keep their own reference; this only lets go of ours.
    context_.reset();

    whisper_context* loaded = nullptr;
    {
      // The watchdog scope covers only the load call, and the test hook fires just before it.
      WatchdogScope watch(ModuleWatchdog(), "loadModel", path);
      whisper_test_hooks::At(whisper_test_hooks::Point::ModelLoad);
      loaded = whisper_init_from_file_with_params_no_state(path.c_str(), params);
    }
    // context_ was already reset, so it stays empty on failure. The stale loaded_ cannot cause a
    // false match, because the check above also requires context_.
    if (loaded == nullptr) {
      if (!CheckAndThrowGpuError(env, kLoadContext)) {
        ReportErrorMessage(env, kLoadContext, "Failed to load model");
        Napi::Error::New(env, "Failed to load model").ThrowAsJavaScriptException();
      }
      return env.Null();
    }
    // loaded_ and modelPath_ change only after a successful load.
    context_ = MakeSharedContext(loaded);
    modelPath_ = path;
    loaded_ = wanted;
    return Napi::Boolean::New(env, true);
  } catch (const std::bad_alloc& e) {
    whisper_state* noState = nullptr;
    // The load uses no state, so a null state is passed together with the current context and
    // path.
    HandleAllocationFailure(env, kLoadContext, e.what(), noState, context_, modelPath_);
  } catch (const std::exception& e) {
    ReportError(env, kLoadContext, e);
    Napi::Error::New(env, e.what()).ThrowAsJavaScriptException();
  } catch (...) {
    ReportErrorMessage(env, kLoadContext, "Unknown error");
    Napi::Error::New(env, "Unknown error in WhisperWrapper::LoadModel").ThrowAsJavaScriptException();
  }
  return env.Null();
}

Napi::Value WhisperWrapper::Dispose(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  try {
    // Clears modelPath_ but keeps loaded_; the reuse check stays correct because it also requires
    // context_. Calling this with no model loaded just returns undefined.
    if (context_) {
      context_.reset();
      modelPath_.clear();
    }
    return env.Undefined();
  } catch (const std::exception& e) {
    ReportError(env, "WhisperWrapper::Dispose", e);
    Napi::Error::New(env, e.what()).ThrowAsJavaScriptException();
  } catch (...) {
    ReportErrorMessage(env, "WhisperWrapper::Dispose", "Unknown error");
    Napi::Error::New(env, "Unknown error in Dispose").ThrowAsJavaScriptException();
  }
  return env.Null();
}
