// What one transcription recognised: segments with their tokens, timed in milliseconds
// from the start of the audio.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

struct whisper_context;

namespace norva_whisper {

struct Token {
  int32_t id = 0;
  std::string text;
  int64_t t0 = 0;
  int64_t t1 = 0;
  int64_t t_dtw = 0;
  float p = 0.0f;
  float plog = 0.0f;
};

// A token after merging: the same fields, but its text may hold the strings of several
// consecutive tokens.
struct TokenWithText : Token {};

struct Segment {
  int64_t t0 = 0;
  int64_t t1 = 0;
  std::string text;
  float no_speech_prob = 0.0f;
  std::vector<Token> tokens;
};

// True when `text` ends inside an unfinished UTF-8 sequence.
bool has_incomplete_utf8_at_end(const std::string& text);

using TokenTextLookup = std::function<std::string(int32_t id)>;

// Joins runs of tokens whose text would otherwise end inside a character: the merged token keeps
// the first token's id and start, takes the last one's end and DTW time, and averages p and plog
// pairwise as it goes.
std::vector<TokenWithText> merge_multibyte_tokens(const TokenTextLookup& textOf, const std::vector<Token>& tokens);
std::vector<TokenWithText> merge_multibyte_tokens(whisper_context* ctx, const std::vector<Token>& tokens);

}  // namespace norva_whisper
