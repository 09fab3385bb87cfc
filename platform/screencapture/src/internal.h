// The simulated screen's shared state: sources, permission, time scale, fault rules, held answers
// and the live-object counters, behind one process-wide object that is never destroyed (queue and
// stream threads may outlive static destructors).
#pragma once

#include <CoreMedia/CoreMedia.h>
#include <ScreenCaptureKit/ScreenCaptureKit.h>
#include <ScreenCaptureSim/Control.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

struct opaqueCMSampleBuffer {
  CVPixelBufferRef image = nullptr;  // owned: one reference
  CMTime presentationTime{};
  ~opaqueCMSampleBuffer();
};

namespace screencapture_sim::detail {

class Sim {
 public:
  // Builds the default screen, then applies NORVA_SCREENCAPTURE_SCENARIO once per process.
  static Sim& get();

  std::mutex mu;  // guards everything below that is not atomic
  std::vector<DisplaySpec> displays;
  std::vector<WindowSpec> windows;
  bool permission = true;
  std::vector<FaultRule> faults;
  std::deque<std::function<void()>> held;
  uint64_t generation = 0;  // bumped by reset; stops scenario events of an earlier screen

  std::atomic<double> timeScale{1.0};
  std::atomic<int64_t> streams{0};
  std::atomic<int64_t> runningStreams{0};
  std::atomic<int64_t> pixelBuffers{0};
  std::atomic<int64_t> queues{0};
  std::atomic<int64_t> deliveries{0};  // completion handlers and frames queued or under way
  std::atomic<int64_t> permissionPrompts{0};

  // The rule that applies to this call, if any; one use of its count is taken.
  std::optional<FaultRule> takeFault(const std::string& call);
  // Runs `block` on the screen's own queue (where completion handlers run), counted as a delivery.
  void deliver(std::function<void()> block);
  // Runs `block` on `queue`, counted as a delivery.
  void deliverOn(const dispatch_queue_t& queue, std::function<void()> block);
  // Keeps `release` until releaseHeld(); it then runs on the thread that releases.
  void hold(std::function<void()> release);
  // Wakes waitUntilIdle after a counter went down.
  void changed();
  bool idle() const;

  std::mutex idleMu;
  std::condition_variable idleCv;

 private:
  Sim();
  dispatch_queue_t callbackQueue_;
};

// Sources as the screen currently shows them (under Sim::mu).
const DisplaySpec* findDisplay(const Sim& sim, CGDirectDisplayID id);
const WindowSpec* findWindow(const Sim& sim, CGWindowID id);
CGDirectDisplayID mainDisplayLocked(const Sim& sim);

void resetLocked(Sim& sim, Screen screen);
NSErrorPtr makeError(long code, const std::string& message);
NSErrorPtr declinedError();

// A queue that is not counted among the callers' queues.
dispatch_queue_t makeInternalQueue(const char* label);

// What lies past each row's pixels, so that code reading it shows.
inline constexpr uint8_t kPaddingByte = 0xA5;

// Pixel buffers: one reference for the caller, counted while alive.
CVPixelBufferRef createPixelBuffer(size_t width, size_t height);
size_t paddedBytesPerRow(size_t width);
// Draws the spec into `bytes` (BGRA, `bytesPerRow` apart); throws std::invalid_argument for a
// file that cannot be read.
void renderInto(const FrameSpec& spec, uint8_t* bytes, size_t width, size_t height, size_t bytesPerRow);
void validateFrameSpec(const FrameSpec& spec);

void initializeFromEnvironment();

}  // namespace screencapture_sim::detail
