#pragma once
// GPU and host-memory failures surfaced as JavaScript errors with a `details` object
// ({code, message, name}) that the application can tell apart from other failures.

#include <string>

#include <napi.h>

#include "gpu_error_state.h"
#include "whisper_owners.h"

namespace norva_whisper {

// Throws the recorded GPU error (if any) as a pending JavaScript Error with details, after logging
// and reporting "<operation>: GPU Error <code> - <message>". Returns true when it threw.
bool CheckAndThrowGpuError(Napi::Env env, const std::string& operation);

// The same for a GPU error taken from the record elsewhere (a worker-pool thread), as the Error to hand
// to a completion callback: logs and reports it, and returns it.
Napi::Error GpuError(Napi::Env env, const std::string& operation, int code, const std::string& message);

// After std::bad_alloc: frees the per-call state, drops the caller's reference to the model (a
// transcription still running on it keeps its own) and empties the model path, then leaves a pending
// JavaScript Error "<operation>: bad allocation - <details>" with details code -200, name "AllocationError".
void HandleAllocationFailure(Napi::Env env, const std::string& operation, const std::string& details, StatePtr& state,
                             SharedContext& context, std::string& modelPath);

}  // namespace norva_whisper
