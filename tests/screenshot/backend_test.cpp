// The capture back end and the engine over the simulated screen: every failure text, the waits
// under the time scale, answers and frames that come after the caller gave up, the private thread
// that does not start, and the output file on a full disk.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <CoreGraphics/CGBitmapContext.h>
#include <ImageIOSim/Control.h>
#include <ScreenCaptureSim/Control.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>

#include "../support/files.h"
#include "../support/image_pixels.h"
#include "../support/log_capture.h"
#include "FrameImages.h"
#include "FrameStorage.h"
#include "ImageHash.h"
#include "MacScreenCapture.h"
#include "ScreenshotCore.h"

namespace sim = screencapture_sim;
using norva_screenshot::CaptureConfig;
using norva_screenshot::CaptureResult;
using norva_screenshot::MacScreenCapture;
using norva_screenshot::SourceType;

namespace {

const char* const kNoFrame =
    "Capture timed out waiting for frame. This usually means screen recording permission is not granted.";

sim::FrameSpec Cells() {
  sim::FrameSpec frames;
  frames.kind = sim::FrameSpec::Kind::Cells;
  for (int i = 0; i < 72; ++i) frames.cells.push_back(static_cast<uint8_t>((i * 37) % 256));
  return frames;
}

sim::FaultRule Fault(const std::string& call, sim::FaultRule::Mode mode, int count = 1,
                     const std::string& message = "simulated failure") {
  sim::FaultRule rule;
  rule.call = call;
  rule.mode = mode;
  rule.count = count;
  rule.message = message;
  return rule;
}

CaptureConfig Window(uint64_t id) {
  CaptureConfig config;
  config.sourceType = SourceType::Window;
  config.sourceId = id;
  return config;
}

std::string CaptureError(MacScreenCapture& capture, const CaptureConfig& config) {
  try {
    capture.Capture(config);
  } catch (const std::exception& e) {
    return e.what();
  }
  return "(no error)";
}

class BackendTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sim::reset(sim::Screen::Empty);
    sim::DisplaySpec display;
    display.id = 1;
    display.frame = CGRectMake(0, 0, 640, 360);
    display.main = true;
    display.frames = Cells();
    sim::addDisplay(display);

    sim::WindowSpec notes;
    notes.id = 10;
    notes.title = "Notes";
    notes.applicationName = "Norva";
    notes.frame = CGRectMake(30, 40, 401, 301);
    notes.frames = Cells();
    sim::addWindow(notes);

    sim::WindowSpec sliver = notes;
    sliver.id = 11;
    sliver.frame = CGRectMake(0, 0, 0.5, 300);
    sim::addWindow(sliver);

    // Answers come at once; only waits for what never comes run out, after a tenth of their time.
    sim::setTimeScale(0.1);
  }

  void TearDown() override {
    imageio_sim::clearFailures();
    sim::clearFaults();
    sim::releaseHeld();
    EXPECT_TRUE(sim::waitUntilIdle(20000)) << "streams, frames or queues left behind";
    const sim::Counters c = sim::counters();
    EXPECT_EQ(c.streams + c.pixelBuffers + c.queues + c.held, 0);
  }

  MacScreenCapture capture;
};

TEST_F(BackendTest, CapturesTheWholeFrameWithItsHash) {
  const CaptureResult result = capture.Capture(Window(10));
  EXPECT_EQ(result.width, 401);
  EXPECT_EQ(result.height, 301);
  ASSERT_GT(result.jpegData.size(), 100u);
  EXPECT_EQ(result.jpegData[0], 0xFF);
  EXPECT_EQ(result.jpegData[1], 0xD8);
  size_t bytesPerRow = 0;
  const std::vector<uint8_t> frame = sim::renderFrame(Cells(), 401, 301, &bytesPerRow);
  EXPECT_EQ(result.pixelHash, norva_screenshot::ComputeDHashHex(frame.data(), 401, 301, static_cast<int>(bytesPerRow)));
  EXPECT_NE(result.pixelHash, "0000000000000000");
}

