#pragma once
// Owners of the speech library's handles: a loaded model, shared by every transcription that uses it,
// and a per-call decoding state, freed by whoever holds it when it goes.

#include <memory>

#include "whisper.h"

namespace norva_whisper {

struct StateDeleter {
  void operator()(whisper_state* state) const noexcept { whisper_free_state(state); }
};
using StatePtr = std::unique_ptr<whisper_state, StateDeleter>;

// The library frees the model when the last holder lets go.
using SharedContext = std::shared_ptr<whisper_context>;
inline SharedContext shareContext(whisper_context* context) {
  return SharedContext(context, [](whisper_context* c) { whisper_free(c); });
}

}  // namespace norva_whisper
