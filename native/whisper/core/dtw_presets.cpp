/*
 * Looks up the speech library's alignment-heads preset for a model name given to loadModel's "dtw"
 * option; the name must match exactly, so "Tiny" or "large-v3-turbo" yields nullopt.
 */
#include "dtw_presets.h"

#include <map>

namespace norva_whisper {

std::optional<whisper_alignment_heads_preset> dtwPresetFor(const std::string& name) {
  // A function-local static, built once on first call (C++ makes that initialization thread-safe)
  // and only read afterwards.
  static const std::map<std::string, whisper_alignment_heads_preset> presets = {
      {"tiny.en", WHISPER_AHEADS_TINY_EN},     {"tiny", WHISPER_AHEADS_TINY},
      {"base.en", WHISPER_AHEADS_BASE_EN},     {"base", WHISPER_AHEADS_BASE},
      {"small.en", WHISPER_AHEADS_SMALL_EN},   {"small", WHISPER_AHEADS_SMALL},
      {"medium.en", WHISPER_AHEADS_MEDIUM_EN}, {"medium", WHISPER_AHEADS_MEDIUM},
      {"large", WHISPER_AHEADS_LARGE_V1},      {"large-v2", WHISPER_AHEADS_LARGE_V2},
      {"large-v3", WHISPER_AHEADS_LARGE_V3},   {"large-turbo", WHISPER_AHEADS_LARGE_V3_TURBO},
  };
  const auto it = presets.find(name);
  if (it == presets.end()) {
    return std::nullopt;
  }
  return it->second;
}

}  // namespace norva_whisper