TEST_F(BackendTest, EveryFailureHasItsText) {
  using Mode = sim::FaultRule::Mode;
  TempDir dir;
  const std::string missingFolder = (dir.path() / "missing" / "shot.jpg").string();
  const struct {
    const char* name;
    std::function<void(CaptureConfig&)> arrange;
    std::string text;
  } cases[] = {
      {"unknown window", [](CaptureConfig& c) { c = Window(999); }, "Capture: window not found in shareable content"},
      {"window 0", [](CaptureConfig& c) { c = Window(0); }, "Capture: window not found in shareable content"},
      {"unknown display", [](CaptureConfig& c) { c.sourceId = 7; }, "Capture: display not found in shareable content"},
      {"content error", [](CaptureConfig&) { sim::failCall(Fault("getShareableContent", Mode::Error, 1, "boom")); },
       "Capture: boom"},
      {"nil content", [](CaptureConfig&) { sim::failCall(Fault("getShareableContent", Mode::Nil)); },
       "Capture: nil content"},
      {"content never answered", [](CaptureConfig&) { sim::failCall(Fault("getShareableContent", Mode::Silent)); },
       "Capture: timed out"},
      {"no permission", [](CaptureConfig&) { sim::setPermission(false); },
       "Capture: The user declined TCCs for application, window, display capture"},
      {"zero width", [](CaptureConfig& c) { c = Window(11); }, "Capture: source has zero size"},
      {"output refused", [](CaptureConfig&) { sim::failCall(Fault("addStreamOutput", Mode::Error, 1, "no output")); },
       "addStreamOutput failed: no output"},
      {"start refused", [](CaptureConfig&) { sim::failCall(Fault("startCapture", Mode::Error, 1, "no start")); },
       "startCapture failed: no start"},
      {"start never answered", [](CaptureConfig&) { sim::failCall(Fault("startCapture", Mode::Silent)); }, kNoFrame},
      {"no frames", [](CaptureConfig&) { sim::failCall(Fault("frame", Mode::Silent, -1)); }, kNoFrame},
      {"frames without an image", [](CaptureConfig&) { sim::failCall(Fault("frame", Mode::NoImage, -1)); }, kNoFrame},
      {"frame data provider", [](CaptureConfig&) { imageio_sim::failCall("CGDataProviderCreateWithData"); },
       "Capture: CGImageFromPixelBuffer failed"},
      {"frame image", [](CaptureConfig&) { imageio_sim::failCall("CGImageCreate"); },
       "Capture: CGImageFromPixelBuffer failed"},
      {"scaled context",
       [](CaptureConfig& c) {
         c.maxWidth = 100;
         imageio_sim::failCall("CGBitmapContextCreate");
       },
       "Capture: ScaleImageIfNeeded failed"},
      {"scaled image",
       [](CaptureConfig& c) {
         c.maxWidth = 100;
         imageio_sim::failCall("CGBitmapContextCreateImage");
       },
       "Capture: ScaleImageIfNeeded failed"},
      {"memory destination", [](CaptureConfig&) { imageio_sim::failCall("CGImageDestinationCreateWithData"); },
       "EncodeToJpeg: failed to create memory destination"},
      {"file destination",
       [&](CaptureConfig& c) {
         c.outputFile = (dir.path() / "shot.jpg").string();
         imageio_sim::failCall("CGImageDestinationCreateWithURL");
       },
       "EncodeToJpeg: failed to create file destination"},
      {"encoder", [](CaptureConfig&) { imageio_sim::failCall("CGImageDestinationFinalize"); },
       "EncodeToJpeg: finalize failed"},
      {"missing folder", [&](CaptureConfig& c) { c.outputFile = missingFolder; }, "EncodeToJpeg: finalize failed"},
      {"maxWidth", [](CaptureConfig& c) { c.maxWidth = 0; }, "CaptureConfig: maxWidth must be positive"},
  };
  for (const auto& c : cases) {
    CaptureConfig config;
    c.arrange(config);
    EXPECT_EQ(CaptureError(capture, config), c.text) << c.name;
    imageio_sim::clearFailures();
    sim::clearFaults();
    sim::setPermission(true);
  }
  EXPECT_TRUE(std::filesystem::is_empty(dir.path())) << "a temporary file was left";
}

