// The simulated screen as screen code sees it: shareable content, streams and their frames,
// dispatch semaphores and queues, and the test controls.
#include <gtest/gtest.h>

#include <ScreenCaptureKit/ScreenCaptureKit.h>
#include <ScreenCaptureSim/Control.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../support/files.h"
#include "stream_calls.h"

namespace sim = screencapture_sim;

namespace {

// 20 seconds in nanoseconds. The time scale set by a test changes how long this takes in real
// time.
constexpr int64_t kGenerous = 20 * NSEC_PER_SEC;  // for answers that do come

// answered tells a handler that ran with neither content nor error apart from a handler that never
// ran before the wait ended.
struct ContentResult {
  SCShareableContentPtr content;
  NSErrorPtr error;
  bool answered = false;
};

// The result lives in a shared_ptr that the handler also holds, so an answer arriving after the
// wait has run out writes to live memory rather than to the copy already returned.
ContentResult FetchContent(bool excludeDesktop = true, bool onScreenOnly = false, int64_t wait = kGenerous) {
  auto result = std::make_shared<ContentResult>();
  auto done = dispatch_semaphore_create(0);
  SCShareableContent::getShareableContentExcludingDesktopWindows(
      excludeDesktop, onScreenOnly, [result, done](SCShareableContentPtr content, NSErrorPtr error) {
        result->content = std::move(content);
        result->error = std::move(error);
        result->answered = true;
        dispatch_semaphore_signal(done);
      });
  // The wait's own result is not checked; answered, set by the handler, tells whether it came.
  dispatch_semaphore_wait(done, dispatch_time(DISPATCH_TIME_NOW, wait));
  return *result;
}

// The message is derived from the call name, e.g. "getShareableContent" gives "getShareableContent
// failed", which the fault tests compare against. A count of 1 spends the rule on one call.
sim::FaultRule Fault(const std::string& call, sim::FaultRule::Mode mode, int count = 1) {
  sim::FaultRule rule;
  rule.call = call;
  rule.mode = mode;
  rule.count = count;
  rule.message = call + " failed";
  return rule;
}

// Keeps what a stream hands its output: the frames' sizes and first pixels, or that a sample came
// without an image.
class Recorder : public SCStreamOutput {
 public:
  struct Frame {
    size_t width = 0;
    size_t height = 0;
    size_t bytesPerRow = 0;
    std::vector<uint8_t> bytes;
    bool hasImage = false;
  };

  // Every sample adds one entry and one signal, even without an image, so WaitForFrame also counts
  // image-less samples; those entries have hasImage false and width 0.
  void didOutputSampleBuffer(SCStream&, CMSampleBufferRef sample, SCStreamOutputType type) override {
    Frame frame;
    if (CVPixelBufferRef image = CMSampleBufferGetImageBuffer(sample)) {
      // The simulated buffer shows no base address until it is locked, so this fails if the bytes
      // can be reached unlocked.
      EXPECT_EQ(CVPixelBufferGetBaseAddress(image), nullptr) << "bytes shown without a lock";
      CVPixelBufferLockBaseAddress(image, kCVPixelBufferLock_ReadOnly);
      frame.hasImage = true;
      frame.width = CVPixelBufferGetWidth(image);
      frame.height = CVPixelBufferGetHeight(image);
      frame.bytesPerRow = CVPixelBufferGetBytesPerRow(image);
      const auto* base = static_cast<const uint8_t*>(CVPixelBufferGetBaseAddress(image));
      // Copies whole rows, padding included (bytesPerRow × height), so tests can check the bytes
      // past each row's pixels.
      frame.bytes.assign(base, base + frame.bytesPerRow * frame.height);
      CVPixelBufferUnlockBaseAddress(image, kCVPixelBufferLock_ReadOnly);
    }
    {
      std::lock_guard lock(mu_);
      frames_.push_back(std::move(frame));
      types_.push_back(type);
    }
    dispatch_semaphore_signal(arrived_);
  }

  // Each successful wait consumes one signal, so the n-th call returns once n samples have
  // arrived.
  bool WaitForFrame(int64_t wait = kGenerous) {
    return dispatch_semaphore_wait(arrived_, dispatch_time(DISPATCH_TIME_NOW, wait)) == 0;
  }
  // Returns a copy under the lock, since samples may still be appended on the stream's queue.
  std::vector<Frame> frames() {
    std::lock_guard lock(mu_);
    return frames_;
  }

