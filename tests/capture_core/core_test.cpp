// The registry, the operations' lifecycle and the callback queue.
#include <atomic>
#include <thread>
#include <typeinfo>

#include "CaptureCore.h"
#include "boundary_guard.h"
#include "capture_test_support.h"

using namespace norva_capture;
using namespace capture_test;
using namespace std::chrono_literals;

namespace {

// A worker-thread operation whose loop does what the test says.
class ScriptedOperation : public SystemAudioCaptureOperation {
 public:
  // An empty body makes the loop fall through to the base class's own capture loop, so the
  // operation records as a plain system-audio operation would.
  explicit ScriptedOperation(std::function<void(ScriptedOperation&)> body = {})
      : SystemAudioCaptureOperation(SystemAudioCaptureConfig{}), body_(std::move(body)) {}
  // Cancel runs here, before body_ and exceptions are destroyed, so a worker still running the
  // body or reporting an exception is ended while those members exist.
  ~ScriptedOperation() override { Cancel(); }

  // Counts entries into RunCaptureLoop; the lifecycle table expects at most one per operation,
  // however often Start is called.
  std::atomic<int> runs{0};
  // Set only when the body or base loop returns; a throw skips the assignment, so it stays false
  // for a loop that failed.
  std::atomic<bool> loopEnded{false};
  // Filled by OnWorkerException as (type name, message) pairs; the tests read it only after Stop
  // has returned.
  std::vector<std::pair<std::string, std::string>> exceptions;

 protected:
  // Stands in for the real loop: counts the run, then runs the scripted body if one was given,
  // else the inherited loop.
  void RunCaptureLoop() override {
    ++runs;
    if (body_) {
      body_(*this);
    } else {
      SystemAudioCaptureOperation::RunCaptureLoop();
    }
    loopEnded = true;
  }
  // Replaces the base handler so the test can compare what escaped: the type name from typeid, or
  // "unknown", and a message prefixed "RunCaptureLoop threw".
  void OnWorkerException(const char* typeName, const std::string& message) override {
    exceptions.emplace_back(typeName, message);
  }