TEST_F(BackendTest, ListingsComeBackEmptyWhenTheContentFails) {
  using Mode = sim::FaultRule::Mode;
  test_support::LogCapture logs;
  sim::failCall(Fault("getShareableContent", Mode::Error, 1, "boom"));
  EXPECT_TRUE(capture.ListWindows().empty());
  sim::failCall(Fault("getShareableContent", Mode::Nil));
  EXPECT_TRUE(capture.ListMonitors().empty());
  sim::failCall(Fault("getShareableContent", Mode::Silent));
  EXPECT_TRUE(capture.ListWindows().empty());
  EXPECT_EQ(logs.find(el::Level::Warning, "List"),
            (std::vector<std::string>{"ListWindows: FetchShareableContent failed: boom",
                                      "ListMonitors: FetchShareableContent failed: nil content"}));
  EXPECT_TRUE(logs.contains(el::Level::Info, "ListWindows: found 0 windows"));
  EXPECT_EQ(capture.ListWindows().size(), 1u);  // the zero-width window is not listed
}

TEST_F(BackendTest, WaitsFollowTheTimeScale) {
  using Mode = sim::FaultRule::Mode;
  // The fixture's scale: the answers that do come (the second capture's content, its start and stop)
  // must still come within their scaled waits on a loaded machine.
  sim::failCall(Fault("getShareableContent", Mode::Silent));
  sim::failCall(Fault("frame", Mode::Silent, -1));
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(CaptureError(capture, Window(10)), "Capture: timed out");
  EXPECT_EQ(CaptureError(capture, Window(10)), kNoFrame);
  // Unscaled, these waits alone take 28 seconds.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
}

// What arrives after the caller stopped waiting is dropped (its buffers released), and the next
// capture works.
TEST_F(BackendTest, LateAnswersAndFramesAreDropped) {
  using Mode = sim::FaultRule::Mode;
  const struct {
    const char* name;
    sim::FaultRule rule;
    std::string text;
  } cases[] = {
      {"content", Fault("getShareableContent", Mode::Hold), "Capture: timed out"},
      {"start", Fault("startCapture", Mode::Hold), kNoFrame},
      {"frames", Fault("frame", Mode::Hold, -1), kNoFrame},
  };
  for (const auto& c : cases) {
    sim::failCall(c.rule);
    EXPECT_EQ(CaptureError(capture, Window(10)), c.text) << c.name;
    sim::clearFaults();
    EXPECT_GT(sim::releaseHeld(), 0) << c.name;
    EXPECT_TRUE(sim::waitUntilIdle(20000)) << c.name;
    EXPECT_EQ(capture.Capture(Window(10)).width, 401) << c.name;
  }

  // A stop that answers late does not spoil the frame already taken.
  sim::failCall(Fault("stopCapture", Mode::Hold));
  EXPECT_EQ(capture.Capture(Window(10)).width, 401);
  EXPECT_EQ(sim::releaseHeld(), 1);

  sim::failCall(Fault("getShareableContent", Mode::Hold));
  EXPECT_TRUE(capture.ListMonitors().empty());
  EXPECT_EQ(sim::releaseHeld(), 1);
  EXPECT_TRUE(sim::waitUntilIdle(20000));
  EXPECT_EQ(capture.ListMonitors().size(), 1u);
}

