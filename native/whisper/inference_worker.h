// Runs one asynchronous transcription on the host's worker pool and completes it on the
// JavaScript thread.
#pragma once

#include <memory>
#include <vector>

#include <napi.h>

#include "transcript.h"
#include "transcription_run.h"
#include "whisper_params.h"

class InferenceWorker : public Napi::AsyncWorker {
 public:
  // Takes ownership of `state` and shares the model, which therefore outlives the transcription.
  InferenceWorker(const Napi::Function& callback, const Napi::Value& progress_callback,
                  std::shared_ptr<whisper_context> ctx, whisper_state* state, const whisper_params& params);
  ~InferenceWorker() override;

  void Execute() override;
  void OnOK() override;
  void OnError(const Napi::Error& error) override;

 private:
  void releaseProgressRelay();

  std::shared_ptr<whisper_context> ctx;
  whisper_state* state;
  whisper_params params;
  std::vector<Segment> segments;
  Napi::ThreadSafeFunction progress_tsfn;
  RunSupport support_;
};

// Writes an options object to the log, one property a line.
void LogNapiObject(Napi::Env env, const Napi::Object& object, const std::string& label);
