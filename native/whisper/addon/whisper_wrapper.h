#pragma once
// The JavaScript class Whisper: model loading, disposal and finalization. The transcription methods
// (Transcribe, TranscribeSync) are defined with the transcription code.
//
// The loaded model is shared: a transcription takes its own reference (context()) for as long as it
// runs, so dispose, a reload, the finalizer or an allocation failure only drop this object's
// reference and the library frees the model when the last user is done.

#include <cstdint>
#include <string>

#include <napi.h>

#include "environment_exit.h"
#include "whisper_owners.h"

namespace norva_whisper {

class WhisperWrapper : public Napi::ObjectWrap<WhisperWrapper> {
 public:
  // What one environment (the main thread or a worker) keeps of the class: its constructor, and the
  // end of the environment that its queued transcriptions wait for their turn with.
  struct EnvironmentData {
    Napi::FunctionReference constructor;
    EnvironmentExit exit;
  };

  static Napi::Object Init(Napi::Env env, Napi::Object exports);

  explicit WhisperWrapper(const Napi::CallbackInfo& info);
  ~WhisperWrapper() override;
  void Finalize(Napi::Env env) override;

  // The loaded model, or empty; the caller's copy keeps it alive.
  SharedContext context() const { return context_; }

 private:
  // The settings the loaded model was created with (path, GPU device, ...); a load with other
  // settings loads again.
  struct LoadedSettings {
    std::string path;
    int32_t gpuDevice = -1;
    bool useGpu = false;
    bool flashAttn = false;
    bool dtw = false;
    int dtwPreset = 0;
    bool operator==(const LoadedSettings&) const = default;
  };

  Napi::Value LoadModel(const Napi::CallbackInfo& info);
  Napi::Value Transcribe(const Napi::CallbackInfo& info);
  Napi::Value TranscribeSync(const Napi::CallbackInfo& info);
  Napi::Value Dispose(const Napi::CallbackInfo& info);

  // A path with a NUL byte would name a shorter path once it reaches the file system, as Node's own file
  // functions know. False, with a TypeError naming `argument` pending, when `path` holds one.
  static bool checkPath(Napi::Env env, const char* context, const char* argument, const std::string& path);

  Napi::Value loadModel(const Napi::CallbackInfo& info);
  Napi::Value transcribe(const Napi::CallbackInfo& info);
  Napi::Value transcribeSync(const Napi::CallbackInfo& info);

  SharedContext context_;
  std::string modelPath_;  // emptied by dispose
  LoadedSettings loaded_;
};

}  // namespace norva_whisper
