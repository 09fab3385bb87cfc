/*
 * Reads the CPUs the process may use to pick a default thread count, and turns a caller's
 * transcription record into the speech library's full-run parameters. validateTranscriptionParams
 * checks the record against the loaded model's vocabulary. Out-of-range integer options produce
 * range errors whose text optionRangeError builds, with numbers printed as JavaScript prints them.
 * buildFullParams fills a caller-owned vector with language pointers, and the result points into
 * that vector and into the record.
 */
#include "whisper_params.h"

#include <sched.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <thread>
#include <utility>

#include "whisper.h"

namespace norva_whisper {

// A process held to fewer CPUs than the machine has (taskset, a container's cpuset) counts only those:
// the library's threads wait for one another by spinning, so with more threads than CPUs a recognition
// takes twenty times as long or more.
unsigned usableCpuCount() {
#ifdef __linux__
  cpu_set_t set;
  CPU_ZERO(&set);
  // A failed call or an empty mask both fall through to the hardware thread count.
  const int count = sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 0;
  if (count > 0) return static_cast<unsigned>(count);
#endif
  return std::thread::hardware_concurrency();
}

// Clamped to 1..4: 2 usable CPUs give 2, 16 give 4, a reported 0 gives 1.
int32_t defaultThreadCount() { return static_cast<int32_t>(std::max(1u, std::min(4u, usableCpuCount()))); }

namespace {

// Both bounds are exact in a double, so the comparisons below have no rounding.
constexpr double kInt32Min = -2147483648.0;
constexpr double kInt32Max = 2147483647.0;

// A JavaScript number as JavaScript writes it: whole numbers below 1e21 in full, others in their
// shortest exact form, the infinities by name.
std::string numberText(double value) {
  if (std::isinf(value)) return value > 0 ? "Infinity" : "-Infinity";
  char buffer[64];
  // Fixed notation writes 1e20 as "100000000000000000000", with no exponent. Other values take the
  // shortest form that reads back exactly, so 0.1 gives "0.1" and 1e21 gives "1e+21".
  const bool whole = std::isfinite(value) && std::trunc(value) == value && std::fabs(value) < 1e21;
  const auto result = whole ? std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed)
                            : std::to_chars(buffer, buffer + sizeof buffer, value);
  return std::string(buffer, result.ptr);
}

bool isTimeOption(const std::string& option) { return option == "offset_t_ms" || option == "duration_ms"; }

}  // namespace

// The base is initialized before the members, so the message is built from `option` before it is
// moved. The vocabulary size passed is 0.
OptionOutOfRange::OptionOutOfRange(std::string option, double value)
    : std::range_error(optionRangeError(option, value, 0)), option(std::move(option)), value(value) {}

void checkInt32Option(const std::string& option, double value) {
  // 2147483647.9 truncates to 2147483647 and passes, while 2147483648 throws. NaN fails both
  // comparisons and so passes.
  const double whole = std::trunc(value);
  if (whole < kInt32Min || whole > kInt32Max) throw OptionOutOfRange(option, value);
}

std::string optionRangeError(const std::string& option, double value, int nVocab) {
  if (option.starts_with("prompt_tokens[")) {
    return option + " = " + numberText(value) + " is outside the model's vocabulary (0 to " +
           std::to_string(nVocab - 1) + ")";
  }
  // The sign picks the bound that was crossed: duration_ms = 3e9 gives "duration_ms must be at
  // most 2147483647 (got 3000000000)".
  if (isTimeOption(option)) {
    return value < 0 ? option + " must not be negative (got " + numberText(value) + ")"
                     : option + " must be at most 2147483647 (got " + numberText(value) + ")";
  }
  return option + " must be a 32-bit integer, from -2147483648 to 2147483647 (got " + numberText(value) + ")";
}

std::string validateTranscriptionParams(const whisper_params& params, int nVocab) {
  // These fields are already int32, so only the lower bound can fail here. The first problem found
  // is returned: offset, then duration, then tokens.
  for (const auto& [option, value] :
       {std::pair{"offset_t_ms", params.offset_t_ms}, {"duration_ms", params.duration_ms}}) {
    if (value < 0) return optionRangeError(option, value, nVocab);
  }
  for (size_t i = 0; i < params.prompt_tokens.size(); ++i) {
    const int32_t token = params.prompt_tokens[i];
    // With nVocab 51865, a token 51865 at index 2 gives "prompt_tokens[2] = 51865 is outside the
    // model's vocabulary (0 to 51864)".
    if (token < 0 || token >= nVocab) {
      return optionRangeError("prompt_tokens[" + std::to_string(i) + "]", token, nVocab);
    }
  }
  return {};
}

whisper_full_params buildFullParams(const whisper_params& params, std::vector<const char*>& allowedLangPtrs) {
  // The defaults are always those of the greedy strategy; only the strategy field changes for beam
  // search.
  whisper_full_params w = whisper_full_default_params(WHISPER_SAMPLING_GREEDY);
  w.strategy = params.beam_size > 1 ? WHISPER_SAMPLING_BEAM_SEARCH : WHISPER_SAMPLING_GREEDY;
  w.n_threads = std::max(1, params.n_threads);
  // A negative max_context leaves the default value in place.
  if (params.max_context >= 0) {
    w.n_max_text_ctx = params.max_context;
  }
  w.offset_ms = 0;
  w.duration_ms = 0;
  w.translate = params.translate;
  w.no_context = params.no_context;
  w.no_timestamps = params.no_timestamps;
  w.print_special = !params.no_prints;
  w.print_progress = !params.no_prints;
  w.print_realtime = !params.no_prints;
  w.print_timestamps = !params.no_prints;
  w.token_timestamps = params.use_dtw;
  w.thold_pt = params.word_thold;
  // A max_len of 0 becomes 60.
  w.max_len = params.max_len == 0 ? 60 : params.max_len;
  w.audio_ctx = params.audio_ctx;
  // The prompt and language pointers point into `params`, so these strings must not change while
  // the result is in use.
  w.initial_prompt = params.prompt.empty() ? nullptr : params.prompt.c_str();
  w.prompt_tokens = params.prompt_tokens.empty() ? nullptr : params.prompt_tokens.data();
  // The count comes from prompt_token_count, not from the vector's size.
  w.prompt_n_tokens = params.prompt_tokens.empty() ? 0 : params.prompt_token_count;
  w.language = params.language.c_str();

  // When no allowed languages are given, the vector is left empty and the result's fields keep
  // their defaults.
  allowedLangPtrs.clear();
  if (!params.allowed_langs.empty()) {
    for (const std::string& code : params.allowed_langs) {
      allowedLangPtrs.push_back(code.c_str());
    }
    w.allowed_langs = allowedLangPtrs.data();
    w.n_allowed_langs = static_cast<int>(allowedLangPtrs.size());
  }

  w.suppress_nst = params.suppress_nst;
  w.entropy_thold = params.entropy_thold;
  w.logprob_thold = params.logprob_thold;
  // A threshold of exactly 0 is replaced by 0.6.
  w.no_speech_thold = params.no_speech_thold == 0.0f ? 0.6f : params.no_speech_thold;
  w.greedy.best_of = params.best_of;
  w.beam_search.beam_size = params.beam_size;
  return w;
}

}  // namespace norva_whisper
