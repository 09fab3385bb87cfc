/*
 * Recycles one frame block per storage. Take hands out the kept block when its size matches, else
 * allocates a new aligned one, and each block's GiveBack deleter makes it the kept block, freeing
 * the one it replaces. The Spare is shared, so a block that outlives its storage reaches it
 * through a weak pointer and is simply freed.
 */
#include "FrameStorage.h"

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <utility>

namespace norva_screenshot {

namespace {

std::atomic<size_t> g_bytesKept{0};

}  // namespace

struct FrameStorage::Spare {
  std::mutex mu;
  uint8_t* block = nullptr;
  size_t bytes = 0;

  // The kept block, which is no longer kept.
  uint8_t* Release() {
    g_bytesKept -= bytes;
    bytes = 0;
    return std::exchange(block, nullptr);
  }

  ~Spare() { std::free(Release()); }
};

void FrameStorage::GiveBack::operator()(uint8_t* block) const {
  if (!block) return;
  const std::shared_ptr<Spare> spare = spare_.lock();
  if (!spare) {
    std::free(block);
    return;
  }
  uint8_t* replaced = nullptr;
  {
    std::lock_guard lock(spare->mu);
    replaced = spare->Release();
    spare->block = block;
    spare->bytes = bytes_;
    g_bytesKept += bytes_;
  }
  // Freed outside the lock, so a concurrent Take is not held up by free.
  std::free(replaced);
}

FrameStorage::FrameStorage() : spare_(std::make_shared<Spare>()) {}

FrameStorage::~FrameStorage() = default;

FrameStorage::Block FrameStorage::Take(size_t bytes) {
  if (bytes == 0) return nullptr;
  uint8_t* block = nullptr;
  uint8_t* other = nullptr;
  {
    std::lock_guard lock(spare_->mu);
    if (spare_->block && spare_->bytes == bytes)
      block = spare_->Release();
    else
      other = spare_->Release();
  }
  std::free(other);
  // The size is rounded up to a multiple of 64, since aligned_alloc wants a size that is a
  // multiple of the alignment: 100 bytes become 128.
  if (!block) block = static_cast<uint8_t*>(std::aligned_alloc(64, (bytes + 63) / 64 * 64));
  if (!block) return nullptr;
  return Block(block, GiveBack(spare_, bytes));
}

size_t FrameStorage::BytesKept() { return g_bytesKept; }

}  // namespace norva_screenshot
