// The record of one transcription: what the caller asked for, before it becomes the
// library's full-run parameters.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

struct whisper_full_params;

namespace norva_whisper {

// The CPUs this process may run on (its affinity mask), or the hardware threads where the mask
// cannot be read. Never 0 unless the system reports no hardware threads at all.
unsigned usableCpuCount();

// The smaller of 4 and the usable CPUs, and never less than 1 (some systems report 0).
int32_t defaultThreadCount();

struct whisper_params {
  int32_t n_threads = defaultThreadCount();
  int32_t offset_t_ms = 0;
  int32_t offset_n = 0;
  int32_t duration_ms = 0;
  int32_t max_len = 0;
  int32_t best_of = -1;
  int32_t beam_size = -1;
  int32_t audio_ctx = 0;

  float word_thold = 0.01f;
  float entropy_thold = 2.4f;
  float logprob_thold = -1.0f;
  float temperature = 0.0f;
  float temperature_inc = 0.2f;
  float no_speech_thold = 0.6f;

  bool translate = false;
  bool detect_language = false;
  bool split_on_word = false;
  bool no_fallback = false;
  bool no_prints = false;
  bool no_timestamps = false;
  bool log_score = false;
  bool suppress_nst = false;
  bool use_dtw = false;
  bool chunk_long_audio = false;

  int32_t max_context = -1;
  bool no_context = true;

  std::vector<int32_t> prompt_tokens;
  int32_t prompt_token_count = 0;

  std::string language = "en";
  std::string prompt;
  std::string model_path;

  std::vector<std::string> allowed_langs;
  std::vector<std::string> input_files;
  std::vector<float> audio_buffer;
};

// Checks the values the library cannot take safely; returns the error text, or empty when the
// record can run. `nVocab` is the loaded model's vocabulary size.
std::string validateTranscriptionParams(const whisper_params& params, int nVocab);

// A number given for an integer option that its 32-bit field cannot hold: converted, it would wrap into
// another value, perhaps a valid one. Thrown while options are read; what() is the option's range error.
struct OptionOutOfRange : std::range_error {
  OptionOutOfRange(std::string option, double value);
  std::string option;  // the key, or "prompt_tokens[<index>]" for a list's element
  double value;
};

// Throws OptionOutOfRange unless `value` truncated toward zero is a 32-bit integer. NaN passes (the
// conversion makes it 0); the infinities do not.
void checkInt32Option(const std::string& option, double value);

// The range error of an integer option for `value`, the text that the option's own check gives for a
// value too small: offset_t_ms and duration_ms must not be negative, prompt tokens must be ids of the
// model's vocabulary of `nVocab` tokens, other options must fit 32 bits.
std::string optionRangeError(const std::string& option, double value, int nVocab);

// The library's full-run parameters for `params`. `allowedLangPtrs` receives the pointers the
// result refers to; it and `params` must outlive every use of the result.
// The offset and duration are applied by the run to the whole audio, so the library gets 0 for both.
whisper_full_params buildFullParams(const whisper_params& params, std::vector<const char*>& allowedLangPtrs);

}  // namespace norva_whisper