 private:
  std::mutex mu_;
  std::vector<Frame> frames_;
  std::vector<SCStreamOutputType> types_;
  dispatch_semaphore_t arrived_ = dispatch_semaphore_create(0);
};

class ScreenTest : public ::testing::Test {
 protected:
  // Each test starts from an empty screen with one display, id 5. Its 33-pixel rows are 132 bytes,
  // not a multiple of 64, so frames carry row padding.
  void SetUp() override {
    sim::reset(sim::Screen::Empty);
    sim::DisplaySpec main;
    main.id = 5;
    main.frame = CGRectMake(0, 0, 33, 20);
    main.frames.kind = sim::FrameSpec::Kind::Solid;
    main.frames.color = {10, 20, 30, 255};
    ASSERT_TRUE(sim::addDisplay(main));
  }
  void TearDown() override {
    // Held answers are released first; otherwise they would keep the simulation busy and the idle
    // wait would fail.
    sim::releaseHeld();
    EXPECT_TRUE(sim::waitUntilIdle(20000));
  }

  // A stream with one frame at each start (the next would come 100 s later).
  SCStreamPtr StreamOn(CGDirectDisplayID display, const std::shared_ptr<Recorder>& recorder) {
    SCStreamConfiguration configuration;
    configuration.minimumFrameInterval = CMTimeMake(100, 1);
    const ContentResult result = FetchContent();
    // The ASSERT macros cannot be used in a function that returns a value, so EXPECT records the
    // failure here.
    EXPECT_TRUE(result.content);
    for (const SCDisplayPtr& d : result.content->displays) {
      if (d->displayID != display) continue;
      SCStreamPtr stream = SCStream::initWithFilter(SCContentFilter::initWithDisplay(d, {}), configuration);
      NSErrorPtr error;
      // A serial queue hands the recorder its samples one at a time, in order.
      EXPECT_TRUE(stream->addStreamOutput(recorder, SCStreamOutputTypeScreen,
                                          dispatch_queue_create("test.frames", DISPATCH_QUEUE_SERIAL), &error));
      return stream;
    }
    // Reached only when no listed display has the requested id.
    ADD_FAILURE() << "no display " << display;
    return nullptr;
  }
};

TEST_F(ScreenTest, ContentListsSourcesAsTheCallerAsks) {
  sim::WindowSpec window;
  window.id = 7;
  window.title = "Notes";
  window.applicationName = "Norva";
  window.bundleIdentifier = "com.norva";
  window.frame = CGRectMake(1.5, 2.5, 300.7, 200.2);
  ASSERT_TRUE(sim::addWindow(window));
  // Adding an id that already exists is refused and leaves the first window in place.
  ASSERT_FALSE(sim::addWindow(window)) << "ids are unique";
  window.id = 8;
  window.onScreen = false;
  sim::addWindow(window);
  window.id = 9;
  window.desktop = true;
  window.hasApplication = false;
  sim::addWindow(window);

  // Window 9 is a desktop window and window 8 is off screen. With neither filter all three are
  // listed; excluding desktop windows leaves 2, and adding on-screen-only leaves 1.
  ContentResult all = FetchContent(false, false);
  ASSERT_TRUE(all.content);
  ASSERT_EQ(all.content->windows.size(), 3u);
  EXPECT_EQ(all.content->windows[0]->frame.size.width, 300.7);
  // Windows 7 and 8 name the same application and share one application object; window 9 has none,
  // so one application is listed in all.
  EXPECT_EQ(all.content->windows[0]->owningApplication, all.content->windows[1]->owningApplication);
  EXPECT_EQ(all.content->windows[0]->owningApplication->applicationName, "Norva");
  EXPECT_EQ(all.content->windows[2]->owningApplication, nullptr);
  EXPECT_EQ(all.content->applications.size(), 1u);
  EXPECT_EQ(FetchContent(true, false).content->windows.size(), 2u);
  EXPECT_EQ(FetchContent(true, true).content->windows.size(), 1u);
  ASSERT_EQ(all.content->displays.size(), 1u);
  EXPECT_EQ(all.content->displays[0]->width, 33);

  // Without permission the answer has no content and a user-declined error.
  sim::setPermission(false);
  const ContentResult refused = FetchContent();
  EXPECT_FALSE(refused.content);
  ASSERT_TRUE(refused.error);
  EXPECT_EQ(refused.error->code, SCStreamErrorUserDeclined);
}

TEST_F(ScreenTest, ContentFaultsAnswerAsTold) {
  using Mode = sim::FaultRule::Mode;
  // A count of 2 fails exactly the next two fetches; the third succeeds.
  sim::failCall(Fault("getShareableContent", Mode::Error, 2));
  for (int i = 0; i < 2; ++i) {
    const ContentResult r = FetchContent();
    ASSERT_TRUE(r.error);
    EXPECT_EQ(r.error->localizedDescription, "getShareableContent failed");
  }
  EXPECT_TRUE(FetchContent().content) << "the rule was used up";

  sim::failCall(Fault("getShareableContent", Mode::Nil));
  const ContentResult nil = FetchContent();
  EXPECT_TRUE(nil.answered);
  EXPECT_FALSE(nil.content);
  EXPECT_FALSE(nil.error);

  // At scale 0.001 the 5-second wait for a silent call ends after about 5 ms of real time.
  sim::setTimeScale(0.001);
  sim::failCall(Fault("getShareableContent", Mode::Silent));
  EXPECT_FALSE(FetchContent(true, false, 5 * NSEC_PER_SEC).answered);

  // A held answer comes when the test releases it, to a handler still alive.
  auto answered = std::make_shared<std::atomic<bool>>(false);
  // A held answer does not come within the wait, is counted in held, and is delivered by
  // releaseHeld, which returns how many it released.
  auto done = dispatch_semaphore_create(0);
  sim::failCall(Fault("getShareableContent", Mode::Hold));
  SCShareableContent::getShareableContentExcludingDesktopWindows(true, false, [answered, done](auto content, auto) {
    *answered = content != nullptr;
    dispatch_semaphore_signal(done);
  });
  EXPECT_NE(dispatch_semaphore_wait(done, dispatch_time(DISPATCH_TIME_NOW, 5 * NSEC_PER_SEC)), 0);
  EXPECT_EQ(sim::counters().held, 1);
  EXPECT_EQ(sim::releaseHeld(), 1);
  // Full scale is restored so that the generous wait for the released answer cannot run out early.
  sim::setTimeScale(1);
  EXPECT_EQ(dispatch_semaphore_wait(done, dispatch_time(DISPATCH_TIME_NOW, kGenerous)), 0);
  EXPECT_TRUE(*answered);

  // failCall throws for an unknown call name and for a mode the named call does not accept;
  // "frame" takes NoImage and Hold but not Error.
  EXPECT_THROW(sim::failCall(Fault("frame", Mode::Error)), std::invalid_argument);
  EXPECT_THROW(sim::failCall(Fault("getShareableContentNow", Mode::Error)), std::invalid_argument);
}

TEST_F(ScreenTest, StreamsDeliverPaddedFramesUntilStopped) {
  auto recorder = std::make_shared<Recorder>();
  SCStreamPtr stream = StreamOn(5, recorder);
  EXPECT_EQ(sim::counters().streams, 1);
  // RunAndWait returns null on success. A second start is refused with a state error, and stopping
  // an already stopped stream also returns an error.
  ASSERT_EQ(RunAndWait(stream, true), nullptr);
  EXPECT_EQ(sim::counters().runningStreams, 1);
  ASSERT_TRUE(recorder->WaitForFrame());
  const NSErrorPtr again = RunAndWait(stream, true);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->code, SCStreamErrorAttemptToStartStreamState);
  EXPECT_EQ(RunAndWait(stream, false), nullptr);
  EXPECT_EQ(sim::counters().runningStreams, 0);
  ASSERT_TRUE(RunAndWait(stream, false)) << "stopping a stopped stream";

