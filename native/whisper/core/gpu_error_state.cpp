/*
 * Holds one process-wide GPU error code and message behind a mutex: back ends call set from any
 * thread, and readers use code and message, or take to read and clear together.
 */
#include "gpu_error_state.h"

#include <cstring>

namespace norva_whisper {

GpuErrorState& GpuErrorState::instance() {
  static GpuErrorState state;
  return state;
}

void GpuErrorState::set(int code, const char* message) noexcept {
  try {
    std::lock_guard<std::mutex> lk(lock_);
    // A nonzero code means an error is already held, so later errors are dropped and the first
    // cause survives until clear or take.
    if (code_ != 0) {
      return;
    }
    code_ = code;
    const char* text = message != nullptr ? message : "";
    // At most 255 bytes are copied so the terminator always fits; a null message is stored as
    // empty.
    const std::size_t n = strnlen(text, kMessageCapacity - 1);
    std::memcpy(message_, text, n);
    message_[n] = '\0';
  } catch (...) {
    // Called from deep inside a back end: a failed lock loses this error rather than throwing there.
  }
}

void GpuErrorState::clear() {
  std::lock_guard<std::mutex> lk(lock_);
  code_ = 0;
  message_[0] = '\0';
}

int GpuErrorState::code() const {
  std::lock_guard<std::mutex> lk(lock_);
  return code_;
}

std::string GpuErrorState::message() const {
  std::lock_guard<std::mutex> lk(lock_);
  return message_;
}

std::pair<int, std::string> GpuErrorState::take() {
  std::lock_guard<std::mutex> lk(lock_);
  std::pair<int, std::string> recorded{code_, message_};
  code_ = 0;
  message_[0] = '\0';
  return recorded;
}

}  // namespace norva_whisper
