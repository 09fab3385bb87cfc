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
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

struct opaqueCMFormatDescription {
  AudioStreamBasicDescription audio{};
};

struct opaqueCMSampleBuffer {
  bool valid = true;
  CVPixelBufferRef image = nullptr;  // owned: one reference
  CMTime presentationTime{};
  CMTime duration = kCMTimeInvalid;
  CMItemCount numSamples = 0;
  std::shared_ptr<const opaqueCMFormatDescription> format;
  bool hasData = false;
  std::vector<uint8_t> data;  // audio: channel after channel (non-interleaved), numSamples frames each
  std::shared_ptr<CMAttachmentArray> attachments;
  ~opaqueCMSampleBuffer();
};

struct OpaqueCMClock {
  int64_t originNs = 0;  // host time (ns) at which the clock reads 0
};

namespace screencapture_sim::detail {

struct OutputEntry {
  SCStreamOutputPtr output;
  SCStreamOutputType type;
  dispatch_queue_t queue;
};

struct StreamState {
  std::weak_ptr<SCStream> self;
  std::weak_ptr<SCStreamDelegate> delegate;
  CMClockRef clock;  // set once, before the stream is shared

  std::mutex mu;
  std::condition_variable cv;
  SCContentFilterPtr filter;
  SCStreamConfiguration configuration;
  std::vector<OutputEntry> outputs;
  bool running = false;
  bool gone = false;
  uint64_t run = 0;     // each start gets its own number, so a producer of an earlier run stops
  int64_t pending = 0;  // audio deliveries not yet taken by the outputs

  bool stopped(uint64_t ofRun) const { return !running || run != ofRun; }
  // The outputs of one type (under mu).
  std::vector<OutputEntry> outputsOf(SCStreamOutputType type) const;
};

// Nanoseconds of the monotonic clock, the host time clock's time.
int64_t hostNowNs();
// A clock that starts at 0 now.
CMClockRef makeStreamClock();

// What a stream plays, with the files read once, when the audio was set.
struct AudioSource {
  AudioSpec spec;
  std::shared_ptr<const std::vector<float>> signalFile;
  std::shared_ptr<const std::vector<float>> ownFile;
};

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
  AudioSource audio;
  std::vector<std::weak_ptr<StreamState>> liveStreams;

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
// Draws the described frame into `bytes` (BGRA, `bytesPerRow` apart); throws std::invalid_argument for a
// file that cannot be read.
void renderInto(const FrameSpec& spec, uint8_t* bytes, size_t width, size_t height, size_t bytesPerRow);
void validateFrameSpec(const FrameSpec& spec);

void initializeFromEnvironment();

// Audio: the sources' files, and the producer that a running stream that captures audio runs.
AudioSource loadAudio(const AudioSpec& spec);
struct AudioJob {
  AudioSource source;
  double sampleRate = 48000;
  int channels = 2;
  bool excludeOwnAudio = false;
  CMClockRef clock;  // may be null: the samples are then timed on a clock of their own
};
void produceAudio(std::shared_ptr<StreamState> state, uint64_t run, AudioJob job);

}  // namespace screencapture_sim::detail
