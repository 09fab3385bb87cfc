#pragma once
// The option keys that loadModel and the transcription entry points read, each with the record field
// it fills, in the order the entry point reads them. Reading the values is the binding's job.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "whisper.h"
#include "whisper_params.h"

namespace norva_whisper {

// The field a key fills. Lists read null and undefined as absent; std::monostate marks the place of
// the "auto" language check in a reading order.
template <typename Record>
using OptionField =
    std::variant<std::monostate, bool Record::*, int32_t Record::*, float Record::*, std::string Record::*,
                 std::vector<std::string> Record::*, std::vector<int32_t> Record::*>;

template <typename Record>
struct OptionKey {
  std::string_view key;
  OptionField<Record> field;
};

enum class TranscribeEntry { Async, Sync };

// transcribe reads "prompt" ... "prompt_tokens" (with "use_dtw"); transcribeSync its own order without it.
std::span<const OptionKey<whisper_params>> transcribeOptionKeys(TranscribeEntry entry);

// loadModel's "use_gpu", "flash_attn" and "gpu_device" ("dtw" names a preset and is read on its own).
std::span<const OptionKey<whisper_context_params>> loadOptionKeys();

}  // namespace norva_whisper