TEST_F(BackendTest, RequestsFailWhileThePrivateThreadHasNotStarted) {
  std::promise<void> gate;
  std::shared_future<void> opened = gate.get_future().share();
  norva_screenshot::SCKRunLoopThread thread([opened] { opened.wait(); });
  MacScreenCapture stalled(thread);
  sim::failCall(Fault("getShareableContent", sim::FaultRule::Mode::Error, 1, "boom"));
  EXPECT_EQ(CaptureError(stalled, Window(10)), "Capture: timed out");
  EXPECT_TRUE(stalled.ListWindows().empty());
  gate.set_value();
  // Nothing was left queued for the thread: the first request it runs is this one.
  EXPECT_EQ(CaptureError(stalled, Window(10)), "Capture: boom");
  EXPECT_EQ(stalled.Capture(Window(10)).width, 401);
}

TEST_F(BackendTest, OutputFileIsReplacedOnlyBySuccess) {
  TempDir dir;
  const std::filesystem::path shot = dir.path() / "shot.jpg";
  writeFile(shot, "an earlier screenshot");
  CaptureConfig config = Window(999);
  config.outputFile = shot.string();
  EXPECT_EQ(CaptureError(capture, config), "Capture: window not found in shareable content");
  imageio_sim::failCall("CGImageDestinationFinalize");
  config = Window(10);
  config.outputFile = shot.string();
  EXPECT_EQ(CaptureError(capture, config), "EncodeToJpeg: finalize failed");
  EXPECT_EQ(readFile(shot), "an earlier screenshot");

  const CaptureResult result = capture.Capture(config);
  EXPECT_TRUE(result.jpegData.empty());
  EXPECT_EQ(readFile(shot).substr(0, 2), "\xFF\xD8");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
}

// The name is looked at again just before the finished JPEG takes it: one that became a FIFO while
// the frame was on its way is refused and stays a FIFO.
TEST_F(BackendTest, OutputFileThatChangesDuringTheCaptureIsRefused) {
  TempDir dir;
  const std::filesystem::path shot = dir.path() / "shot.jpg";
  sim::setTimeScale(100);  // the frame wait outlasts whatever this test does before the release
  sim::failCall(Fault("frame", sim::FaultRule::Mode::Hold, -1));
  CaptureConfig config = Window(10);
  config.outputFile = shot.string();
  std::future<std::string> outcome = std::async(std::launch::async, [&] { return CaptureError(capture, config); });
  while (sim::counters().held == 0 && outcome.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) {
  }
  ASSERT_EQ(mkfifo(shot.c_str(), 0600), 0);
  sim::clearFaults();
  EXPECT_GT(sim::releaseHeld(), 0);
  EXPECT_EQ(outcome.get(), "Capture: outputFile is not a regular file: " + shot.string());
  EXPECT_TRUE(std::filesystem::is_fifo(std::filesystem::symlink_status(shot)));
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1) << "a temporary file was left";
}

// Limits the size of files this process writes while it lives: a stand-in for a full disk where
// mounting a small file system is refused.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    getrlimit(RLIMIT_FSIZE, &saved_);
    savedHandler_ = std::signal(SIGXFSZ, SIG_IGN);
    rlimit limit = saved_;
    limit.rlim_cur = bytes;
    setrlimit(RLIMIT_FSIZE, &limit);
  }
  ~FileSizeLimit() {
    setrlimit(RLIMIT_FSIZE, &saved_);
    std::signal(SIGXFSZ, savedHandler_);
  }

 private:
  rlimit saved_{};
  void (*savedHandler_)(int) = SIG_DFL;
};

