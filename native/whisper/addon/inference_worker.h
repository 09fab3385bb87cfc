#pragma once
// Runs one asynchronous transcription on the host's worker pool and completes it on the
// JavaScript thread.

#include <stop_token>
#include <string>
#include <vector>

#include <napi.h>

#include "environment_exit.h"
#include "transcript.h"
#include "transcription_run.h"
#include "whisper_owners.h"
#include "whisper_params.h"

namespace norva_whisper {

class InferenceWorker : public Napi::AsyncWorker {
 public:
  // Shares the model, which therefore outlives the transcription. The per-call state is made on the
  // worker-pool thread once the transcription's turn has come; once the environment goes away
  // (`environmentExit`, which the environment's instance data holds), a transcription whose turn has
  // not come is given up, and nothing is called back.
  InferenceWorker(const Napi::Function& callback, const Napi::Value& progressCallback, SharedContext ctx,
                  const whisper_params& params, EnvironmentExit& environmentExit);
  ~InferenceWorker() override;

  void Execute() override;
  void OnOK() override;
  void OnError(const Napi::Error& error) override;

 private:
  void releaseProgressRelay();

  SharedContext ctx;
  StatePtr state;
  int stateGpuError_ = 0;  // a GPU error recorded while the state was made, reported by OnError
  std::string stateGpuMessage_;
  whisper_params params;
  EnvironmentExit& environmentExit_;
  std::stop_token exit_;
  bool givenUp_ = false;  // the environment went away before the turn came
  std::vector<Segment> segments;
  Napi::ThreadSafeFunction progress_tsfn;
  RunSupport support_;
};

// Writes an options object to the log, one property a line.
void LogNapiObject(Napi::Env env, const Napi::Object& object, const std::string& label);

}  // namespace norva_whisper
