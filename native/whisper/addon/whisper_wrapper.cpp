/*
 * Defines the Whisper JavaScript class and its model lifecycle. loadModel reads the load options
 * and applies any DTW preset. It returns at once when the same settings are already loaded;
 * otherwise it drops the current model and loads a new one under the watchdog. Dispose, the
 * finalizer and the destructor each release the wrapper's reference to the model. The model is
 * held as a shared context, so transcriptions that took their own reference keep it alive past a
 * reload or dispose. An allocation failure during a load is handed to HandleAllocationFailure
 * instead of escaping.
 */
#include "whisper_wrapper.h"

#include <cstdio>

#include <easylogging++.h>

#include "NorvaExportGuard.h"
#include "PathArgs.h"
#include "cpu_backend.h"
#include "dtw_presets.h"
#include "gpu_errors.h"
#include "log_redirect.h"
#include "model_file.h"
#include "module.h"
#include "option_reader.h"
#include "test_hooks.h"

namespace norva_whisper {

namespace {

using norva_meetings::ExportFailure;

constexpr const char* kLoadContext = "WhisperWrapper::LoadModel";

}  // namespace

Napi::Object WhisperWrapper::Init(Napi::Env env, Napi::Object exports) {
  static const ExportFailure kFailure{ExportFailure::Kind::ConsoleOnly, "WhisperWrapper::Init",
                                      "Unknown error in Transcribe::Init"};
  // Under the ConsoleOnly policy a failure here only reaches the console, and exports is returned
  // either way, then possibly without Whisper.
  norva_meetings::guardCall(env, kFailure, [&] {
    Napi::Function cls = DefineClass(env, "Whisper",
                                     {
                                         InstanceMethod("loadModel", &WhisperWrapper::LoadModel),
                                         InstanceMethod("transcribe", &WhisperWrapper::Transcribe),
                                         InstanceMethod("transcribeSync", &WhisperWrapper::TranscribeSync),
                                         InstanceMethod("dispose", &WhisperWrapper::Dispose),
                                     });
    // Kept with the environment and released with it: hosts load the addon in workers too.
    env.SetInstanceData(new EnvironmentData{Napi::Persistent(cls), {}});
    exports.Set("Whisper", cls);
  });
  return exports;
}

WhisperWrapper::WhisperWrapper(const Napi::CallbackInfo& info) : Napi::ObjectWrap<WhisperWrapper>(info) {}

// Releasing the reference may run the model's release. Anything it throws is logged, so no
// exception leaves the destructor.
WhisperWrapper::~WhisperWrapper() {
  try {
    context_.reset();
  } catch (const std::exception& e) {
    LOG(ERROR) << "WhisperWrapper::~WhisperWrapper: " << e.what();
  } catch (...) {
    LOG(ERROR) << "WhisperWrapper::~WhisperWrapper: Unknown error in destructor";
  }
}

// A failure here is only reported, under the ReportOnly policy, not thrown.
void WhisperWrapper::Finalize(Napi::Env env) {
  static const ExportFailure kFailure{ExportFailure::Kind::ReportOnly, "WhisperWrapper::Finalize",
                                      "Unknown error in finalizer"};
  norva_meetings::guardCall(env, kFailure, [&] { context_.reset(); });
}

Napi::Value WhisperWrapper::LoadModel(const Napi::CallbackInfo& info) {
  static const ExportFailure kFailure{ExportFailure::Kind::ReportAndThrow, kLoadContext, "Unknown error",
                                      "Unknown error in WhisperWrapper::LoadModel"};
  Napi::Env env = info.Env();
  return norva_meetings::guardExport(env, kFailure, env.Null(), [&]() -> Napi::Value {
    try {
      return loadModel(info);
    } catch (const std::bad_alloc& e) {
      // A load has no per-call state, so an empty pointer is passed along with the wrapper's model
      // reference and path.
      StatePtr noState;
      HandleAllocationFailure(env, kLoadContext, e.what(), noState, context_, modelPath_);
      return env.Null();
    }
  });
}

Napi::Value WhisperWrapper::loadModel(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  // Cleared so that CheckAndThrowGpuError below sees only errors recorded during this load.
  GpuErrorState::instance().clear();
  if (info.Length() < 2 || !info[0].IsString() || !info[1].IsObject()) {
    norva_meetings::ThrowAndReportTypeError(env, kLoadContext, "Expected model path (string) and options (object)");
    return env.Null();
  }
  const std::string path = info[0].As<Napi::String>().Utf8Value();
  if (!checkPath(env, kLoadContext, "modelPath", path)) {
    return env.Null();
  }
  const Napi::Object options = info[1].As<Napi::Object>();

  // From here on the library's log lines go to the addon's redirect, before the load writes any.
  whisper_log_set(cb_log_redirect, nullptr);

  whisper_context_params params = whisper_context_default_params();
  // readOptions can return false only through a check, and none is passed, so its result is not
  // needed here.
  readOptions(options, loadOptionKeys(), params);
  // Only a string value enables DTW. A missing key or any other value leaves the library's DTW
  // defaults.
  const Napi::Value dtw = options.Get("dtw");
  if (dtw.IsString()) {
    // flash_attn explicitly set to true conflicts with DTW. When it is only on by default, DTW
    // turns it off below instead.
    if (options.Has("flash_attn") && params.flash_attn) {
      Napi::Error::New(env, "Cannot use both dtw and flash_attn options.").ThrowAsJavaScriptException();
      return env.Null();
    }
    const std::string name = dtw.As<Napi::String>().Utf8Value();
    const auto preset = dtwPresetFor(name);
    // An unknown preset is written only to stderr and returns null with no JavaScript exception.
    // The old model has not been dropped yet at this point.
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

  // These are the settings that shape a loaded context. For example, calling loadModel twice with
  // the same path and options loads the model once, and the second call just returns true.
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
  std::string problem;
  if (!cpuBackendLoaded()) {
    // The library would abort the process for want of a device to put the model on.
    LOG(ERROR) << "Model " << path << " not loaded: no CPU variant of the speech library (libggml-cpu-*.so beside "
               << "the addon) could be loaded; the library's lines on loading them say why";
  } else {
    WatchdogScope watch(moduleWatchdog(), "loadModel", path);
    test_hooks::at(test_hooks::Point::ModelLoad);
    loaded = loadCheckedModel(path, params, problem);
  }
  // This covers both a missing CPU back end and a failed load. context_ is already empty by now,
  // so a failed reload leaves no model. loaded_ keeps the old settings, but the context_ test
  // above makes the next call load again.
  if (loaded == nullptr) {
    if (!problem.empty()) {
      LOG(ERROR) << "Model " << path << " refused: " << problem;
    }
    // A recorded GPU error is thrown in place of the generic message.
    if (!CheckAndThrowGpuError(env, kLoadContext)) {
      norva_meetings::ReportErrorMessage(env, kLoadContext, "Failed to load model");
      Napi::Error::New(env, "Failed to load model").ThrowAsJavaScriptException();
    }
    return env.Null();
  }
  LOG(INFO) << "CPU variant: " << describeCpuBackend();
  // The path and the settings are stored only after a successful load.
  context_ = shareContext(loaded);
  modelPath_ = path;
  loaded_ = wanted;
  return Napi::Boolean::New(env, true);
}

bool WhisperWrapper::checkPath(Napi::Env env, const char* context, const char* argument, const std::string& path) {
  // A path that passes needs no further checks here. Any other path gets the shared message for
  // this argument.
  if (norva_meetings::IsUsablePath(path)) return true;
  // Reported as the other argument errors are; the TypeError's text is the shared one.
  norva_meetings::ThrowAndReportTypeError(env, context, norva_meetings::NulInPathMessage(argument));
  return false;
}

Napi::Value WhisperWrapper::Dispose(const Napi::CallbackInfo& info) {
  static const ExportFailure kFailure{ExportFailure::Kind::ReportAndThrow, "WhisperWrapper::Dispose", "Unknown error",
                                      "Unknown error in Dispose"};
  Napi::Env env = info.Env();
  return norva_meetings::guardExport(env, kFailure, env.Null(), [&]() -> Napi::Value {
    // With no model loaded, dispose does nothing, so a second call has no further effect and still
    // returns undefined.
    if (context_) {
      context_.reset();
      modelPath_.clear();
    }
    return env.Undefined();
  });
}

}  // namespace norva_whisper
