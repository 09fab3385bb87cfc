// Microphone authorisation on the simulated machine: the status as set, and requests answered
// once each, on a thread of their own, after the machine's delay.
#include <AVFoundation/AVCaptureDevice.h>
#include <CoreAudioSim/Control.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace sim = coreaudio_sim;
using namespace std::chrono_literals;

namespace {

// Each test starts from sim::Machine::Default and ends on sim::Machine::Empty, so settings such as
// the microphone status, request answer and delay do not carry over into the next test.
class CaptureDeviceTest : public ::testing::Test {
 protected:
  void SetUp() override { sim::reset(sim::Machine::Default); }
  void TearDown() override { sim::reset(sim::Machine::Empty); }
};

// Collects the answers of requests and where they came from.
struct Answers {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<bool> granted;
  std::vector<std::thread::id> threads;

  // The handler records the answer and its calling thread under mu, then wakes waitFor. It
  // captures this, so the Answers must outlive every request it is given.
  std::function<void(bool)> handler() {
    return [this](bool g) {
      std::lock_guard lock(mu);
      granted.push_back(g);
      threads.push_back(std::this_thread::get_id());
      cv.notify_all();
    };
  }
  // If fewer than n answers arrive within 30 seconds, the ASSERT fails the test and returns from
  // waitFor only. The predicate form also counts answers that came before the wait began.
  void waitFor(size_t n) {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 30s, [&] { return granted.size() >= n; }));
  }
};

TEST_F(CaptureDeviceTest, TheStatusIsTheMachinesSetting) {
  // Each status from 0 to 3 is set as an int and must come back unchanged as the audio status.
  for (int status = 0; status <= 3; ++status) {
    sim::setMicAuthorization(status);
    EXPECT_EQ(AVCaptureDevice::authorizationStatusForMediaType(AVMediaTypeAudio), status);
  }
  EXPECT_EQ(AVCaptureDevice::authorizationStatusForMediaType(AVMediaTypeVideo), AVAuthorizationStatusRestricted);
}

// Expected trace: the first request, with NotDetermined and a false answer, gets false and leaves
// Denied. The second, with Denied, gets false despite the true answer. The third, after resetting
// to NotDetermined, gets true and leaves Authorized. The video request gets false and is not
// counted.
TEST_F(CaptureDeviceTest, EachRequestIsAnsweredOnceOnAThreadOfItsOwn) {
  Answers answers;
  sim::setMicAuthorization(AVAuthorizationStatusNotDetermined);
  sim::setMicRequestAnswer(false);
  AVCaptureDevice::requestAccessForMediaType(AVMediaTypeAudio, answers.handler());
  answers.waitFor(1);
  // The refusal is remembered: a later request is answered by the status, whatever the setting.
  EXPECT_EQ(AVCaptureDevice::authorizationStatusForMediaType(AVMediaTypeAudio), AVAuthorizationStatusDenied);
  sim::setMicRequestAnswer(true);
  AVCaptureDevice::requestAccessForMediaType(AVMediaTypeAudio, answers.handler());
  answers.waitFor(2);
  sim::setMicAuthorization(AVAuthorizationStatusNotDetermined);
  AVCaptureDevice::requestAccessForMediaType(AVMediaTypeAudio, answers.handler());
  answers.waitFor(3);
  AVCaptureDevice::requestAccessForMediaType(AVMediaTypeVideo, answers.handler());
  answers.waitFor(4);
  std::this_thread::sleep_for(50ms);  // no second call of any handler
  std::lock_guard lock(answers.mu);
  EXPECT_EQ(answers.granted, (std::vector<bool>{false, false, true, false}));
  // Every handler ran on a thread other than the test's own.
  for (const std::thread::id& t : answers.threads) EXPECT_NE(t, std::this_thread::get_id());
  EXPECT_EQ(AVCaptureDevice::authorizationStatusForMediaType(AVMediaTypeAudio), AVAuthorizationStatusAuthorized);
  EXPECT_EQ(sim::micRequestCount(), 3);  // the video request is not the microphone's
}

// With the delay set to 1000, both requests return before any answer is recorded. The two answers
// arrive no sooner than 1000 ms after the first request and on different threads.
TEST_F(CaptureDeviceTest, AnswersComeAfterTheMachinesDelayAndRequestsDoNotWaitForThem) {
  Answers answers;
  sim::setMicRequestDelay(1000);
  const auto start = std::chrono::steady_clock::now();
  AVCaptureDevice::requestAccessForMediaType(AVMediaTypeAudio, answers.handler());
  AVCaptureDevice::requestAccessForMediaType(AVMediaTypeAudio, answers.handler());
  {
    std::lock_guard lock(answers.mu);
    EXPECT_TRUE(answers.granted.empty());
  }
  answers.waitFor(2);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 1000ms);
  std::lock_guard lock(answers.mu);
  EXPECT_NE(answers.threads[0], answers.threads[1]);
}

// The first handler throws on its answering thread. The process must survive, and a later request
// must still be answered.
TEST_F(CaptureDeviceTest, AThrowingHandlerDoesNotEndTheProcess) {
  Answers answers;
  AVCaptureDevice::requestAccessForMediaType(AVMediaTypeAudio, [](bool) { throw std::runtime_error("boom"); });
  AVCaptureDevice::requestAccessForMediaType(AVMediaTypeAudio, answers.handler());
  answers.waitFor(1);
}

}  // namespace
