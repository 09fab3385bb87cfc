// Test addon: reads an options object the way the transcription entry points do and returns the
// record and the library parameters made from it.
#include <napi.h>

#include "option_reader.h"
#include "whisper.h"
#include "whisper_params.h"

using namespace norva_whisper;

namespace {

// Strings become JavaScript strings and everything else becomes numbers. `if constexpr` compiles
// only the branch that is valid for T.
template <typename T>
Napi::Array toArray(Napi::Env env, const std::vector<T>& values) {
  Napi::Array array = Napi::Array::New(env, values.size());
  for (size_t i = 0; i < values.size(); ++i) {
    if constexpr (std::is_same_v<T, std::string>) {
      array.Set(uint32_t(i), Napi::String::New(env, values[i]));
    } else {
      array.Set(uint32_t(i), Napi::Number::New(env, values[i]));
    }
  }
  return array;
}

// Copies the parsed record field by field under its own names, so the JavaScript side can compare
// each option with what was read.
Napi::Object recordObject(Napi::Env env, const whisper_params& p) {
  Napi::Object o = Napi::Object::New(env);
  o.Set("n_threads", p.n_threads);
  o.Set("offset_t_ms", p.offset_t_ms);
  o.Set("offset_n", p.offset_n);
  o.Set("duration_ms", p.duration_ms);
  o.Set("max_len", p.max_len);
  o.Set("best_of", p.best_of);
  o.Set("beam_size", p.beam_size);
  o.Set("audio_ctx", p.audio_ctx);
  o.Set("word_thold", p.word_thold);
  o.Set("entropy_thold", p.entropy_thold);
  o.Set("logprob_thold", p.logprob_thold);
  o.Set("temperature", p.temperature);
  o.Set("temperature_inc", p.temperature_inc);
  o.Set("no_speech_thold", p.no_speech_thold);
  o.Set("translate", p.translate);
  o.Set("detect_language", p.detect_language);
  o.Set("split_on_word", p.split_on_word);
  o.Set("no_fallback", p.no_fallback);
  o.Set("no_prints", p.no_prints);
  o.Set("no_timestamps", p.no_timestamps);
  o.Set("log_score", p.log_score);
  o.Set("suppress_nst", p.suppress_nst);
  o.Set("use_dtw", p.use_dtw);
  o.Set("chunk_long_audio", p.chunk_long_audio);
  o.Set("max_context", p.max_context);
  o.Set("no_context", p.no_context);
  o.Set("prompt_tokens", toArray(env, p.prompt_tokens));
  o.Set("prompt_token_count", p.prompt_token_count);
  o.Set("language", p.language);
  o.Set("prompt", p.prompt);
  o.Set("allowed_langs", toArray(env, p.allowed_langs));
  return o;
}

// The whisper_full_params built from the record, with fields from the nested greedy and
// beam_search structs flattened into plain keys.
Napi::Object libraryObject(Napi::Env env, const whisper_full_params& w) {
  Napi::Object o = Napi::Object::New(env);
  // Any strategy other than beam search is reported as "greedy".
  o.Set("strategy", w.strategy == WHISPER_SAMPLING_BEAM_SEARCH ? "beam_search" : "greedy");
  o.Set("n_threads", w.n_threads);
  o.Set("n_max_text_ctx", w.n_max_text_ctx);
  o.Set("offset_ms", w.offset_ms);
  o.Set("duration_ms", w.duration_ms);
  o.Set("translate", w.translate);
  o.Set("no_context", w.no_context);
  o.Set("no_timestamps", w.no_timestamps);
  o.Set("single_segment", w.single_segment);
  o.Set("print_special", w.print_special);
  o.Set("print_progress", w.print_progress);
  o.Set("print_realtime", w.print_realtime);
  o.Set("print_timestamps", w.print_timestamps);
  o.Set("token_timestamps", w.token_timestamps);
  o.Set("thold_pt", w.thold_pt);
  o.Set("max_len", w.max_len);
  o.Set("audio_ctx", w.audio_ctx);
  // A null prompt pointer becomes null rather than "", so a test can tell an unset prompt from an
  // empty one.
  o.Set("initial_prompt", w.initial_prompt ? Napi::Value(Napi::String::New(env, w.initial_prompt)) : env.Null());
  Napi::Array prompt_tokens = Napi::Array::New(env);
  // The pointer is tested before each element is read, and the count bounds the loop. A null
  // pointer gives null below, not an empty array.
  for (int i = 0; w.prompt_tokens && i < w.prompt_n_tokens; ++i) prompt_tokens.Set(uint32_t(i), w.prompt_tokens[i]);
  o.Set("prompt_tokens", w.prompt_tokens ? Napi::Value(prompt_tokens) : env.Null());
  o.Set("prompt_n_tokens", w.prompt_n_tokens);
  o.Set("language", w.language);
  o.Set("detect_language", w.detect_language);
  Napi::Array allowed = Napi::Array::New(env);
  for (int i = 0; w.allowed_langs && i < w.n_allowed_langs; ++i) allowed.Set(uint32_t(i), w.allowed_langs[i]);
  o.Set("allowed_langs", w.allowed_langs ? Napi::Value(allowed) : env.Null());
  o.Set("n_allowed_langs", w.n_allowed_langs);
  o.Set("suppress_blank", w.suppress_blank);
  o.Set("suppress_nst", w.suppress_nst);
  o.Set("temperature", w.temperature);
  o.Set("temperature_inc", w.temperature_inc);
  o.Set("entropy_thold", w.entropy_thold);
  o.Set("logprob_thold", w.logprob_thold);
  o.Set("no_speech_thold", w.no_speech_thold);
  o.Set("best_of", w.greedy.best_of);
  o.Set("beam_size", w.beam_search.beam_size);
  return o;
}

// readOptions(options, "async" | "sync"[, nVocab]) -> { record, library, invalid }, or undefined after the
// "auto" check.
Napi::Value ReadOptions(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  // Only "sync" selects the synchronous entry point. Any other string reads the options as the
  // asynchronous one does.
  const bool sync = info[1].As<Napi::String>().Utf8Value() == "sync";
  // The vocabulary size defaults to 51865 when no number is passed. It sets both the range error
  // text and the validation below.
  const int nVocab = info[2].IsNumber() ? info[2].As<Napi::Number>().Int32Value() : 51865;
  whisper_params params;
  try {
    if (!readTranscribeOptions(info[0].As<Napi::Object>(), sync ? TranscribeEntry::Sync : TranscribeEntry::Async,
                               sync ? "WhisperWrapper::TranscribeSync" : "WhisperWrapper::Transcribe", params)) {
      // When readTranscribeOptions returns false, the result is undefined and holds no record or
      // parameters.
      return env.Undefined();
    }
  } catch (const OptionOutOfRange& e) {
    // As the entry points say it: the option's range error, for the model's vocabulary.
    Napi::Error::New(env, optionRangeError(e.option, e.value, nVocab)).ThrowAsJavaScriptException();
    return env.Undefined();
  } catch (const std::exception& e) {
    // As the entry points' general error path does: a plain Error with the host's text.
    Napi::Error::New(env, e.what()).ThrowAsJavaScriptException();
    return env.Undefined();
  }
  // Passed to buildFullParams and kept in scope until libraryObject has read the built parameters.
  std::vector<const char*> allowed;
  const whisper_full_params library = buildFullParams(params, allowed);
  Napi::Object result = Napi::Object::New(env);
  result.Set("record", recordObject(env, params));
  result.Set("library", libraryObject(env, library));
  // The validation result sits beside the built parameters, so a test sees both what was built and
  // whether it would be refused for this vocabulary.
  result.Set("invalid", validateTranscriptionParams(params, nVocab));
  return result;
}

// The module exports the single function readOptions.
Napi::Object Init(Napi::Env env, Napi::Object exports) {
  exports.Set("readOptions", Napi::Function::New(env, ReadOptions));
  return exports;
}

}  // namespace

NODE_API_MODULE(whisper_options_probe, Init)
