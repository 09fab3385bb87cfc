/*
 * Keeps each reading order as a static table pairing a key name with a member pointer into
 * whisper_params or whisper_context_params. The asynchronous order is written out in full. The
 * synchronous one is built once, on first request, by looking up each name of kSyncOrder in the
 * asynchronous table. Both therefore share the same key-to-field pairs and differ only in order
 * and in lacking "use_dtw".
 */
#include "option_tables.h"

#include <algorithm>

namespace norva_whisper {

namespace {

using P = whisper_params;
using Key = OptionKey<P>;

// Paired with the "<auto check>" name, so a reader walking the table meets the language check at
// exactly this step.
constexpr std::monostate kAutoCheck{};

const Key kAsyncKeys[] = {
    {"prompt", &P::prompt},
    {"no_timestamps", &P::no_timestamps},
    {"translate", &P::translate},
    {"log_score", &P::log_score},
    {"detect_language", &P::detect_language},
    {"split_on_word", &P::split_on_word},
    {"no_fallback", &P::no_fallback},
    {"audio_ctx", &P::audio_ctx},
    {"max_context", &P::max_context},
    {"max_len", &P::max_len},
    {"best_of", &P::best_of},
    {"beam_size", &P::beam_size},
    {"word_thold", &P::word_thold},
    {"entropy_thold", &P::entropy_thold},
    {"logprob_thold", &P::logprob_thold},
    {"no_prints", &P::no_prints},
    {"offset_t_ms", &P::offset_t_ms},
    {"duration_ms", &P::duration_ms},
    {"no_context", &P::no_context},
    {"temperature", &P::temperature},
    {"temperature_inc", &P::temperature_inc},
    {"offset_n", &P::offset_n},
    {"no_speech_thold", &P::no_speech_thold},
    {"suppress_nst", &P::suppress_nst},
    {"use_dtw", &P::use_dtw},
    {"chunk_long_audio", &P::chunk_long_audio},
    {"language", &P::language},
    {"allowed_langs", &P::allowed_langs},
    {"<auto check>", kAutoCheck},
    {"prompt_tokens", &P::prompt_tokens},
};

// transcribeSync reads the same keys but "use_dtw", in its own order.
constexpr std::string_view kSyncOrder[] = {
    "prompt",          "no_timestamps",   "log_score",       "split_on_word", "no_fallback",      "audio_ctx",
    "max_context",     "max_len",         "best_of",         "beam_size",     "word_thold",       "entropy_thold",
    "logprob_thold",   "no_prints",       "offset_t_ms",     "duration_ms",   "no_context",       "temperature",
    "temperature_inc", "offset_n",        "no_speech_thold", "suppress_nst",  "chunk_long_audio", "language",
    "translate",       "detect_language", "allowed_langs",   "<auto check>",  "prompt_tokens",
};

std::vector<Key> syncKeys() {
  std::vector<Key> keys;
  for (std::string_view name : kSyncOrder) {
    // Each name in kSyncOrder must appear in kAsyncKeys, since the found entry is used without a
    // check; the copy keeps the asynchronous table's field for that name.
    keys.push_back(*std::find_if(std::begin(kAsyncKeys), std::end(kAsyncKeys),
                                 [name](const Key& key) { return key.key == name; }));
  }
  return keys;
}

using C = whisper_context_params;
const OptionKey<C> kLoadKeys[] = {
    {"use_gpu", &C::use_gpu},
    {"flash_attn", &C::flash_attn},
    {"gpu_device", &C::gpu_device},
};

}  // namespace

std::span<const OptionKey<whisper_params>> transcribeOptionKeys(TranscribeEntry entry) {
  if (entry == TranscribeEntry::Async) return kAsyncKeys;
  // A function-local static is built on the first Sync call, once even when threads race under
  // C++11 rules, and kept for the program's life so the returned span stays valid.
  static const std::vector<Key> keys = syncKeys();
  return keys;
}

std::span<const OptionKey<whisper_context_params>> loadOptionKeys() { return kLoadKeys; }

}  // namespace norva_whisper
