// The hang watchdog: per-operation watches from any thread, the hang report and exit status 70.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>

#include "../support/log_capture.h"
#include "watchdog.h"

using namespace std::chrono_literals;
using norva_whisper::WatchdogScope;
using norva_whisper::WhisperWatchdog;

namespace {

std::shared_ptr<WhisperWatchdog> makeWatchdog(unsigned timeoutMs) {
  return std::make_shared<WhisperWatchdog>(std::make_shared<norva_meetings::NorvaReporterSentry>(), timeoutMs);
}

// Waits up to `limit` for a line; the watchdog works on its own thread.
bool waitFor(const test_support::LogCapture& capture, el::Level level, const std::string& text,
             std::chrono::milliseconds limit = 5000ms) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (capture.contains(level, text)) return true;
    std::this_thread::sleep_for(5ms);
  }
  return capture.contains(level, text);
}

const std::string kHanging = "[Watchdog] Operation 'transcribe' appears to be hanging";

// Runs an action once, on the logging thread, when a line containing a text is logged. The watchdog
// logs its hang report before it sets the next deadline, so an action taken there is never too late.
// The logger's hooks must not change while another thread logs, and a test may end while the
// watchdog's thread still writes the rest of a report: the hook is installed once and only disarmed.
class OnLogLine {
 public:
  OnLogLine(std::string text, std::function<void()> action) {
    el::Helpers::installLogDispatchCallback<Callback>(kName);  // no change when already installed
    el::Helpers::logDispatchCallback<Callback>(kName)->set(std::move(text), std::move(action));
  }
  ~OnLogLine() { el::Helpers::logDispatchCallback<Callback>(kName)->set({}, {}); }
  OnLogLine(const OnLogLine&) = delete;
  OnLogLine& operator=(const OnLogLine&) = delete;

 private:
  static constexpr const char* kName = "watchdog-test-action";

  class Callback : public el::LogDispatchCallback {
   public:
    void set(std::string text, std::function<void()> action) {
      std::lock_guard<std::mutex> lock(mutex_);
      text_ = std::move(text);
      action_ = std::move(action);
    }

   protected:
    void handle(const el::LogDispatchData* data) override {
      std::function<void()> action;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        if (action_ && data->logMessage()->message().find(text_) != std::string::npos)
          action = std::exchange(action_, {});
      }
      if (action) action();
    }

   private:
    std::mutex mutex_;
    std::string text_;
    std::function<void()> action_;
  };
};

// After its hang report a watch waits one more time-out before it ends the process; these tests stop
// the watch at leisure, so that second wait becomes long the moment the report is written.
OnLogLine lengthenAfterReport(WhisperWatchdog& watchdog) {
  return OnLogLine("[Watchdog] Hang report:", [&watchdog] { watchdog.setTimeout(600000); });
}

}  // namespace

TEST(Watchdog, StoppingAnUnknownOrStoppedWatchDoesNothing) {
  test_support::LogCapture capture;
  auto watchdog = makeWatchdog(1000);
  watchdog->stop(42);
  watchdog->stop();
  EXPECT_TRUE(capture.lines().empty());
  const auto id = watchdog->start("loadModel", "/m.bin");
  watchdog->stop(id);
  const auto logged = capture.lines().size();
  watchdog->stop(id);
  EXPECT_EQ(capture.lines().size(), logged);
  EXPECT_FALSE(watchdog->isRunning());
}

TEST(Watchdog, ReportsAnOperationThatOutlastsOneTimeout) {
  test_support::LogCapture capture;
  auto watchdog = makeWatchdog(400);
  const OnLogLine lengthen = lengthenAfterReport(*watchdog);
  const auto id = watchdog->start("transcribe", "audio_samples=16000, lang=en, threads=4");
  EXPECT_TRUE(
      capture.contains(el::Level::Info, "[Watchdog] Starting monitor for operation: transcribe (timeout: 400ms)"));
  ASSERT_TRUE(waitFor(capture, el::Level::Error, "[Watchdog] Hang report:"));
  EXPECT_TRUE(capture.contains(el::Level::Warning, kHanging));
  EXPECT_TRUE(
      capture.contains(el::Level::Error,
                       "[Watchdog] Hang report:\nWhisper operation hang detected\nOperation: transcribe\n"
                       "Context: audio_samples=16000, lang=en, threads=4\nTimeout: 400ms\n\n"
                       "--- Thread Stack Traces ---\n(Stack trace capture not implemented for this platform)\n"));
  watchdog->stop(id);
  EXPECT_TRUE(capture.contains(el::Level::Info, "[Watchdog] Stopped monitor for operation: transcribe"));
}

