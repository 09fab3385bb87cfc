#include "transcript.h"

#include "whisper.h"

namespace norva_whisper {

namespace {

bool isContinuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

// Length of the sequence a lead byte announces; 0 for anything that is not a lead byte.
size_t expectedLength(unsigned char byte) {
  if ((byte & 0xE0) == 0xC0) return 2;
  if ((byte & 0xF0) == 0xE0) return 3;
  if ((byte & 0xF8) == 0xF0) return 4;
  return 0;
}

}  // namespace

bool has_incomplete_utf8_at_end(const std::string& text) {
  if (text.empty()) {
    return false;
  }
  const size_t length = text.size();
  const auto last = static_cast<unsigned char>(text[length - 1]);
  if (last < 0x80) {
    return false;
  }
  if (!isContinuation(last)) {
    // A lead byte with nothing after it; 0xF8..0xFF lead nothing.
    return expectedLength(last) > 0;
  }
  for (size_t back = 2; back <= 4; ++back) {
    if (back > length) {
      return true;  // the text starts inside a sequence
    }
    const auto byte = static_cast<unsigned char>(text[length - back]);
    if (!isContinuation(byte)) {
      return expectedLength(byte) > back;
    }
  }
  return true;  // four continuation bytes in a row
}

std::vector<TokenWithText> merge_multibyte_tokens(const TokenTextLookup& textOf, const std::vector<Token>& tokens) {
  std::vector<TokenWithText> merged;
  merged.reserve(tokens.size());
  for (size_t i = 0; i < tokens.size(); ++i) {
    const Token& first = tokens[i];
    TokenWithText out{first};
    out.text = textOf(first.id);
    while (has_incomplete_utf8_at_end(out.text) && i + 1 < tokens.size()) {
      const Token& next = tokens[++i];
      out.text += textOf(next.id);
      out.t1 = next.t1;
      out.t_dtw = next.t_dtw;
      out.p = (out.p + next.p) / 2.0f;
      out.plog = (out.plog + next.plog) / 2.0f;
    }
    merged.push_back(std::move(out));
  }
  return merged;
}

std::vector<TokenWithText> merge_multibyte_tokens(whisper_context* ctx, const std::vector<Token>& tokens) {
  return merge_multibyte_tokens(
      [ctx](int32_t id) {
        const char* text = whisper_token_to_str(ctx, id);
        return std::string(text ? text : "");
      },
      tokens);
}

}  // namespace norva_whisper