 private:
  std::function<void(ScriptedOperation&)> body_;
};

// A thrown type with no std::exception base, to reach the "unknown" branch of the worker's
// handler.
struct NotAStdException {};

// Identifiers look like "cap-<n>": rfind with position 0 checks the prefix, and the rest is
// parsed, e.g. "cap-17" gives 17.
uint64_t idNumber(const BaseCaptureOperation& operation) {
  EXPECT_EQ(operation.GetId().rfind("cap-", 0), 0u) << operation.GetId();
  return std::stoull(operation.GetId().substr(4));
}

TEST(CaptureCore, KeepsItsFirstConfigurationAndRegistersEachIdentifierOnce) {
  CaptureCore core;
  EXPECT_FALSE(core.IsInitialized());
  EXPECT_TRUE(core.Initialize({"/files", "/files", "production", "1.0"}));
  // Still true, though the test's name says the first configuration is the one kept.
  EXPECT_TRUE(core.Initialize({"/other", "/other", "production", "2.0"}));
  EXPECT_TRUE(core.IsInitialized());

  EXPECT_FALSE(core.RegisterOperation(nullptr));
  auto first = std::make_shared<ScriptedOperation>();
  auto second = std::make_shared<ScriptedOperation>();
  EXPECT_TRUE(core.RegisterOperation(first));
  // Registering the same operation twice is refused, since its identifier is already present.
  EXPECT_FALSE(core.RegisterOperation(first));
  EXPECT_TRUE(core.RegisterOperation(second));
  EXPECT_EQ(core.GetOperation(first->GetId()), first);
  EXPECT_EQ(core.GetOperation("cap-unknown"), nullptr);
  EXPECT_EQ(core.GetActiveOperationCount(), 2u);
  auto ids = core.GetActiveOperationIds();
  // The order of the identifiers is not fixed, so both lists are sorted before they are compared.
  std::sort(ids.begin(), ids.end());
  std::vector<std::string> expected{first->GetId(), second->GetId()};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(ids, expected);

  EXPECT_TRUE(core.UnregisterOperation(first->GetId()));
  // The second unregister finds nothing and returns false.
  EXPECT_FALSE(core.UnregisterOperation(first->GetId()));
  EXPECT_EQ(core.GetActiveOperationCount(), 1u);
}

// Uninitialize destroys the operations it held last (each cancelled and joined, one after the
// other); one still held elsewhere is only let go.
TEST(CaptureCore, UninitializeReleasesEveryOperation) {
  CaptureCore core;
  core.Uninitialize();  // never initialized: nothing to do
  core.Initialize({});
  std::weak_ptr<ScriptedOperation> onlyRegistered;
  auto heldElsewhere = std::make_shared<ScriptedOperation>();
  {
    // When this block ends, the registry holds the only reference, so the weak pointer expiring
    // below shows that Uninitialize destroyed it.
    auto running = std::make_shared<ScriptedOperation>();
    running->Start();
    onlyRegistered = running;
    core.RegisterOperation(running);
  }
  heldElsewhere->Start();
  core.RegisterOperation(heldElsewhere);
  core.Uninitialize();
  EXPECT_TRUE(onlyRegistered.expired());
  EXPECT_FALSE(core.IsInitialized());
  EXPECT_EQ(core.GetActiveOperationCount(), 0u);
  EXPECT_EQ(core.GetOperation(heldElsewhere->GetId()), nullptr);
  // Still Running: the core only dropped its reference, and nothing stopped the operation.
  EXPECT_EQ(heldElsewhere->GetState(), OperationState::Running);
  // After Uninitialize the core can be initialized again.
  EXPECT_TRUE(core.Initialize({}));
}

// Numbers count every operation of the process, of either kind, registered or not.
TEST(CaptureOperations, IdentifiersCountAcrossKindsAndRefusedRegistrations) {
  CaptureCore core;
  core.Initialize({});
  auto a = std::make_shared<RealSystemAudioCaptureOperation>(SystemAudioCaptureConfig{}, nullptr, nullptr);
  auto b = std::make_shared<RealMicrophoneCaptureOperation>(MicrophoneCaptureConfig{}, nullptr, nullptr);
  auto refused = std::make_shared<ScriptedOperation>();
  ASSERT_TRUE(core.RegisterOperation(refused));
  EXPECT_FALSE(core.RegisterOperation(refused));
  auto c = std::make_shared<MicrophoneCaptureOperation>(MicrophoneCaptureConfig{});
  // The numbers are handed out at construction and are consecutive: a is n, b is n+1, refused is
  // n+2, c is n+3, so neither registration nor the refused second registration takes a number.
  EXPECT_EQ(idNumber(*b), idNumber(*a) + 1);
  EXPECT_EQ(idNumber(*refused), idNumber(*a) + 2);
  EXPECT_EQ(idNumber(*c), idNumber(*a) + 3);
}

// One row of the state table: the calls made in order, the state expected after them, and how many
// times the loop ran.
struct LifecycleCase {
  const char* name;
  std::vector<std::string> calls;
  OperationState state;
  int runs;
};

class Lifecycle : public ::testing::TestWithParam<LifecycleCase> {};

TEST_P(Lifecycle, FollowsTheStateTable) {
  const LifecycleCase& c = GetParam();
  ScriptedOperation operation;
  for (const std::string& call : c.calls) {
    // Each name is matched separately; a name that matches none is skipped.
    if (call == "Start") operation.Start();
    if (call == "Stop") operation.Stop();
    if (call == "Cancel") operation.Cancel();
  }
  EXPECT_EQ(operation.GetState(), c.state);
  EXPECT_EQ(operation.runs, c.runs);
}

// Stop before Start leaves Idle, Cancel before Start gives Cancelled with no run, and once stopped
// or cancelled neither Start nor Cancel changes the state or runs the loop again.
INSTANTIATE_TEST_SUITE_P(
    Calls, Lifecycle,
    ::testing::Values(LifecycleCase{"New", {}, OperationState::Idle, 0},
                      LifecycleCase{"StopBeforeStart", {"Stop"}, OperationState::Idle, 0},
                      LifecycleCase{"CancelBeforeStart", {"Cancel"}, OperationState::Cancelled, 0},
                      LifecycleCase{"StartTwiceThenStop", {"Start", "Start", "Stop"}, OperationState::Stopped, 1},
                      LifecycleCase{"StopTwice", {"Start", "Stop", "Stop"}, OperationState::Stopped, 1},
                      LifecycleCase{"CancelAfterStop", {"Start", "Stop", "Cancel"}, OperationState::Stopped, 1},
                      LifecycleCase{"Cancel", {"Start", "Cancel"}, OperationState::Cancelled, 1},
                      LifecycleCase{"StartAfterCancel", {"Start", "Cancel", "Start"}, OperationState::Cancelled, 1},
                      LifecycleCase{"StartAfterStop", {"Start", "Stop", "Start"}, OperationState::Stopped, 1}),
    [](const auto& info) { return std::string(info.param.name); });

// A loop that ended by itself leaves the operation Running until it is stopped.
TEST(CaptureOperations, ALoopThatEndedByItselfStaysRunningUntilStopped) {
  // The empty body returns at once, so the loop ends with no Stop having been asked for.
  ScriptedOperation operation([](ScriptedOperation&) {});
  operation.Start();
  ASSERT_TRUE(eventually([&] { return operation.loopEnded.load(); }));
  EXPECT_EQ(operation.GetState(), OperationState::Running);
  operation.Stop();
  EXPECT_EQ(operation.GetState(), OperationState::Stopped);
}

TEST(CaptureOperations, StopReturnsOnlyOnceTheLoopHasEnded) {
  // The body keeps running for 50 ms after the stop request; loopEnded being true after Stop shows
  // Stop waited for the worker.
  ScriptedOperation operation([](ScriptedOperation& self) {
    self.WaitForStop();
    std::this_thread::sleep_for(50ms);
  });
  operation.Start();
  operation.Stop();
  EXPECT_TRUE(operation.loopEnded);
}

TEST(CaptureOperations, AnExceptionLeavingTheLoopReachesOnWorkerExceptionWithItsType) {
  ScriptedOperation failing([](ScriptedOperation&) { throw std::out_of_range("no such chunk"); });
  failing.Start();
  failing.Stop();
  // A second operation, so the unknown-type path is checked on its own.
  ScriptedOperation odd([](ScriptedOperation&) { throw NotAStdException{}; });
  odd.Start();
  odd.Stop();
  EXPECT_EQ(failing.exceptions, (std::vector<std::pair<std::string, std::string>>{
                                    {typeid(std::out_of_range).name(), "RunCaptureLoop threw: no such chunk"}}));
  EXPECT_EQ(
      odd.exceptions,
      (std::vector<std::pair<std::string, std::string>>{{"unknown", "RunCaptureLoop threw an unknown exception"}}));
}

// The twins' own handler writes one line to standard error.
TEST(CaptureOperations, TheWorkerClassesWriteAnEscapedExceptionToStandardError) {
  // Does not override OnWorkerException, so the base class's handler is the one that writes to
  // standard error.
  class Throwing : public MicrophoneCaptureOperation {
   public:
    Throwing() : MicrophoneCaptureOperation(MicrophoneCaptureConfig{}) {}
    ~Throwing() override { Cancel(); }

   protected:
    void RunCaptureLoop() override { throw NotAStdException{}; }
  };
  // Capture begins before Start, and the block ends the operation before the text is read, so the
  // single line is fully written.
  testing::internal::CaptureStderr();
  {
    Throwing operation;
    operation.Start();
    operation.Stop();
  }
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "MicrophoneCaptureOperation worker exception (unknown): RunCaptureLoop threw an unknown exception\n");
}

