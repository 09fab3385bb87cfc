// loadModel's "dtw" names and the library's alignment-heads preset numbers they select.
#include <gtest/gtest.h>

#include "dtw_presets.h"

using norva_whisper::dtwPresetFor;

// Each known model name maps to its own preset number, from 3 for tiny.en up to 14 for
// large-turbo.
TEST(DtwPresets, NamesSelectTheirPresetNumbers) {
  const std::pair<const char*, int> known[] = {
      {"tiny.en", 3},   {"tiny", 4},    {"base.en", 5}, {"base", 6},      {"small.en", 7},  {"small", 8},
      {"medium.en", 9}, {"medium", 10}, {"large", 11},  {"large-v2", 12}, {"large-v3", 13}, {"large-turbo", 14},
  };
  for (const auto& [name, number] : known) {
    const auto preset = dtwPresetFor(name);
    ASSERT_TRUE(preset.has_value()) << name;
    EXPECT_EQ(static_cast<int>(*preset), number) << name;
  }
  // Lookup is exact and case-sensitive. Other casing, a trailing blank, the empty name and the
  // longer large-v3-turbo all give no preset.
  for (const char* unknown : {"Base", "TINY", "large-v3-turbo", "", "tiny "}) {
    EXPECT_FALSE(dtwPresetFor(unknown).has_value()) << '"' << unknown << '"';
  }
}
