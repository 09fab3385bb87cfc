#pragma once
// The process-wide record of a GPU failure. A GPU back end records its failure here from any thread;
// the exports check it on the JavaScript thread after a failed library call. The Linux build has only
// the CPU back end, so nothing records a GPU error there outside the test build.

#include <cstddef>
#include <mutex>
#include <string>
#include <utility>

namespace norva_whisper {

constexpr int kGpuAllocationError = -101;
constexpr int kGpuDeviceLostError = -102;
constexpr int kAllocationError = -200;

class GpuErrorState {
 public:
  static GpuErrorState& instance();

  // Records the first error until clear(); keeps at most 255 characters of the message.
  void set(int code, const char* message) noexcept;
  void clear();
  int code() const;
  std::string message() const;
  // Reads and clears in one step, so that each recorded error surfaces once.
  std::pair<int, std::string> take();

 private:
  static constexpr std::size_t kMessageCapacity = 256;
  int code_ = 0;
  char message_[kMessageCapacity] = {};
  mutable std::mutex lock_;
};

}  // namespace norva_whisper