TEST_F(BackendTest, FullDiskKeepsTheEarlierFile) {
  // Nothing here should run out of time: the large frame gets its full wait, however loaded the machine.
  sim::setTimeScale(1.0);
  TempDir dir;
  // Noise does not compress: the JPEG is far larger than the 64 KiB left.
  const std::filesystem::path noise = dir.path() / "noise.bgra";
  {
    std::string bytes(800 * 600 * 4, '\0');
    std::mt19937 random(7);
    for (char& b : bytes) b = static_cast<char>(random());
    writeFile(noise, bytes);
  }
  sim::WindowSpec noisy;
  noisy.id = 20;
  noisy.title = "Noise";
  noisy.frame = CGRectMake(0, 0, 800, 600);
  noisy.frames.kind = sim::FrameSpec::Kind::File;
  noisy.frames.path = noise.string();
  noisy.frames.fileWidth = 800;
  noisy.frames.fileHeight = 600;
  ASSERT_TRUE(sim::addWindow(noisy));

  const std::filesystem::path full = dir.path() / "full";
  std::filesystem::create_directory(full);
  const bool mounted = mount("norva-test", full.c_str(), "tmpfs", 0, "size=64k") == 0;
  const std::filesystem::path shot = full / "shot.jpg";
  writeFile(shot, "an earlier screenshot");
  CaptureConfig config = Window(20);
  config.jpegQuality = 100;
  config.outputFile = shot.string();
  {
    std::unique_ptr<FileSizeLimit> limit;
    if (!mounted) limit = std::make_unique<FileSizeLimit>(64 * 1024);
    EXPECT_EQ(CaptureError(capture, config), "EncodeToJpeg: finalize failed");
  }
  EXPECT_EQ(readFile(shot), "an earlier screenshot");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(full), {}), 1) << "a temporary file was left";
  if (mounted) umount(full.c_str());
}

TEST(ScreenshotEngine, ChecksItsStateAndSettings) {
  norva_screenshot::ScreenshotCore engine;
  EXPECT_FALSE(engine.HasScreenCapturePermission());
  for (const auto& call : std::vector<std::function<void()>>{
           [&] { engine.ListWindows(); }, [&] { engine.ListMonitors(); }, [&] { engine.Capture(CaptureConfig()); }}) {
    try {
      call();
      ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "ScreenshotCore not initialized");
    }
  }
  try {
    engine.Initialize({}, nullptr);
    ADD_FAILURE() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "ScreenshotCore::Initialize requires valid GlobalObjects");
  }
  EXPECT_FALSE(engine.IsInitialized());

  norva_meetings::GlobalObjects objects{nullptr, 2, {}};
  test_support::LogCapture logs;
  engine.Uninitialize();  // never initialized: nothing happens
  EXPECT_TRUE(engine.Initialize({}, &objects));
  EXPECT_TRUE(engine.Initialize({}, &objects));
  EXPECT_EQ(logs.count(el::Level::Info, "ScreenshotCore initialized"), 1u);
  EXPECT_TRUE(engine.IsInitialized());
  engine.Uninitialize();
  EXPECT_EQ(logs.count(el::Level::Info, "ScreenshotCore uninitialized"), 1u);
  EXPECT_THROW(engine.ListWindows(), std::runtime_error);
}

TEST(ScreenshotEngine, ValidatesSettingsInOrder) {
  const struct {
    int maxWidth;
    int maxHeight;
    int quality;
    const char* text;  // null: valid
  } cases[] = {
      {0, 3000, 0, "CaptureConfig: maxWidth must be positive"},
      {3000, -1, 80, "CaptureConfig: maxHeight must be positive"},
      {3000, 3000, 0, "CaptureConfig: jpegQuality must be between 1 and 100"},
      {3000, 3000, 101, "CaptureConfig: jpegQuality must be between 1 and 100"},
      {1, 1, 1, nullptr},
      {3000, 3000, 100, nullptr},
  };
  for (const auto& c : cases) {
    CaptureConfig config;
    config.maxWidth = c.maxWidth;
    config.maxHeight = c.maxHeight;
    config.jpegQuality = c.quality;
    if (c.text == nullptr) {
      EXPECT_NO_THROW(config.validate());
      continue;
    }
    try {
      config.validate();
      ADD_FAILURE() << "no error for " << c.text;
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), c.text);
    }
  }
}

