#pragma once
// Model files are checked before the speech library reads them. The library sizes its buffers from
// the numbers a model file declares and trusts the rest, so a truncated or corrupted file makes it
// allocate without end, fail an assertion or crash later, in the first transcription. The check reads
// the file's layout (header, mel filter bank, vocabulary, tensor records) and accepts it only when
// every count and size fits the bytes that follow and every tensor has the name, type and shape the
// library derives from the header. A mel filter bank holding a value that no real bank holds (NaN,
// an infinity, a weight below 0 or above 1) is refused too: the library would load it and transcribe
// nonsense, slowly. The weights are not checked: reading tens of megabytes back after the library has
// read them costs a large part of the load.

#include <cstdint>
#include <memory>
#include <string>

#include "whisper.h"

namespace norva_whisper {

// Checks the model file open as `fd`, of `size` bytes, from its start: its layout and its mel filter
// bank. Returns why the library cannot load it, or an empty string for a file it can.
std::string checkModelFile(int fd, uint64_t size);

// A model file open for reading, whose layout passed the check; owns its descriptor. Loading through it
// reads the file that was checked (not whatever the path names by then), and fails if it lost bytes.
class CheckedModelFile {
 public:
  CheckedModelFile(int fd, uint64_t size) : fd_(fd), size_(size) {}
  ~CheckedModelFile();
  CheckedModelFile(const CheckedModelFile&) = delete;
  CheckedModelFile& operator=(const CheckedModelFile&) = delete;
  int fd() const { return fd_; }
  uint64_t size() const { return size_; }

 private:
  int fd_;
  uint64_t size_;
};

// Opens `path` (refusing anything but a regular file, without blocking on one) and checks it. Returns
// null, with `problem` saying why, when the library cannot load it.
std::unique_ptr<CheckedModelFile> openCheckedModel(const std::string& path, std::string& problem);

// Loads a checked file through its descriptor. The load succeeds only when the library read every byte
// that the check saw: a file cut while it is read fails. Returns null on failure; `problem` then says
// why, unless the library itself refused the file (its own log lines say why).
whisper_context* loadCheckedModel(const CheckedModelFile& file, const whisper_context_params& params,
                                  std::string& problem);

// Both of the above.
whisper_context* loadCheckedModel(const std::string& path, const whisper_context_params& params, std::string& problem);

}  // namespace norva_whisper