  const Recorder::Frame frame = recorder->frames().at(0);
  ASSERT_TRUE(frame.hasImage);
  EXPECT_EQ(frame.width, 33u);
  EXPECT_EQ(frame.height, 20u);
  EXPECT_EQ(frame.bytesPerRow, 192u);  // 132 bytes of pixels, padded to 64
  // The solid colour 10,20,30,255 arrives with its first three channels reversed.
  EXPECT_EQ((std::vector<uint8_t>(frame.bytes.begin(), frame.bytes.begin() + 4)),
            (std::vector<uint8_t>{30, 20, 10, 255}));
  // Byte 132 is the first byte after row 0's 33 pixels, where the padding begins.
  EXPECT_EQ(frame.bytes[132], 0xA5) << "padding";
}

// Dropping the last handles to a running stream, without stopping it, must still bring the running
// count back to 0.
TEST_F(ScreenTest, AReleasedStreamStopsAndLeavesNothing) {
  auto recorder = std::make_shared<Recorder>();
  SCStreamPtr stream = StreamOn(5, recorder);
  ASSERT_EQ(RunAndWait(stream, true), nullptr);
  ASSERT_TRUE(recorder->WaitForFrame());
  stream.reset();
  recorder.reset();
  EXPECT_TRUE(sim::waitUntilIdle(20000));
  EXPECT_EQ(sim::counters().runningStreams, 0);
}