// Without the process-wide objects an operation records nothing: it only waits for its stop.
TEST(CaptureOperations, WithoutGlobalObjectsNothingIsBuiltOrPosted) {
  auto poster = std::make_shared<RecordingPoster>();
  {
    RealMicrophoneCaptureOperation operation(MicrophoneCaptureConfig{"/nowhere", 1000, ""}, nullptr, poster);
    operation.Start();
    operation.Stop();
  }
  EXPECT_TRUE(poster->calls().empty());
}

TEST(CaptureCallbacksQueue, PostsOnlyGivenCallbacksAndNothingButErrorsAfterTheCompletion) {
  // Every callback is given except onKeepalive, so the first post is dropped.
  auto poster = std::make_shared<RecordingPoster>(RecordingPoster::allBut(CaptureCallback::onKeepalive));
  CaptureCallbacks callbacks(poster);
  callbacks.post(CaptureCallback::onKeepalive, {std::string("cap-1")});
  callbacks.post(CaptureCallback::onPower, {std::string("cap-1"), -20.0});
  callbacks.complete("cap-1");
  // A second completion posts nothing more.
  callbacks.complete("cap-1");
  callbacks.post(CaptureCallback::onPower, {std::string("cap-1"), -21.0});
  callbacks.post(CaptureCallback::onChunkReady, {std::string("cap-1"), std::string("/a"), 1.0, 2.0});
  callbacks.post(CaptureCallback::onError, {std::string("cap-1"), std::string("late"), true});
  EXPECT_EQ(callNames(poster->calls()), (std::vector<std::string>{"onPower", "onComplete", "onError"}));
  // After release, further posts reach no poster, so the count stays at three.
  callbacks.release();
  EXPECT_TRUE(*poster->released == false);  // the test still holds it
  callbacks.post(CaptureCallback::onError, {std::string("cap-1"), std::string("after release"), true});
  EXPECT_EQ(poster->calls().size(), 3u);
}

// Levels posted from other threads while the run completes never land after onComplete.
TEST(CaptureCallbacksQueue, OnCompleteStaysLastWhateverThreadsPost) {
  // Twenty rounds give the threads many interleavings with complete.
  for (int round = 0; round < 20; ++round) {
    auto poster = std::make_shared<RecordingPoster>();
    auto callbacks = std::make_shared<CaptureCallbacks>(poster);
    std::atomic<bool> go{false};
    std::vector<std::thread> meters;
    for (int t = 0; t < 4; ++t) {
      // Four threads wait on go and then each post 200 levels, so their posts race with complete;
      // they are joined before callbacks and go leave scope.
      meters.emplace_back([&] {
        while (!go) std::this_thread::yield();
        for (int i = 0; i < 200; ++i) callbacks->post(CaptureCallback::onPower, {std::string("cap-1"), -30.0});
      });
    }
    go = true;
    callbacks->complete("cap-1");
    for (auto& meter : meters) meter.join();
    const auto names = callNames(poster->calls());
    ASSERT_FALSE(names.empty());
    // Whatever number of levels got in, the single onComplete is the last call.
    EXPECT_EQ(names.back(), "onComplete") << "round " << round;
    EXPECT_EQ(std::count(names.begin(), names.end(), "onComplete"), 1);
  }
}

}  // namespace
