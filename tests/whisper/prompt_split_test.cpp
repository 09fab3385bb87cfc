// Prompt tokenization of the speech library build: the same tokens as the library's own regex-based
// splitting gave for every prompt it could take, and prompts far longer than the ones that overflowed
// its stack.
#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "../support/temp_dir.h"
#include "test_model.h"
#include "whisper.h"

namespace {

// The library's tokenizer before our change, on a vocabulary read back through the public interface:
// regex word splitting, then the longest known token at each position of a word (unknown bytes are
// dropped). Recursive and quadratic: for short prompts only.
std::vector<whisper_token> referenceTokens(const std::map<std::string, whisper_token>& vocab, const std::string& text) {
  std::vector<std::string> words;
  std::string str = text;
  const std::regex re(
      R"('s|'t|'re|'ve|'m|'ll|'d| ?[[:alpha:]]+| ?[[:digit:]]+| ?[^\s[:alpha:][:digit:]]+|\s+(?!\S)|\s+)");
  std::smatch m;
  while (std::regex_search(str, m, re)) {
    words.push_back(m[0]);
    str = m.suffix();
  }
  std::vector<whisper_token> tokens;
  for (const auto& word : words) {
    for (size_t i = 0; i < word.size();) {
      size_t j = word.size();
      for (; j > i; --j) {
        if (auto it = vocab.find(word.substr(i, j - i)); it != vocab.end()) {
          tokens.push_back(it->second);
          break;
        }
      }
      i = j > i ? j : i + 1;
    }
  }
  return tokens;
}

std::vector<whisper_token> libraryTokens(whisper_context* ctx, const std::string& text) {
  const int needed = -whisper_tokenize(ctx, text.c_str(), nullptr, 0);
  std::vector<whisper_token> tokens(size_t(std::max(needed, 0)));
  EXPECT_EQ(whisper_tokenize(ctx, text.c_str(), tokens.data(), int(tokens.size())), needed);
  return tokens;
}

std::string repeat(const std::string& text, size_t times) {
  std::string out;
  out.reserve(text.size() * times);
  for (size_t i = 0; i < times; ++i) out += text;
  return out;
}

// Pieces of each kind of word, beyond the single bytes, separated by "|".
const char kPieces[] =
    "the| the| and|ing|Hello| Hello| world|'s|'t|'re| don|don|"  // letters, contractions
    "aa|aaaa|aaaaaaaa| a|12|123| 1| 12|"                         // runs, numbers
    "...| ...|!!|?!| (|  |   |\t\t|\n\n|"                        // punctuation, white space
    "日本|日本語|会議| 日|、|😀| 😀|été";                          // CJK, emoji, accents

class PromptTokens : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    whisper_log_set([](ggml_log_level, const char*, void*) {}, nullptr);
    whisper_test_model::Options options;
    // Every byte but the letter q and one continuation byte, so that unknown bytes occur.
    for (int byte = 1; byte < 256; ++byte) {
      if (byte != 'q' && byte != 0xA9) options.extraWords.emplace_back(1, char(byte));
    }
    std::stringstream pieces(kPieces);
    for (std::string piece; std::getline(pieces, piece, '|');) options.extraWords.push_back(piece);
    // The library has read the whole file when it returns; the folder goes with this function.
    const test_support::TempDir dir;
    const std::string path = (dir.path() / "model.bin").string();
    std::string error;
    ASSERT_TRUE(whisper_test_model::write(path, options, error)) << error;
    auto params = whisper_context_default_params();
    params.use_gpu = false;
    ctx_ = whisper_init_from_file_with_params_no_state(path.c_str(), params);
    ASSERT_NE(ctx_, nullptr);
    // The library's map from text to token: a later id with the same text replaces an earlier one.
    for (whisper_token id = 0; id < whisper_n_vocab(ctx_); ++id) vocab_[whisper_token_to_str(ctx_, id)] = id;
  }
  static void TearDownTestSuite() {
    whisper_free(ctx_);
    ctx_ = nullptr;
  }

  static inline whisper_context* ctx_ = nullptr;
  static inline std::map<std::string, whisper_token> vocab_;
};

TEST_F(PromptTokens, AreTheOnesTheRegexSplittingGave) {
  const std::string japanese = "日本語の会議、";
  const std::string prompts[] = {
      "",
      "Hello world",
      " Hello world, the meeting's agenda: item 1 and 2.",
      "I'm sure they'll say we'd've done it; don't, won't, it's, you're, we've",
      "'s'S 'T 'Re ''s ' 's 'x 'll'd",
      "Numbers 12 123 1234567 3.14 -7 +1e10 1,000,000 ½ ²",
      "Punctuation!!! ?! ... (parenthesis) [brackets] {braces} \"quotes\" -- --- ___ @#$%^&*",
      "  two spaces,   three,    four at the start and end    ",
      "tabs\tand\t\ttwo\t \tmixed \t\n new\nlines\n\n\nand\r\nreturns\x0b\x0c"
      "feeds",
      " ",
      "   ",
      "\t",
      " a",
      "a ",
      japanese,
      japanese + japanese + " " + japanese,
      "日本 Hello 日本語、world",
      "emoji 😀😀 😀! 👍🏽",
      "café été naïve Über",
      "quick quiet qq Q",
      "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa aaaaaaaaa",
      "x\x01y\x7f z\xFF\xFE",
      "The_quick-brown.fox's\tjumps123over4 5lazy dogs!",
  };
  for (const std::string& prompt : prompts) {
    SCOPED_TRACE("prompt \"" + prompt + "\"");
    EXPECT_EQ(libraryTokens(ctx_, prompt), referenceTokens(vocab_, prompt));
  }
}

TEST_F(PromptTokens, LongPromptsTokenizeWhole) {
  // One word of 200000 letters: the regex recursed once per letter and ended the process long before.
  const std::vector<whisper_token> letters = libraryTokens(ctx_, std::string(200000, 'a'));
  EXPECT_EQ(letters, std::vector<whisper_token>(25000, vocab_.at("aaaaaaaa")));

  // Japanese text is one word of 105000 bytes (no byte of it is a letter, digit or space to the
  // splitting). No token spans two repetitions, so the tokens of a few repetitions repeat.
  const std::string sentence = "日本語の会議、";
  const std::vector<whisper_token> once = referenceTokens(vocab_, sentence);
  ASSERT_EQ(referenceTokens(vocab_, repeat(sentence, 3)), [&] {
    std::vector<whisper_token> thrice;
    for (int i = 0; i < 3; ++i) thrice.insert(thrice.end(), once.begin(), once.end());
    return thrice;
  }());
  const std::vector<whisper_token> japanese = libraryTokens(ctx_, repeat(sentence, 5000));
  ASSERT_EQ(japanese.size(), once.size() * 5000);
  for (size_t i = 0; i < japanese.size(); ++i) {
    ASSERT_EQ(japanese[i], once[i % once.size()]) << "token " << i;
  }

  // Many short words, 300000 bytes in all: "the", then " the" for each later one, then the last space.
  const std::vector<whisper_token> words = libraryTokens(ctx_, repeat("the ", 75000));
  std::vector<whisper_token> expected(75001, vocab_.at(" the"));
  expected.front() = vocab_.at("the");
  expected.back() = vocab_.at(" ");
  EXPECT_EQ(words, expected);
}

}  // namespace
