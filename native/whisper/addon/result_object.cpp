/*
 * Turns a finished transcription's segments into its JavaScript result: one block per segment with
 * its times, text, no-speech probability and token objects, plus the task and the language
 * detected in the run's state. Tokens come in one of two forms. In the first there is one object
 * per library token, its text looked up in the vocabulary. In the second, tokens that split a
 * UTF-8 character are merged, and the merged object carries the joined text.
 */
#include "result_object.h"

#include "whisper.h"

namespace norva_whisper {

namespace {

void setTime(Napi::Object& object, const char* key, int64_t ms) {
  // The library's int64 times become doubles, which JavaScript numbers hold exactly up to 2^53.
  object.Set(key, Napi::Number::New(object.Env(), static_cast<double>(ms)));
}

void setText(Napi::Object& object, const std::string& text) {
  object.Set("text", Napi::String::New(object.Env(), text));
}

// Serves both Token and TokenWithText, so both need id, t0, t1, t_dtw, p and plog members.
template <typename TokenLike>
Napi::Object tokenObject(Napi::Env env, const TokenLike& token, const std::string& text) {
  Napi::Object object = Napi::Object::New(env);
  object.Set("id", Napi::Number::New(env, token.id));
  setText(object, text);
  setTime(object, "from", token.t0);
  setTime(object, "to", token.t1);
  setTime(object, "dtw", token.t_dtw);
  object.Set("p", Napi::Number::New(env, token.p));
  object.Set("plog", Napi::Number::New(env, token.plog));
  return object;
}

Napi::Array tokenArray(Napi::Env env, whisper_context* ctx, const std::vector<Token>& tokens, TokenForm form) {
  if (form == TokenForm::Merged) {
    const std::vector<TokenWithText> merged = merge_multibyte_tokens(ctx, tokens);
    Napi::Array array = Napi::Array::New(env, merged.size());
    for (size_t i = 0; i < merged.size(); ++i) {
      array.Set(static_cast<uint32_t>(i), tokenObject(env, merged[i], merged[i].text));
    }
    return array;
  }
  Napi::Array array = Napi::Array::New(env, tokens.size());
  for (size_t i = 0; i < tokens.size(); ++i) {
    // A null from the vocabulary lookup becomes an empty string, so it never reaches
    // Napi::String::New.
    const char* text = whisper_token_to_str(ctx, tokens[i].id);
    array.Set(static_cast<uint32_t>(i), tokenObject(env, tokens[i], text ? text : ""));
  }
  return array;
}

}  // namespace

Napi::Object buildTranscriptionResult(Napi::Env env, whisper_context* ctx, whisper_state* state,
                                      const std::vector<Segment>& segments, bool translate, TokenForm form) {
  Napi::Object result = Napi::Object::New(env);
  Napi::Array blocks = Napi::Array::New(env, segments.size());
  for (size_t i = 0; i < segments.size(); ++i) {
    const Segment& segment = segments[i];
    Napi::Object block = Napi::Object::New(env);
    // A block's id is its position in this array, counting from 0; for example, the third segment
    // gets id 2.
    block.Set("id", Napi::Number::New(env, static_cast<double>(i)));
    setTime(block, "from", segment.t0);
    setTime(block, "to", segment.t1);
    setText(block, segment.text);
    block.Set("no_speech", Napi::Number::New(env, segment.no_speech_prob));
    block.Set("tokens", tokenArray(env, ctx, segment.tokens, form));
    blocks.Set(static_cast<uint32_t>(i), block);
  }
  result.Set("blocks", blocks);
  result.Set("task", Napi::String::New(env, translate ? "translate" : "transcribe"));
  // The language is read from the state the run used, so the caller must pass that same state
  // while it is still alive. A null name becomes an empty string.
  const char* language = whisper_lang_str(whisper_full_lang_id_from_state(state));
  result.Set("language", Napi::String::New(env, language ? language : ""));
  return result;
}

}  // namespace norva_whisper
