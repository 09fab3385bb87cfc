// Progress of an asynchronous transcription, from the library's thread to a JavaScript function.
#pragma once

#include <cstdint>

#include <napi.h>

struct whisper_context;
struct whisper_state;

namespace norva_whisper {

struct ProgressData {
  int32_t progress = 0;
};

// The library's progress callback; `user_data` is the worker's Napi::ThreadSafeFunction.
void whisper_progress_bridge(whisper_context* ctx, whisper_state* state, int progress, void* user_data);

// The relay for `callback`: an unlimited queue, so reporting never blocks recognition.
Napi::ThreadSafeFunction makeProgressRelay(Napi::Env env, const Napi::Function& callback);

}  // namespace norva_whisper
