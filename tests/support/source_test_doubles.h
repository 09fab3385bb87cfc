// What the live-source tests put behind a source: a sink that keeps a copy of every packet (and can
// hold pushes or throw from them), and a recorder of the finish statuses the source reports.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "media_pipeline/media_filter.h"

namespace test_support {

struct ReceivedPacket {
  int64_t timestamp;
  std::vector<uint8_t> bytes;
  std::chrono::system_clock::time_point arrival;
};

class HoldingSink : public norva_meetings::IMediaSink {
 public:
  void start() override {}
  void stop() override {}
  void push(int, const std::shared_ptr<norva_meetings::MediaPacketSample>& packet) override {
    std::function<void()> thrower;
    {
      std::unique_lock lock(mutex_);
      if (holding_) {
        ++waiting_;
        changed_.notify_all();
        changed_.wait(lock, [&] { return !holding_; });
        --waiting_;
      }
      thrower = thrower_;
    }
    if (thrower) thrower();
    ReceivedPacket copy{packet->timestamp, std::vector<uint8_t>(packet->data, packet->data + packet->size),
                        std::chrono::system_clock::now()};
    std::lock_guard lock(mutex_);
    packets_.push_back(std::move(copy));
  }

  std::vector<ReceivedPacket> packets() const {
    std::lock_guard lock(mutex_);
    return packets_;
  }
  size_t packetCount() const {
    std::lock_guard lock(mutex_);
    return packets_.size();
  }
  // Runs before every push is kept; a throw from it fails the push.
  void throwOnPush(std::function<void()> thrower) {
    std::lock_guard lock(mutex_);
    thrower_ = std::move(thrower);
  }
  // Every push from now on waits inside the sink until release().
  void hold() {
    std::lock_guard lock(mutex_);
    holding_ = true;
  }
  void release() {
    std::lock_guard lock(mutex_);
    holding_ = false;
    changed_.notify_all();
  }
  // Waits (real time) until a push is waiting inside the sink.
  bool waitUntilHeld(std::chrono::milliseconds limit = std::chrono::seconds(10)) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return waiting_ > 0; });
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<ReceivedPacket> packets_;
  std::function<void()> thrower_;
  bool holding_ = false;
  int waiting_ = 0;
};

// Collects finish statuses and waits for them with a time limit. A hook runs inside the callback.
class FinishRecorder {
 public:
  norva_meetings::FilterFinishStatusCallback callback() {
    return [this](norva_meetings::IMediaFilter*, const norva_meetings::MediaFilterError& status) {
      std::function<void(int)> hook;
      {
        std::lock_guard lock(mutex_);
        hook = hook_;
      }
      if (hook) hook(static_cast<int>(status));
      std::lock_guard lock(mutex_);
      statuses_.push_back(static_cast<int>(status));
      cv_.notify_all();
    };
  }
  // True when at least n statuses arrived within the limit.
  bool waitFor(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, limit, [&] { return statuses_.size() >= n; });
  }
  std::vector<int> statuses() const {
    std::lock_guard lock(mutex_);
    return statuses_;
  }
  void onStatus(std::function<void(int)> hook) {
    std::lock_guard lock(mutex_);
    hook_ = std::move(hook);
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<int> statuses_;
  std::function<void(int)> hook_;
};

}  // namespace test_support