TEST(ScreenshotEngine, FitsWithinTheMaxima) {
  using norva_screenshot::FitWithin;
  using norva_screenshot::PixelSize;
  EXPECT_EQ(FitWithin(5120, 2880, 3000, 3000), (PixelSize{3000, 1687}));
  EXPECT_EQ(FitWithin(1000, 800, 3000, 3000), (PixelSize{1000, 800}));
  EXPECT_EQ(FitWithin(1920, 1080, 1, 1), (PixelSize{1, 1}));
  EXPECT_EQ(FitWithin(1000, 4000, 3000, 1000), (PixelSize{250, 1000}));
  EXPECT_EQ(FitWithin(100, 100, 100, 100), (PixelSize{100, 100}));
}

// The copies of frames: one block kept at most, handed to the next copy of its size.
TEST(FrameStorage, KeepsTheLastBlockGivenBackForTheSameSize) {
  using norva_screenshot::FrameStorage;
  ASSERT_EQ(FrameStorage::BytesKept(), 0u);
  {
    FrameStorage storage;
    FrameStorage::Block first = storage.Take(4096);
    ASSERT_TRUE(first);
    uint8_t* const address = first.get();
    EXPECT_EQ(reinterpret_cast<uintptr_t>(address) % 64, 0u);
    first.reset();
    EXPECT_EQ(FrameStorage::BytesKept(), 4096u);
    FrameStorage::Block second = storage.Take(4096);
    EXPECT_EQ(second.get(), address) << "the same size gets the kept block";
    EXPECT_EQ(FrameStorage::BytesKept(), 0u);

    // Another size: the kept block goes before a new one is made, and of two blocks given back only
    // the last is kept.
    second.reset();
    FrameStorage::Block other = storage.Take(8192);
    EXPECT_EQ(FrameStorage::BytesKept(), 0u);
    FrameStorage::Block third = storage.Take(4096);
    other.reset();
    third.reset();
    EXPECT_EQ(FrameStorage::BytesKept(), 4096u);
    other = storage.Take(8192);
    EXPECT_EQ(FrameStorage::BytesKept(), 0u);
    other.reset();
    EXPECT_EQ(FrameStorage::BytesKept(), 8192u);

    third = storage.Take(4096);  // outlives the storage
  }
  EXPECT_EQ(FrameStorage::BytesKept(), 0u) << "the storage gave back what it kept";
}

TEST(FrameStorage, ABlockThatOutlivesItsStorageIsFreed) {
  using norva_screenshot::FrameStorage;
  FrameStorage::Block block;
  {
    FrameStorage storage;
    block = storage.Take(100);
  }
  block.reset();
  EXPECT_EQ(FrameStorage::BytesKept(), 0u);
}

// Images may go on other threads than the one that made them (the platform's own): blocks given
// back at once, and while the storage goes, leave one block kept at most and none once it has gone.
TEST(FrameStorage, TakesBlocksBackFromOtherThreads) {
  using norva_screenshot::FrameStorage;
  auto storage = std::make_unique<FrameStorage>();
  const auto giveBackAtOnce = [](std::vector<FrameStorage::Block>& blocks, const std::function<void()>& meanwhile) {
    std::vector<std::thread> threads;
    std::promise<void> go;
    std::shared_future<void> started = go.get_future().share();
    for (auto& block : blocks)
      threads.emplace_back([&block, started] {
        started.wait();
        block.reset();
      });
    go.set_value();
    meanwhile();
    for (auto& thread : threads) thread.join();
  };
  std::vector<FrameStorage::Block> blocks;
  for (size_t i = 0; i < 8; ++i) blocks.push_back(storage->Take(64 * (1 + i % 2)));
  giveBackAtOnce(blocks, [] {});
  EXPECT_TRUE(FrameStorage::BytesKept() == 64 || FrameStorage::BytesKept() == 128) << FrameStorage::BytesKept();

  blocks.clear();
  for (size_t i = 0; i < 8; ++i) blocks.push_back(storage->Take(64));
  giveBackAtOnce(blocks, [&] { storage.reset(); });
  EXPECT_EQ(FrameStorage::BytesKept(), 0u);
}