TEST(WatchdogDeathTest, EndsTheProcessAfterASecondTimeout) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        auto watchdog = makeWatchdog(100);
        watchdog->start("loadModel", "/m.bin");
        std::this_thread::sleep_for(30s);
      },
      testing::ExitedWithCode(70), "");
}

TEST(Watchdog, StoppingOneOperationKeepsWatchingTheOthers) {
  test_support::LogCapture capture;
  auto watchdog = makeWatchdog(400);
  const OnLogLine lengthen = lengthenAfterReport(*watchdog);
  const auto hung = watchdog->start("transcribe", "first");
  const auto quick = watchdog->start("loadModel", "second");
  watchdog->stop(quick);
  EXPECT_TRUE(watchdog->isRunning());
  ASSERT_TRUE(waitFor(capture, el::Level::Warning, kHanging));
  EXPECT_FALSE(capture.contains(el::Level::Warning, "'loadModel' appears to be hanging"));
  watchdog->stop(hung);
  EXPECT_FALSE(watchdog->isRunning());
}

TEST(Watchdog, EachOperationKeepsTheTimeoutItStartedWith) {
  test_support::LogCapture capture;
  auto watchdog = makeWatchdog(60000);
  const auto slow = watchdog->start("loadModel", "long time-out");
  watchdog->setTimeout(400);
  EXPECT_EQ(watchdog->getTimeout(), 400u);
  const OnLogLine lengthen = lengthenAfterReport(*watchdog);
  const auto fast = watchdog->start("transcribe", "short time-out");
  ASSERT_TRUE(waitFor(capture, el::Level::Warning, kHanging));
  watchdog->stop(fast);
  std::this_thread::sleep_for(500ms);
  EXPECT_FALSE(capture.contains(el::Level::Warning, "'loadModel' appears to be hanging"));
  watchdog->stop(slow);
}

TEST(Watchdog, StartsAndStopsFromManyThreadsAtOnce) {
  test_support::LogCapture capture;
  auto watchdog = makeWatchdog(60000);
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&watchdog, t] {
      for (int i = 0; i < 100; ++i) {
        WatchdogScope scope(watchdog, "transcribe", "thread " + std::to_string(t));
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_FALSE(watchdog->isRunning());
  size_t starts = 0, stops = 0;
  for (const auto& line : capture.lines()) {
    starts += line.message.find("Starting monitor") != std::string::npos;
    stops += line.message.find("Stopped monitor") != std::string::npos;
  }
  EXPECT_EQ(starts, 600u);
  EXPECT_EQ(stops, 600u);
}

TEST(Watchdog, AScopeKeepsItsWatchdogAfterTheOwnerLetsGo) {
  test_support::LogCapture capture;
  auto module = makeWatchdog(400);
  std::weak_ptr<WhisperWatchdog> weak = module;
  const OnLogLine lengthen = lengthenAfterReport(*module);
  {
    WatchdogScope scope(module, "transcribe", "running while the module replaces its watchdog");
    module = makeWatchdog(300000);
    ASSERT_FALSE(weak.expired());
    EXPECT_TRUE(waitFor(capture, el::Level::Warning, kHanging));
  }
  EXPECT_TRUE(weak.expired());
}

TEST(Watchdog, AScopeStopsItsWatchWhenAnExceptionLeavesIt) {
  test_support::LogCapture capture;
  auto watchdog = makeWatchdog(1000);
  try {
    WatchdogScope scope(watchdog, "loadModel", "/m.bin");
    throw std::bad_alloc();
  } catch (const std::bad_alloc&) {
  }
  EXPECT_FALSE(watchdog->isRunning());
  // Longer than the time-out: a watch left running would have reported by now.
  std::this_thread::sleep_for(1300ms);
  EXPECT_FALSE(capture.contains(el::Level::Warning, "appears to be hanging"));
}

TEST(Watchdog, WithoutAWatchdogAScopeWatchesNothing) {
  WatchdogScope scope(nullptr, "loadModel", "/m.bin");
  scope.stop();
}
