// A per-call state that cannot be created comes back as null instead of crashing the process: here
// a DTW alignment-heads preset made for a larger model than the one loaded.
#include <gtest/gtest.h>

#include <unistd.h>
#include <filesystem>

#include "test_model.h"
#include "whisper.h"

TEST(StateInit, APresetThatDoesNotFitTheModelGivesNoState) {
  const auto dir = std::filesystem::temp_directory_path() / ("whisper_state_init_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto path = (dir / "model.bin").string();
  std::string error;
  ASSERT_TRUE(whisper_test_model::write(path, {}, error)) << error;

  struct Case {
    whisper_alignment_heads_preset preset;
    bool fits;
  };
  // The test model has 4 text layers of 6 heads, like the tiny models.
  for (const Case c :
       {Case{WHISPER_AHEADS_TINY, true}, Case{WHISPER_AHEADS_LARGE_V3, false}, Case{WHISPER_AHEADS_MEDIUM, false}}) {
    SCOPED_TRACE(static_cast<int>(c.preset));
    auto params = whisper_context_default_params();
    params.use_gpu = false;
    params.flash_attn = false;
    params.dtw_token_timestamps = true;
    params.dtw_aheads_preset = c.preset;
    whisper_context* ctx = whisper_init_from_file_with_params_no_state(path.c_str(), params);
    ASSERT_NE(ctx, nullptr);
    whisper_state* state = whisper_init_state(ctx);
    EXPECT_EQ(state != nullptr, c.fits);
    whisper_free_state(state);
    whisper_free(ctx);
  }
  std::filesystem::remove_all(dir);
}
