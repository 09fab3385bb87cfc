/*
 * Tests two transcript helpers on raw byte strings: has_incomplete_utf8_at_end, which tells
 * whether text stops partway through a multibyte character, and merge_multibyte_tokens, which
 * joins consecutive tokens whose bytes together form a character.
 */
#include <gtest/gtest.h>

#include <map>

#include "transcript.h"

using namespace norva_whisper;

namespace {

// Builds a string from byte values, so tests can hold partial or invalid UTF-8.
std::string bytes(std::initializer_list<int> values) {
  std::string s;
  for (int v : values) s.push_back(static_cast<char>(v));
  return s;
}

TEST(Utf8, DetectsTextEndingInsideACharacter) {
  struct Case {
    std::string text;
    bool incomplete;
  };
  // Lead bytes without all their continuation bytes are incomplete; lone continuation bytes count
  // as incomplete, but not after an ASCII byte; 0xFF and 0xF8 start no character and are not
  // incomplete.
  const Case cases[] = {
      {"", false},
      {bytes({0x61}), false},
      {bytes({0xC3, 0xA9}), false},
      {bytes({0xC3}), true},
      {bytes({0xE2, 0x82}), true},
      {bytes({0xE2, 0x82, 0xAC}), false},
      {bytes({0xF0, 0x9F, 0x98}), true},
      {bytes({0xF0, 0x9F, 0x98, 0x80}), false},
      {bytes({0x80, 0x80, 0x80, 0x80}), true},
      {bytes({0x80}), true},
      {bytes({0x61, 0x80}), false},
      {bytes({0xFF}), false},
      {bytes({0xF8}), false},
      {bytes({0x68, 0xC3, 0xA9, 0xE2, 0x82}), true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(has_incomplete_utf8_at_end(c.text), c.incomplete) << ::testing::PrintToString(c.text);
  }
}

class Merge : public ::testing::Test {
 protected:
  // The lambda only reads vocab when called, so it may be declared before the map it uses.
  TokenTextLookup lookup = [this](int32_t id) { return vocab.at(id); };
  std::map<int32_t, std::string> vocab;

  Token token(int32_t id, int64_t t0, int64_t t1, float p) {
    // t_dtw is t1 + 5 and plog is p - 1, so each merged field can be traced back to the token it
    // came from.
    return Token{id, vocab.at(id), t0, t1, t1 + 5, p, p - 1.0f};
  }
};

TEST_F(Merge, JoinsTheBytesOfOneCharacter) {
  vocab = {{10, bytes({0xF0, 0x9F})}, {11, bytes({0x98})}, {12, bytes({0x80})}, {13, "!"}};
  const std::vector<Token> tokens = {token(10, 100, 120, 0.2f), token(11, 120, 140, 0.4f), token(12, 140, 160, 0.8f),
                                     token(13, 160, 180, 0.9f)};
  const auto merged = merge_multibyte_tokens(lookup, tokens);

  ASSERT_EQ(merged.size(), 2u);
  EXPECT_EQ(merged[0].text, bytes({0xF0, 0x9F, 0x98, 0x80}));
  EXPECT_EQ(merged[0].id, 10);
  EXPECT_EQ(merged[0].t0, 100);
  EXPECT_EQ(merged[0].t1, 160);
  EXPECT_EQ(merged[0].t_dtw, 165);
  // Running pairwise mean: ((0.2 + 0.4) / 2 + 0.8) / 2.
  EXPECT_FLOAT_EQ(merged[0].p, 0.55f);
  // plog takes the same pairwise mean: ((-0.8 + -0.6) / 2 + -0.2) / 2 = -0.45.
  EXPECT_FLOAT_EQ(merged[0].plog, -0.45f);
  EXPECT_EQ(merged[1].text, "!");
  EXPECT_EQ(merged[1].id, 13);
  EXPECT_EQ(merged[1].t0, 160);
  EXPECT_FLOAT_EQ(merged[1].p, 0.9f);
}

// " caf" and "é" are each complete and stay apart; the two bytes 0xE2 0x82 are never completed and
// are kept as a token with their own times; no tokens give no tokens.
TEST_F(Merge, KeepsAnUnfinishedTailAndWholeTokens) {
  vocab = {{1, " caf"}, {2, bytes({0xC3, 0xA9})}, {3, bytes({0xE2, 0x82})}};
  const auto merged =
      merge_multibyte_tokens(lookup, {token(1, 0, 10, 0.5f), token(2, 10, 20, 0.5f), token(3, 20, 30, 0.5f)});
  ASSERT_EQ(merged.size(), 3u);
  EXPECT_EQ(merged[2].text, bytes({0xE2, 0x82}));
  EXPECT_EQ(merged[2].t1, 30);
  EXPECT_TRUE(merge_multibyte_tokens(lookup, {}).empty());
}

}  // namespace
