// The JavaScript object a transcription hands back: { blocks, task, language }.
#pragma once

#include <vector>

#include <napi.h>

#include "transcript.h"

struct whisper_state;

namespace norva_whisper {

enum class TokenForm {
  Library,  // one token object per library token (asynchronous entry)
  Merged,   // tokens that split a UTF-8 character joined (synchronous entry)
};

Napi::Object buildTranscriptionResult(Napi::Env env, whisper_context* ctx, whisper_state* state,
                                      const std::vector<Segment>& segments, bool translate, TokenForm form);

}  // namespace norva_whisper
