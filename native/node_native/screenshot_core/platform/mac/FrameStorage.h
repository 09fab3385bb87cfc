// Memory for the copies of captured frames. The block of the last copy to go is kept and handed to
// the next copy of the same size, whose writes then land on pages the process has touched already:
// a fresh block for a 5K frame would fault in some 14,000 pages at every capture, which on a virtual
// machine costs more than the rest of the capture's work. At most one block is kept, and it goes
// with the storage.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace norva_screenshot {

class FrameStorage {
  struct Spare;

 public:
  // Gives a block back to the storage it came from, or frees it once that storage has gone.
  class GiveBack {
   public:
    GiveBack() = default;
    GiveBack(std::weak_ptr<Spare> spare, size_t bytes) : spare_(std::move(spare)), bytes_(bytes) {}
    void operator()(uint8_t* block) const;

   private:
    std::weak_ptr<Spare> spare_;
    size_t bytes_ = 0;
  };
  using Block = std::unique_ptr<uint8_t, GiveBack>;

  FrameStorage();
  ~FrameStorage();
  FrameStorage(const FrameStorage&) = delete;
  FrameStorage& operator=(const FrameStorage&) = delete;

  // `bytes` (at least 1), 64-byte aligned: the kept block when it has that size, else a new one
  // (the kept block is freed first, so that two frames are never held). Null when the memory
  // cannot be had. A block given back replaces the one kept.
  Block Take(size_t bytes);

  // The bytes kept for later copies by every storage of the process.
  static size_t BytesKept();

 private:
  std::shared_ptr<Spare> spare_;
};

}  // namespace norva_screenshot
