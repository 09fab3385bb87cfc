// Reads a transcription's options object into the record, in the order each entry point uses.
#pragma once

#include <string>

#include <napi.h>

#include "whisper_params.h"

enum class TranscribeEntry { Async, Sync };

// Reads every known key that `options` has (own or inherited). A value of the wrong type throws the
// host's conversion error as a Napi::Error. Returns false, with a TypeError pending, when the language
// is "auto" and no allowed languages were given; `context` names the entry point in that report.
bool ReadTranscribeOptions(const Napi::Object& options, TranscribeEntry entry, const std::string& context,
                           whisper_params& params);