namespace {

// A frame as a capture gets it: BGRA rows `bytesPerRow` apart (with bytes past the pixels), cells of
// different colours with some detail inside them; translucent frames have a band of pixels whose
// alpha (and premultiplied colour) is a half.
struct TestFrame {
  size_t width;
  size_t height;
  size_t bytesPerRow;
  std::vector<uint8_t> bytes;

  TestFrame(size_t w, size_t h, bool translucent) : width(w), height(h), bytesPerRow(0) {
    bytes = sim::renderFrame(Cells(), static_cast<int>(w), static_cast<int>(h), &bytesPerRow);
    for (size_t y = 0; y < h; ++y)
      for (size_t x = 0; x < w; ++x) {
        uint8_t* p = &bytes[y * bytesPerRow + 4 * x];
        for (int c = 0; c < 3; ++c) p[c] = static_cast<uint8_t>(p[c] ^ ((x * (c + 3) + y * 5) & 31));
        if (translucent && y >= h / 2 && y < h / 2 + 3)
          for (int c = 0; c < 4; ++c) p[c] = static_cast<uint8_t>(p[c] / 2);
      }
  }
  const uint8_t* Row(size_t y) const { return &bytes[y * bytesPerRow]; }
};

norva_screenshot::ScopedCGImage CopiedByCoreGraphics(const TestFrame& frame) {
  CGColorSpaceRef space = CGColorSpaceCreateDeviceRGB();
  CGContextRef context =
      CGBitmapContextCreate(const_cast<uint8_t*>(frame.bytes.data()), frame.width, frame.height, 8, frame.bytesPerRow,
                            space, kCGImageAlphaPremultipliedFirst | kCGBitmapByteOrder32Little);
  norva_screenshot::ScopedCGImage image(CGBitmapContextCreateImage(context));
  CGContextRelease(context);
  CGColorSpaceRelease(space);
  return image;
}

}  // namespace

// The copy holds every row of the frame and nothing past each row's pixels, whatever the frame's
// row length; it stays whole after the frame has gone; each copied row is shown once, in order;
// the image skips the alpha exactly when every pixel is opaque; its block goes back to the storage
// with the image.
TEST(FrameCopy, CopiesEveryRowAndNotesOpacity) {
  using norva_screenshot::FrameStorage;
  const struct {
    size_t width, height;
    bool translucent;
  } cases[] = {{1, 1, false}, {401, 301, false}, {401, 301, true}, {64, 9, true}};
  for (const auto& c : cases) {
    FrameStorage storage;
    auto frame = std::make_unique<TestFrame>(c.width, c.height, c.translucent);
    std::vector<uint8_t> tight;
    for (size_t y = 0; y < c.height; ++y) tight.insert(tight.end(), frame->Row(y), frame->Row(y) + 4 * c.width);
    std::vector<uint8_t> seen;
    norva_screenshot::ScopedCGImage image = norva_screenshot::CGImageFromPixelBuffer(
        frame->bytes.data(), c.width, c.height, frame->bytesPerRow, storage,
        [&](const uint8_t* row) { seen.insert(seen.end(), row, row + 4 * c.width); });
    frame.reset();
    ASSERT_TRUE(image) << c.width << "x" << c.height;
    EXPECT_EQ(seen, tight) << c.width << "x" << c.height;
    EXPECT_EQ(test_support::PixelsOf(image.get()), tight) << c.width << "x" << c.height;
    EXPECT_EQ(CGImageGetBitmapInfo(image.get()) & kCGBitmapAlphaInfoMask,
              c.translucent ? kCGImageAlphaPremultipliedFirst : kCGImageAlphaNoneSkipFirst)
        << c.width << "x" << c.height;
    EXPECT_EQ(FrameStorage::BytesKept(), 0u);
    image.reset();
    EXPECT_GE(FrameStorage::BytesKept(), 4 * c.width * c.height);
  }
  EXPECT_EQ(norva_screenshot::CGImageFromPixelBuffer(nullptr, 4, 4, 16, *std::make_unique<FrameStorage>()), nullptr);
  TestFrame frame(8, 2, false);
  FrameStorage storage;
  EXPECT_EQ(norva_screenshot::CGImageFromPixelBuffer(frame.bytes.data(), 8, 2, 28, storage), nullptr)
      << "rows shorter than the width";
}

