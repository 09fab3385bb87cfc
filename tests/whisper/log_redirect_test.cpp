// The library's messages reach the log as "[whisper] " lines at the matching level.
#include <gtest/gtest.h>

#include <optional>

#include "../support/log_capture.h"
#include "log_redirect.h"

using norva_whisper::cb_log_disable;
using norva_whisper::cb_log_redirect;

// Each case sends one message through cb_log_redirect and expects either no captured line or
// exactly one, at the mapped level and with the prefixed, trimmed text.
TEST(LogRedirect, PrefixesTrimsAndMapsLevels) {
  struct Case {
    ggml_log_level level;
    const char* text;
    std::optional<el::Level> expectedLevel;  // nullopt: nothing is logged
    const char* expectedText;
  };
  // Trailing carriage returns and newlines are trimmed while inner newlines and leading spaces
  // stay. Debug, continuation and none levels all map to Info. An empty, break-only or null
  // message logs nothing.
  const Case cases[] = {
      {GGML_LOG_LEVEL_INFO, "loading model\n", el::Level::Info, "[whisper] loading model"},
      {GGML_LOG_LEVEL_WARN, "careful\r\n\n", el::Level::Warning, "[whisper] careful"},
      {GGML_LOG_LEVEL_ERROR, "failed", el::Level::Error, "[whisper] failed"},
      {GGML_LOG_LEVEL_DEBUG, "detail\n", el::Level::Info, "[whisper] detail"},
      {GGML_LOG_LEVEL_CONT, ".", el::Level::Info, "[whisper] ."},
      {GGML_LOG_LEVEL_NONE, "  inner\nline\n", el::Level::Info, "[whisper]   inner\nline"},
      {GGML_LOG_LEVEL_ERROR, "\r\n", std::nullopt, ""},
      {GGML_LOG_LEVEL_ERROR, "", std::nullopt, ""},
      {GGML_LOG_LEVEL_ERROR, nullptr, std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text ? c.text : "(null)");
    // A fresh capture per case, so each case sees only its own lines.
    test_support::LogCapture capture;
    cb_log_redirect(c.level, c.text, nullptr);
    const auto lines = capture.lines();
    if (!c.expectedLevel) {
      EXPECT_TRUE(lines.empty());
      continue;
    }
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, *c.expectedLevel);
    EXPECT_EQ(lines[0].message, c.expectedText);
  }
}

// cb_log_disable must log nothing, even at error level.
TEST(LogRedirect, DisableDropsEverything) {
  test_support::LogCapture capture;
  cb_log_disable(GGML_LOG_LEVEL_ERROR, "failed\n", nullptr);
  EXPECT_TRUE(capture.lines().empty());
}
