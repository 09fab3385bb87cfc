#pragma once
// Model files are checked before the speech library reads them. The library sizes its buffers from
// the numbers a model file declares and trusts the rest, so a truncated or corrupted file makes it
// allocate without end, fail an assertion or crash later, in the first transcription. The check reads
// the file's layout (header, mel filter bank, vocabulary, tensor records) and accepts it only when
// every count and size fits the bytes that follow and every tensor has the name, type and shape the
// library derives from the header. A mel filter bank holding a value that is not finite (NaN, an
// infinity) is refused too: the library would load it and transcribe nonsense, slowly. The weights are
// not checked: reading tens of megabytes back after the library has read them costs a large part of
// the load.

#include <cstdint>
#include <string>

#include "whisper.h"

namespace norva_whisper {

// Checks the model file open as `fd`, of `size` bytes, from its start: its layout and its mel filter
// bank. Returns why the library cannot load it, or an empty string for a file it can.
std::string checkModelFile(int fd, uint64_t size);

// Opens `path` (refusing anything but a regular file, without blocking on one), checks it and loads it
// through the same descriptor, so what the library reads is what was checked. Returns null on failure;
// `problem` then says why, unless the library itself refused the file (its own log lines say why).
whisper_context* loadCheckedModel(const std::string& path, const whisper_context_params& params, std::string& problem);

}  // namespace norva_whisper