// The image made from the copy gives the very JPEG bytes of the image Core Graphics copies out of
// a bitmap context over the frame, scaled or not, opaque or not, whatever its block held before
// (scaling reads a little past each row's pixels); the hash taken along the copy is the frame's.
TEST(FrameCopy, GivesTheSameJpegAndHashAsTheFrame) {
  const struct {
    bool translucent;
    int maxWidth;
    int quality;
  } cases[] = {{false, 3000, 80}, {false, 150, 80}, {true, 3000, 90}, {true, 150, 60}};
  norva_screenshot::FrameStorage storage;
  for (const auto& c : cases) {
    const TestFrame frame(401, 301, c.translucent);
    CaptureConfig config;
    config.maxWidth = c.maxWidth;
    config.jpegQuality = c.quality;
    const auto reference = norva_screenshot::ScaleImageIfNeeded(CopiedByCoreGraphics(frame).get(), config);
    {
      // The copy goes into a block full of other bytes, as after an earlier frame.
      norva_screenshot::FrameStorage::Block used = storage.Take(1664 * 301);
      for (size_t i = 0; i < 1664 * 301; ++i) used.get()[i] = static_cast<uint8_t>(i * 131 + 7);
    }
    norva_screenshot::DHashBuilder hash(401, 301);
    const auto copy = norva_screenshot::CGImageFromPixelBuffer(frame.bytes.data(), 401, 301, frame.bytesPerRow, storage,
                                                               [&](const uint8_t* row) { hash.AddRow(row); });
    ASSERT_TRUE(copy);
    const auto scaled = norva_screenshot::ScaleImageIfNeeded(copy.get(), config);
    EXPECT_EQ(norva_screenshot::EncodeToJpeg(scaled.get(), config),
              norva_screenshot::EncodeToJpeg(reference.get(), config))
        << c.translucent << " " << c.maxWidth;
    EXPECT_EQ(hash.Hash(),
              norva_screenshot::ComputeDHash(frame.bytes.data(), 401, 301, static_cast<int>(frame.bytesPerRow)));
  }
}

// A back end keeps one frame's block between captures, of the last size captured, and the engine
// gives it back when it is uninitialized.
TEST_F(BackendTest, KeepsOneFrameBetweenCapturesUntilUninitialized) {
  using norva_screenshot::FrameStorage;
  const size_t windowBlock = 1664 * 301;  // rows of 401 pixels, 64-byte aligned
  const size_t displayBlock = 2560 * 360;
  norva_meetings::GlobalObjects objects{nullptr, 2, {}};
  norva_screenshot::ScreenshotCore engine;
  ASSERT_TRUE(engine.Initialize({}, &objects));
  const CaptureResult first = engine.Capture(Window(10));
  EXPECT_EQ(FrameStorage::BytesKept(), windowBlock);
  EXPECT_EQ(engine.Capture(Window(10)).pixelHash, first.pixelHash);
  EXPECT_EQ(FrameStorage::BytesKept(), windowBlock);
  engine.Capture(CaptureConfig());  // the main display, 640 x 360
  EXPECT_EQ(FrameStorage::BytesKept(), displayBlock);
  engine.Uninitialize();
  EXPECT_EQ(FrameStorage::BytesKept(), 0u);
}

}  // namespace
