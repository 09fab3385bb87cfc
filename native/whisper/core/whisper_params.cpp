#include "whisper_params.h"

#include <sched.h>

#include <algorithm>
#include <thread>

#include "whisper.h"

namespace norva_whisper {

// A process held to fewer CPUs than the machine has (taskset, a container's cpuset) counts only those:
// the library's threads wait for one another by spinning, so with more threads than CPUs a recognition
// takes twenty times as long or more.
unsigned usableCpuCount() {
#ifdef __linux__
  cpu_set_t set;
  CPU_ZERO(&set);
  const int count = sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 0;
  if (count > 0) return static_cast<unsigned>(count);
#endif
  return std::thread::hardware_concurrency();
}

int32_t defaultThreadCount() { return static_cast<int32_t>(std::max(1u, std::min(4u, usableCpuCount()))); }

std::string validateTranscriptionParams(const whisper_params& params, int nVocab) {
  if (params.offset_t_ms < 0) {
    return "offset_t_ms must not be negative (got " + std::to_string(params.offset_t_ms) + ")";
  }
  if (params.duration_ms < 0) {
    return "duration_ms must not be negative (got " + std::to_string(params.duration_ms) + ")";
  }
  for (size_t i = 0; i < params.prompt_tokens.size(); ++i) {
    const int32_t token = params.prompt_tokens[i];
    if (token < 0 || token >= nVocab) {
      return "prompt_tokens[" + std::to_string(i) + "] = " + std::to_string(token) +
             " is outside the model's vocabulary (0 to " + std::to_string(nVocab - 1) + ")";
    }
  }
  return {};
}

whisper_full_params buildFullParams(const whisper_params& params, std::vector<const char*>& allowedLangPtrs) {
  whisper_full_params w = whisper_full_default_params(WHISPER_SAMPLING_GREEDY);
  w.strategy = params.beam_size > 1 ? WHISPER_SAMPLING_BEAM_SEARCH : WHISPER_SAMPLING_GREEDY;
  w.n_threads = std::max(1, params.n_threads);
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
  w.max_len = params.max_len == 0 ? 60 : params.max_len;
  w.audio_ctx = params.audio_ctx;
  w.initial_prompt = params.prompt.empty() ? nullptr : params.prompt.c_str();
  w.prompt_tokens = params.prompt_tokens.empty() ? nullptr : params.prompt_tokens.data();
  w.prompt_n_tokens = params.prompt_tokens.empty() ? 0 : params.prompt_token_count;
  w.language = params.language.c_str();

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
  w.no_speech_thold = params.no_speech_thold == 0.0f ? 0.6f : params.no_speech_thold;
  w.greedy.best_of = params.best_of;
  w.beam_search.beam_size = params.beam_size;
  return w;
}

}  // namespace norva_whisper
