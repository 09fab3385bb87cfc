#pragma once
// GPU and host-memory failures surfaced as JavaScript errors with a `details` object
// ({code, message, name}) that the application can tell apart from other failures.
//
// A GPU back end records its failure in GpuErrorState from any thread; the exports check it on the
// JavaScript thread after a failed library call. The Linux build has only the CPU back end, so
// nothing records a GPU error there outside the test build.

#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include <napi.h>

#include "whisper.h"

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

// Throws the recorded GPU error (if any) as a pending JavaScript Error with details, after logging
// and reporting "<operation>: GPU Error <code> - <message>". Returns true when it threw.
bool CheckAndThrowGpuError(Napi::Env env, const std::string& operation);

// After std::bad_alloc: frees the per-call state, drops the caller's reference to the model (a
// transcription still running on it keeps its own) and empties the model path, then leaves a pending
// JavaScript Error "<operation>: bad allocation - <details>" with details code -200, name "AllocationError".
void HandleAllocationFailure(Napi::Env env, const std::string& operation, const std::string& details,
                             whisper_state*& state, std::shared_ptr<whisper_context>& context, std::string& modelPath);
