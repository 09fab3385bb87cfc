/*
 * Copies a JavaScript options object into a whisper_params record, one key at a time, in a fixed
 * order that depends on whether the async or the sync entry point is reading. Scalar keys are
 * looked up in a table of pointers-to-member and converted according to the member's C++ type. The
 * two list keys are appended element by element. A marker in each order runs the check that an
 * "auto" language comes with allowed languages. The first key in the order that has the wrong type
 * is the one whose conversion error escapes.
 */
#include "transcribe_options.h"

#include <map>
#include <string_view>
#include <variant>

#include <NorvaErrorHelpers.h>

namespace {

using Field = std::variant<bool whisper_params::*, int32_t whisper_params::*, float whisper_params::*,
                           std::string whisper_params::*>;

// The table is built once, on the first call, and both orders share it. Every scalar key in either
// order must be present here, because fields.at throws std::out_of_range for a key it lacks.
const std::map<std::string_view, Field>& scalarFields() {
  static const std::map<std::string_view, Field> fields = {
      {"prompt", &whisper_params::prompt},
      {"no_timestamps", &whisper_params::no_timestamps},
      {"translate", &whisper_params::translate},
      {"log_score", &whisper_params::log_score},
      {"detect_language", &whisper_params::detect_language},
      {"split_on_word", &whisper_params::split_on_word},
      {"no_fallback", &whisper_params::no_fallback},
      {"audio_ctx", &whisper_params::audio_ctx},
      {"max_context", &whisper_params::max_context},
      {"max_len", &whisper_params::max_len},
      {"best_of", &whisper_params::best_of},
      {"beam_size", &whisper_params::beam_size},
      {"word_thold", &whisper_params::word_thold},
      {"entropy_thold", &whisper_params::entropy_thold},
      {"logprob_thold", &whisper_params::logprob_thold},
      {"no_prints", &whisper_params::no_prints},
      {"offset_t_ms", &whisper_params::offset_t_ms},
      {"duration_ms", &whisper_params::duration_ms},
      {"no_context", &whisper_params::no_context},
      {"temperature", &whisper_params::temperature},
      {"temperature_inc", &whisper_params::temperature_inc},
      {"offset_n", &whisper_params::offset_n},
      {"no_speech_thold", &whisper_params::no_speech_thold},
      {"suppress_nst", &whisper_params::suppress_nst},
      {"use_dtw", &whisper_params::use_dtw},
      {"chunk_long_audio", &whisper_params::chunk_long_audio},
      {"language", &whisper_params::language},
  };
  return fields;
}

// Marks where the "auto" language check happens in the reading order.
constexpr std::string_view kAutoCheck = "<auto check>";

// Reads the scalars in the table's own order, then allowed_langs, then the auto check, then
// prompt_tokens. prompt_tokens comes after the marker, so it is left unread whenever the check
// fails.
constexpr std::string_view kAsyncOrder[] = {
    "prompt",      "no_timestamps",    "translate",       "log_score",     "detect_language", "split_on_word",
    "no_fallback", "audio_ctx",        "max_context",     "max_len",       "best_of",         "beam_size",
    "word_thold",  "entropy_thold",    "logprob_thold",   "no_prints",     "offset_t_ms",     "duration_ms",
    "no_context",  "temperature",      "temperature_inc", "offset_n",      "no_speech_thold", "suppress_nst",
    "use_dtw",     "chunk_long_audio", "language",        "allowed_langs", kAutoCheck,        "prompt_tokens",
};

// Differs from the async order in two ways: use_dtw is absent, so the sync path never reads it,
// and translate and detect_language are read after language. Each scalar key sets only its own
// member, so without errors both orders give the same values for the keys they share.
constexpr std::string_view kSyncOrder[] = {
    "prompt",          "no_timestamps",   "log_score",       "split_on_word", "no_fallback",      "audio_ctx",
    "max_context",     "max_len",         "best_of",         "beam_size",     "word_thold",       "entropy_thold",
    "logprob_thold",   "no_prints",       "offset_t_ms",     "duration_ms",   "no_context",       "temperature",
    "temperature_inc", "offset_n",        "no_speech_thold", "suppress_nst",  "chunk_long_audio", "language",
    "translate",       "detect_language", "allowed_langs",   kAutoCheck,      "prompt_tokens",
};

// std::visit instantiates the lambda once per variant alternative. T is the member's type, and the
// if constexpr chain picks the matching N-API conversion at compile time, with the final branch
// for std::string. A fractional number sent to an int32_t member is truncated (2.9 becomes 2), and
// a float member receives the double narrowed to float.
void readScalar(const Napi::Value& value, const Field& field, whisper_params& params) {
  std::visit(
      [&](auto member) {
        using T = std::remove_reference_t<decltype(params.*member)>;
        if constexpr (std::is_same_v<T, bool>) {
          params.*member = value.As<Napi::Boolean>().Value();
        } else if constexpr (std::is_same_v<T, int32_t>) {
          params.*member = value.As<Napi::Number>().Int32Value();
        } else if constexpr (std::is_same_v<T, float>) {
          params.*member = value.As<Napi::Number>().FloatValue();
        } else {
          params.*member = value.As<Napi::String>().Utf8Value();
        }
      },
      field);
}

// Null and undefined count as absent; anything else must be an array (the host's error otherwise).
template <typename T, typename Convert>
void readList(const Napi::Object& options, const char* key, std::vector<T>& out, Convert convert) {
  // Has also finds inherited properties, so a key on the options object's prototype is read too.
  if (!options.Has(key)) return;
  Napi::Value value = options.Get(key);
  if (value.IsNull() || value.IsUndefined()) return;
  Napi::Array array = value.As<Napi::Array>();
  const uint32_t length = array.Length();
  // Values are appended, so elements already in `out` stay in front of the new ones. If convert
  // throws partway through, the elements pushed before the throw remain.
  out.reserve(out.size() + length);
  for (uint32_t i = 0; i < length; ++i) {
    out.push_back(convert(array.Get(i)));
  }
}

}  // namespace

