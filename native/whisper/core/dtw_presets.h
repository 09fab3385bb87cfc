#pragma once
// Names accepted by loadModel's "dtw" option and the alignment-heads presets they select.

#include <optional>
#include <string>

#include "whisper.h"

namespace norva_whisper {

// Exact, case-sensitive match; nullopt for an unknown name.
std::optional<whisper_alignment_heads_preset> dtwPresetFor(const std::string& name);

}  // namespace norva_whisper
