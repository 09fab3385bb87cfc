// Runs one asynchronous transcription on the host's worker pool and completes it on the
// JavaScript thread.
#pragma once

#include <optional>
#include <vector>

#include <napi.h>

#include "model_lease.h"
#include "transcript.h"
#include "transcription_run.h"
#include "whisper_params.h"

class InferenceWorker : public Napi::AsyncWorker {
public:
    // Takes ownership of `state`; borrows `ctx`, which it holds alive until it is destroyed.
    InferenceWorker(const Napi::Function& callback, const Napi::Value& progress_callback, whisper_context* ctx,
                    whisper_state* state, const whisper_params& params);
    ~InferenceWorker() override;

    void Execute() override;
    void OnOK() override;
    void OnError(const Napi::Error& error) override;

private:
    void releaseProgressRelay();

    whisper_context* ctx;
    whisper_state* state;
    whisper_params params;
    std::vector<Segment> segments;
    Napi::ThreadSafeFunction progress_tsfn;
    ModelLease lease_;
    RunSupport support_;
};

// Writes an options object to the log, one property a line.
void LogNapiObject(Napi::Env env, const Napi::Object& object, const std::string& label);