// The lambda returns false only at the auto check. Keys listed after the marker are then left
// unread, and a TypeError is pending for the caller.
bool ReadTranscribeOptions(const Napi::Object& options, TranscribeEntry entry, const std::string& context,
                           whisper_params& params) {
  const auto& fields = scalarFields();
  auto readKeys = [&](const auto& order) {
    for (std::string_view key : order) {
      const std::string name(key);
      // The check uses whatever the record holds at this point. That may be a language read just
      // now or the record's previous value, together with the allowed_langs list appended in the
      // step before.
      if (key == kAutoCheck) {
        if (params.language == "auto" && params.allowed_langs.empty()) {
          norva_meetings::ThrowAndReportTypeError(options.Env(), context,
                                                  "Language set to 'auto' but no allowed languages were provided");
          return false;
        }
      } else if (key == "allowed_langs") {
        readList(options, "allowed_langs", params.allowed_langs,
                 [](const Napi::Value& v) { return v.As<Napi::String>().Utf8Value(); });
      } else if (key == "prompt_tokens") {
        readList(options, "prompt_tokens", params.prompt_tokens,
                 [](const Napi::Value& v) { return v.As<Napi::Number>().Int32Value(); });
        // The count is the full vector size, so it includes any tokens the record held before this
        // call.
        params.prompt_token_count = static_cast<int32_t>(params.prompt_tokens.size());
      } else if (options.Has(name)) {
        // The Napi lookup needs an owned std::string, but the table is keyed by string_view, so
        // `name` and `key` are used side by side.
        readScalar(options.Get(name), fields.at(key), params);
      }
    }
    return true;
  };
  return entry == TranscribeEntry::Async ? readKeys(kAsyncOrder) : readKeys(kSyncOrder);
}