TEST_F(ScreenTest, StreamFaults) {
  using Mode = sim::FaultRule::Mode;
  auto recorder = std::make_shared<Recorder>();
  SCStreamPtr stream = StreamOn(5, recorder);
  NSErrorPtr error;
  // A refused output fills the error argument with the rule's message.
  sim::failCall(Fault("addStreamOutput", Mode::Error));
  EXPECT_FALSE(stream->addStreamOutput(recorder, SCStreamOutputTypeAudio,
                                       dispatch_queue_create("audio", DISPATCH_QUEUE_SERIAL), &error));
  ASSERT_TRUE(error);
  EXPECT_EQ(error->localizedDescription, "addStreamOutput failed");

  // A start that fails leaves the stream not running, and the stream can be started again.
  sim::failCall(Fault("startCapture", Mode::Error));
  ASSERT_TRUE(RunAndWait(stream, true));
  EXPECT_EQ(sim::counters().runningStreams, 0);

  // A sample without an image, then a frame held until released.
  sim::failCall(Fault("frame", Mode::NoImage));
  // A NoImage fault still delivers one sample, recorded without an image.
  ASSERT_EQ(RunAndWait(stream, true), nullptr);
  ASSERT_TRUE(recorder->WaitForFrame());
  EXPECT_FALSE(recorder->frames().at(0).hasImage);
  EXPECT_EQ(RunAndWait(stream, false), nullptr);
  sim::failCall(Fault("frame", Mode::Hold));
  ASSERT_EQ(RunAndWait(stream, true), nullptr);
  // At scale 0.01 the 10-second wait ends after about 100 ms. The held frame has not arrived, the
  // stream is then stopped, and releasing the frame afterwards still delivers it as the second
  // entry.
  sim::setTimeScale(0.01);
  EXPECT_FALSE(recorder->WaitForFrame(10 * NSEC_PER_SEC));
  sim::setTimeScale(1);
  EXPECT_EQ(RunAndWait(stream, false), nullptr);
  EXPECT_EQ(sim::releaseHeld(), 1);
  ASSERT_TRUE(recorder->WaitForFrame());
  EXPECT_TRUE(recorder->frames().at(1).hasImage);

  // Starting a stream whose display has been removed fails with the no-display-list error.
  sim::removeDisplay(5);
  const NSErrorPtr gone = RunAndWait(stream, true);
  ASSERT_TRUE(gone);
  EXPECT_EQ(gone->code, SCStreamErrorNoDisplayList);
}

TEST(Dispatch, SemaphoresCountAndTimeOutOnTheScaledClock) {
  sim::reset(sim::Screen::Empty);
  // Created with a count of 2, the semaphore lets two immediate waits succeed and fails the third.
  // A negative count gives no semaphore.
  auto semaphore = dispatch_semaphore_create(2);
  EXPECT_EQ(dispatch_semaphore_wait(semaphore, DISPATCH_TIME_NOW), 0);
  EXPECT_EQ(dispatch_semaphore_wait(semaphore, DISPATCH_TIME_NOW), 0);
  EXPECT_NE(dispatch_semaphore_wait(semaphore, DISPATCH_TIME_NOW), 0);
  EXPECT_EQ(dispatch_semaphore_create(-1), nullptr);

  // At scale 0.0001 the 100-second wait runs out after about 10 ms of real time. A scale of 0 is
  // refused.
  sim::setTimeScale(0.0001);
  const auto started = std::chrono::steady_clock::now();
  EXPECT_NE(dispatch_semaphore_wait(semaphore, dispatch_time(DISPATCH_TIME_NOW, 100 * NSEC_PER_SEC)), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(50));
  EXPECT_THROW(sim::setTimeScale(0), std::invalid_argument);
  sim::reset(sim::Screen::Empty);
}

TEST(Dispatch, SerialQueuesRunInOrderAndOutliveTheirHandle) {
  sim::reset(sim::Screen::Empty);
  auto order = std::make_shared<std::vector<int>>();
  auto done = dispatch_semaphore_create(0);
  {
    dispatch_queue_t queue = dispatch_queue_create("test.order", DISPATCH_QUEUE_SERIAL);
    EXPECT_STREQ(dispatch_queue_get_label(queue), "test.order");
    EXPECT_EQ(sim::counters().queues, 1);
    // The handle goes out of scope with blocks still queued; they all run, in order. A block that
    // throws does not stop the blocks after it.
    for (int i = 0; i < 50; ++i) dispatch_async(queue, [order, i] { order->push_back(i); });
    dispatch_async(queue, [] { throw std::runtime_error("a block that throws is reported, not fatal"); });
    dispatch_async(queue, [done] { dispatch_semaphore_signal(done); });
  }
  ASSERT_EQ(dispatch_semaphore_wait(done, dispatch_time(DISPATCH_TIME_NOW, kGenerous)), 0);
  ASSERT_EQ(order->size(), 50u);
  for (int i = 0; i < 50; ++i) EXPECT_EQ((*order)[i], i);
  EXPECT_TRUE(sim::waitUntilIdle(20000));
}

