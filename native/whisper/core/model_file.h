#pragma once
// Model files are checked before the speech library reads them. The library sizes its buffers from
// the numbers a model file declares and trusts the rest, so a truncated or corrupted file makes it
// allocate without end, fail an assertion or crash later, in the first transcription. The check reads
// the file's layout (header, mel filter bank, vocabulary, tensor records) and accepts it only when
// every count and size fits the bytes that follow and every tensor has the name, type and shape the
// library derives from the header. Values that are not finite (NaN, infinities) in the mel filter bank
// or in the weights are refused too: the library would load them and transcribe nonsense, slowly.

#include <cstdint>
#include <cstdio>
#include <string>

#include "whisper.h"

namespace norva_whisper {

// Checks the model file read from `file` (positioned at its start) of `size` bytes: its layout and its
// mel filter bank (the weights are checked as they load). Returns why the library cannot load it, or an
// empty string for a file it can.
std::string checkModelFile(std::FILE* file, uint64_t size);

// Opens `path` (refusing anything but a regular file, without blocking on one), checks it and loads it
// through the same descriptor, so what the library reads is what was checked; a weight that is not
// finite fails the load. Returns null on failure;
// `problem` then says why, unless the library itself refused the file (its own log lines say why).
whisper_context* loadCheckedModel(const std::string& path, const whisper_context_params& params, std::string& problem);

}  // namespace norva_whisper
