#pragma once
// Runs one asynchronous transcription on the host's worker pool and completes it on the
// JavaScript thread.

#include <vector>

#include <napi.h>

#include "transcript.h"
#include "transcription_run.h"
#include "whisper_owners.h"
#include "whisper_params.h"

namespace norva_whisper {

class InferenceWorker : public Napi::AsyncWorker {
 public:
  // Owns `state` and shares the model, which therefore outlives the transcription.
  InferenceWorker(const Napi::Function& callback, const Napi::Value& progressCallback, SharedContext ctx,
                  StatePtr state, const whisper_params& params);
  ~InferenceWorker() override;

  void Execute() override;
  void OnOK() override;
  void OnError(const Napi::Error& error) override;

 private:
  void releaseProgressRelay();

  SharedContext ctx;
  StatePtr state;
  whisper_params params;
  std::vector<Segment> segments;
  Napi::ThreadSafeFunction progress_tsfn;
  RunSupport support_;
};

// Writes an options object to the log, one property a line.
void LogNapiObject(Napi::Env env, const Napi::Object& object, const std::string& label);

}  // namespace norva_whisper