TEST(Screen, DefaultScreenAndMainDisplay) {
  // The default screen has a main display with id 1 and permission granted. Adding display 2
  // marked main takes the main role from display 1, and id 0 is never main.
  sim::reset(sim::Screen::Default);
  EXPECT_EQ(CGMainDisplayID(), 1u);
  EXPECT_TRUE(CGDisplayIsMain(1));
  EXPECT_TRUE(CGPreflightScreenCaptureAccess());
  sim::DisplaySpec second;
  second.id = 2;
  second.frame = CGRectMake(1920, 0, 1280, 1024);
  second.main = true;
  sim::addDisplay(second);
  EXPECT_EQ(CGMainDisplayID(), 2u);
  EXPECT_FALSE(CGDisplayIsMain(1));
  EXPECT_FALSE(CGDisplayIsMain(0));

  // With permission off, the request returns false and adds one to the prompt counter.
  sim::setPermission(false);
  const int64_t prompts = sim::counters().permissionPrompts;
  EXPECT_FALSE(CGRequestScreenCaptureAccess());
  EXPECT_EQ(sim::counters().permissionPrompts, prompts + 1);
  // An empty screen has no main display (id 0), and the reset turns permission back on.
  sim::reset(sim::Screen::Empty);
  EXPECT_EQ(CGMainDisplayID(), 0u);
  EXPECT_TRUE(CGPreflightScreenCaptureAccess());
}

TEST(FrameGenerators, DrawWhatTheirSpecSays) {
  size_t rowBytes = 0;
  sim::FrameSpec cells;
  cells.kind = sim::FrameSpec::Kind::Cells;
  cells.columns = 3;
  cells.rows = 2;
  cells.cells = {1, 2, 3, 4, 5, 6};
  // Band c of 3 over 7 pixels starts at trunc(c * 7 / 3): columns 0-1, 2-3, 4-6.
  std::vector<uint8_t> bytes = sim::renderFrame(cells, 7, 2, &rowBytes);
  std::vector<int> firstRow;
  // Each pixel's first byte is its cell value. Row 1's last pixel falls in the sixth cell.
  for (int x = 0; x < 7; ++x) firstRow.push_back(bytes[4 * x]);
  EXPECT_EQ(firstRow, (std::vector<int>{1, 1, 2, 2, 3, 3, 3}));
  EXPECT_EQ(bytes[rowBytes + 4 * 6], 6);

  sim::FrameSpec gradient;
  gradient.from = {0, 0, 0, 255};
  gradient.to = {200, 100, 50, 255};
  // Over 5 pixels, the last pixel is the `to` colour with its channels reversed, and pixel 2's red
  // byte is half of 200.
  bytes = sim::renderFrame(gradient, 5, 1, &rowBytes);
  EXPECT_EQ((std::vector<int>{bytes[16], bytes[17], bytes[18]}), (std::vector<int>{50, 100, 200}));
  EXPECT_EQ(bytes[4 * 2 + 2], 100) << "half way";

  TempDir dir;
  sim::FrameSpec file;
  file.kind = sim::FrameSpec::Kind::File;
  file.path = (dir.path() / "two.bgra").string();
  file.fileWidth = 2;
  file.fileHeight = 1;
  // The file holds two BGRA pixels whose first bytes are 1 and 9.
  writeFile(file.path, std::string("\x01\x02\x03\xFF\x09\x08\x07\xFF", 8));
  // 4 pixels are 16 bytes, padded to a 64-byte row. The 2×1 file is stretched so that pixels 0–1
  // take the first file pixel and 2–3 the second, and row 1 repeats row 0.
  bytes = sim::renderFrame(file, 4, 2, &rowBytes);
  EXPECT_EQ(rowBytes, 64u);
  EXPECT_EQ((std::vector<int>{bytes[0], bytes[4], bytes[8], bytes[12], bytes[rowBytes + 12]}),
            (std::vector<int>{1, 1, 9, 9, 9}));
  // A width of 3 needs 12 bytes but the file has 8, so rendering is refused.
  file.fileWidth = 3;
  EXPECT_THROW(sim::renderFrame(file, 4, 2, &rowBytes), std::invalid_argument) << "too few bytes";
}

}  // namespace
