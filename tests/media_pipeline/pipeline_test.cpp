/*
 * Tests MediaPipeline with ScriptedFilter elements that write start, stop, attach and detach
 * events into a shared journal, and that can report a finish status or throw on demand. The
 * fixture builds a pipeline around a shared condition variable and mutex, like a real owner would.
 * The tests check start and stop order, which reported status is kept, that reports raised inside
 * start or stop reach the owner, that stop continues past elements that throw, and that destroying
 * the pipeline detaches its elements.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "../support/log_capture.h"
#include "media_pipeline/media_filter.h"
#include "media_pipeline/media_pipeline.h"

using namespace norva_meetings;

namespace {

// Records start/stop calls into a shared journal; can report a status from inside start or stop,
// and can throw from stop.
class ScriptedFilter : public BaseMediaFilter {
 public:
  // The journal is held by reference, so it must outlive the filter.
  ScriptedFilter(std::string name, std::vector<std::string>& journal) : name(std::move(name)), journal(journal) {}
  void start() override {
    journal.push_back("start " + name);
    // The report fires synchronously, so the pipeline's callback runs inside start on the caller's
    // thread.
    if (reportOnStart) invokeFinishCallback(*reportOnStart);
  }
  void stop() override {
    journal.push_back("stop " + name);
    if (reportOnStop) invokeFinishCallback(*reportOnStop);
    // The throw comes after journaling and reporting, so the journal still shows that stop reached
    // this element.
    if (throwOnStop) throw std::runtime_error("stop failed in " + name);
  }
  void setFilterFinishStatusCallback(FilterFinishStatusCallback callback) override {
    // An empty callback is a detach; the journal records which of the two each call was.
    journal.push_back(std::string(callback ? "attach " : "detach ") + name);
    BaseMediaFilter::setFilterFinishStatusCallback(std::move(callback));
  }
  using BaseMediaFilter::invokeFinishCallback;

  std::string name;
  std::vector<std::string>& journal;
  std::optional<MediaFilterError> reportOnStart;
  std::optional<MediaFilterError> reportOnStop;
  bool throwOnStop = false;
};

struct PipelineFixture : ::testing::Test {
  // The owner waits on this condition variable under this mutex, and the pipeline is given both so
  // it can wake the owner when an element reports.
  std::shared_ptr<std::condition_variable> cv = std::make_shared<std::condition_variable>();
  std::shared_ptr<std::mutex> mutex = std::make_shared<std::mutex>();
  std::shared_ptr<MediaPipeline> pipeline = std::make_shared<MediaPipeline>(cv, mutex);
  std::vector<std::string> journal;

  std::shared_ptr<ScriptedFilter> add(const std::string& name) {
    auto f = std::make_shared<ScriptedFilter>(name, journal);
    pipeline->addFilter(f);
    return f;
  }
};

TEST_F(PipelineFixture, StartsLastAddedFirstAndStopsInAddingOrderOnce) {
  add("A");
  add("B");
  add("C");
  // The clear drops the attach entries that addFilter produced, leaving only start and stop
  // traffic.
  journal.clear();
  pipeline->start();
  pipeline->stop();
  // A second stop adds nothing to the journal.
  pipeline->stop();
  EXPECT_EQ(journal, (std::vector<std::string>{"start C", "start B", "start A", "stop A", "detach A", "stop B",
                                               "detach B", "stop C", "detach C"}));
}

// Success does not hold the slot: a later error replaces it. Once an error is kept, nothing
// replaces it, and any report, even Success, makes hasFinished true.
TEST_F(PipelineFixture, KeepsTheFirstNonZeroStatus) {
  struct Case {
    std::vector<MediaFilterError> reports;
    MediaFilterError expected;
  };
  const Case cases[] = {
      {{Success, PotentialDeviceContextSwitch}, PotentialDeviceContextSwitch},
      {{FileWriteIO, GenericFailure}, FileWriteIO},
      {{GenericFailure, Success}, GenericFailure},
      {{Success}, Success},
  };
  for (const Case& c : cases) {
    auto p = std::make_shared<MediaPipeline>(cv, mutex);
    std::vector<std::string> j;
    auto f = std::make_shared<ScriptedFilter>("F", j);
    p->addFilter(f);
    EXPECT_FALSE(p->hasFinished());
    for (auto status : c.reports) f->invokeFinishCallback(status);
    EXPECT_TRUE(p->hasFinished());
    EXPECT_EQ(p->getPipelineFinishStatus(), c.expected);
    // Stopping detaches f before the next case builds a new pipeline.
    p->stop();
  }
}

TEST_F(PipelineFixture, ReportsFromInsideStartAndStopReachTheOwner) {
  test_support::LogCapture logs;
  auto source = add("source");
  auto sink = add("sink");
  // The Success report comes during start and DiskFull during stop, so the status reads Success at
  // first and DiskFull after stop. The error log prints the status as its number, 512.
  sink->reportOnStart = Success;
  source->reportOnStop = DiskFull;
  pipeline->start();  // the owner does not hold the mutex here, so a report cannot deadlock
  {
    std::unique_lock<std::mutex> lock(*mutex);
    // Reported before anyone waited: the predicate is already true, so this returns at once.
    cv->wait(lock, [&] { return pipeline->hasFinished(); });
  }
  EXPECT_EQ(pipeline->getPipelineFinishStatus(), Success);
  pipeline->stop();
  EXPECT_EQ(pipeline->getPipelineFinishStatus(), DiskFull);
  EXPECT_TRUE(logs.contains(el::Level::Info, "Received notification from a filter about successful completion"));
  EXPECT_TRUE(logs.contains(el::Level::Error, "Media pipeline received an error from an underlying filter: 512"));
}

// A and C both throw, yet B and C are still stopped and detached, and the error rethrown is A's
// because A is stopped first.
TEST_F(PipelineFixture, StopReachesEveryElementWhenOneThrowsAndRethrowsTheFirstError) {
  auto a = add("A");
  auto b = add("B");
  auto c = add("C");
  a->throwOnStop = true;
  c->throwOnStop = true;
  journal.clear();
  try {
    pipeline->stop();
    FAIL() << "stop should rethrow";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "stop failed in A");
  }
  EXPECT_EQ(journal, (std::vector<std::string>{"stop A", "detach A", "stop B", "detach B", "stop C", "detach C"}));
  // Detached: later reports do not reach the pipeline.
  b->invokeFinishCallback(GenericFailure);
  EXPECT_FALSE(pipeline->hasFinished());
}

// The owner may poll the status without the lock while an element reports from its own thread.
TEST_F(PipelineFixture, StatusIsPolledSafelyWhileAnElementReportsFromItsThread) {
  auto source = add("source");
  // The reporter thread reports while the loop below polls the status without taking the mutex.
  std::thread reporter([&] { source->invokeFinishCallback(PotentialDeviceContextSwitch); });
  while (pipeline->getPipelineFinishStatus() == Success) std::this_thread::yield();
  reporter.join();
  EXPECT_TRUE(pipeline->hasFinished());
  EXPECT_EQ(pipeline->getPipelineFinishStatus(), PotentialDeviceContextSwitch);
  pipeline->stop();
}

// An owner that drops a pipeline whose start failed never called stop; an element reporting
// later must not reach the freed pipeline.
TEST_F(PipelineFixture, DroppedWithoutStopDetachesTheElements) {
  auto source = add("source");
  journal.clear();
  // The fixture held the only pipeline pointer, so reset destroys it; the destructor must detach
  // source even though stop was never called.
  pipeline.reset();
  EXPECT_EQ(journal, (std::vector<std::string>{"detach source"}));
  // The report after the pipeline is gone must reach no callback.
  source->invokeFinishCallback(GenericFailure);
}

TEST_F(PipelineFixture, EmptyPipelineStartsAndStopsAndNeverFinishes) {
  pipeline->start();
  pipeline->stop();
  // With no elements nothing ever reports, so the pipeline never finishes and its status stays
  // Success.
  EXPECT_FALSE(pipeline->hasFinished());
  EXPECT_EQ(pipeline->getPipelineFinishStatus(), Success);
}

TEST(MediaTypes, DefaultsAndDescriptionLogLine) {
  const AudioDescription d;
  // All defaults are zero except sampleFormat, which is 1.
  EXPECT_EQ(
      (std::vector<int32_t>{d.sampleRate, d.channels, d.bitsPerSample, d.sampleFormat, d.blockAlign, d.avgBytesPerSec}),
      (std::vector<int32_t>{0, 0, 0, 1, 0, 0}));
  test_support::LogCapture logs;
  LoggingHelper::logMediaTypeDescription({MediaType::undefined, {16000, 1, 16, 1, 2, 32000}});
  LoggingHelper::logMediaTypeDescription({MediaType::pcm, {48000, 2, 32, 0, 8, 384000}});
  // An undefined media type prints an empty name, and sampleFormat does not appear in the line.
  EXPECT_TRUE(logs.contains(el::Level::Info,
                            "MediaType: . Audio Description: SampleRate=16000, Channels=1, "
                            "BitsPerSample=16, BlockAlign=2, AvgBytesPerSec=32000"));
  EXPECT_TRUE(logs.contains(el::Level::Info, "MediaType: pcm. Audio Description: SampleRate=48000"));
}

// Reporting with no callback does nothing. The callback receives the reporting filter, and after
// an empty callback replaces it, reports are dropped again, so only one call is counted.
TEST(MediaTypes, FinishCallbackWithoutOrAfterReplacingDoesNothing) {
  std::vector<std::string> journal;
  ScriptedFilter f("F", journal);
  f.invokeFinishCallback(GenericFailure);  // none set
  int calls = 0;
  f.setFilterFinishStatusCallback([&](IMediaFilter* who, const MediaFilterError&) {
    EXPECT_EQ(who, static_cast<IMediaFilter*>(&f));
    ++calls;
  });
  f.invokeFinishCallback(Success);
  f.setFilterFinishStatusCallback({});
  f.invokeFinishCallback(GenericFailure);
  EXPECT_EQ(calls, 1);
}

}  // namespace
