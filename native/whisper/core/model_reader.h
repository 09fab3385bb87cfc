#pragma once
// Reads a model file front to back within its known size, for the model check and for the speech
// library's loader. Short reads (the header, some fifty thousand vocabulary words) come from a buffer of
// its own: a system call for each costs more than the words. A long read (a tensor's weights, which the
// library reads straight into its weight buffer) goes to the file directly and, with more than one
// thread, in parts at once: most of a model load is the first touch of that freshly allocated buffer,
// page by page, and that work spreads over CPUs.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <type_traits>

namespace norva_whisper {

class ModelReader {
 public:
  // The name of the threads that help with long reads.
  static constexpr const char* kThreadName = "model-read";

  // Reads `size` bytes of the open file `fd` (not owned), from its start. `threads` is how many threads
  // may read one long piece at once; helpers are started at the first such piece.
  ModelReader(int fd, uint64_t size, unsigned threads = 1);
  ~ModelReader();
  ModelReader(const ModelReader&) = delete;
  ModelReader& operator=(const ModelReader&) = delete;

  // Bytes between the reading position and the end of the known size.
  uint64_t left() const { return size_ - position(); }

  // Reads all `n` bytes, or returns false (fewer are left, or the file gave fewer).
  bool bytes(void* out, uint64_t n) { return n <= left() && read(out, static_cast<size_t>(n)) == n; }
  template <typename T>
  bool value(T& out) {
    static_assert(std::is_trivially_copyable_v<T>);
    return bytes(&out, sizeof out);
  }
  // Moves past `n` bytes without reading them; false when fewer are left.
  bool skip(uint64_t n);

  // Reads up to `n` bytes, as a stream read does: returns how many it read; fewer than asked means
  // the end of the known size or of the file (or a read error), and `ended` holds from then on.
  size_t read(void* out, size_t n);
  bool ended() const { return ended_; }

 private:
  class Helpers;

  uint64_t position() const { return fetched_ - (end_ - at_); }
  bool fill();
  size_t readDirect(char* out, size_t n);

  int fd_;
  uint64_t size_;
  unsigned threads_;
  uint64_t fetched_ = 0;  // file offset of the first byte not yet fetched
  std::array<char, 65536> buffer_;
  size_t at_ = 0, end_ = 0;
  bool ended_ = false;
  std::unique_ptr<Helpers> helpers_;
};

}  // namespace norva_whisper
