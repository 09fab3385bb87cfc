/*
 * Drives the engine's run-and-wait functions (runPipelineToEnd, waitForPipeline, runFileJobToEnd)
 * with stub filters that write their starts and stops into one shared journal, or report a status
 * through invokeFinishCallback, either inside start or from a thread of their own. The expected
 * journals show the pipeline starting filters in reverse of the order they were added and stopping
 * them in that order. Every wait here shares the fixture's condition variable and mutex, which the
 * pipeline was built with. Further checks cover a stop request, a staged output replaced only on
 * Success, write failures rethrown at stop, and the status-to-exit-value table.
 */
#include "engine/pipeline_execution.h"

#include <gtest/gtest.h>

#include <atomic>
#include <exception>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "../support/files.h"
#include "media_pipeline/file_write_errors.h"
#include "media_pipeline/media_filter.h"
#include "string_utils.h"

using namespace norva_meetings;

namespace {

// Records starts and stops in one shared journal; can throw from start or report from it.
class JournalFilter : public BaseMediaFilter {
 public:
  // The journal is held by reference, so the fixture's vector must outlive every filter that
  // writes into it.
  JournalFilter(std::string name, std::vector<std::string>& journal) : name(std::move(name)), journal(journal) {}
  void start() override {
    journal.push_back("start " + name);
    // The start is journaled before the throw, so a failed start still appears in the order
    // checks.
    if (throwOnStart) throw std::runtime_error(name + " cannot start");
    // This reports on the starting thread, before start returns, so the run must already be able
    // to take a report while it is still starting filters.
    if (reportOnStart) invokeFinishCallback(*reportOnStart);
  }
  void stop() override { journal.push_back("stop " + name); }

  bool throwOnStart = false;
  // Unset means start reports nothing.
  std::optional<MediaFilterError> reportOnStart;

 private:
  std::string name;
  std::vector<std::string>& journal;
};

// Stands in for a recorder: the run polls isStopRequested after a wake-up, and the flag is atomic
// because another thread sets it while the waiter reads it.
class StopSwitch : public IStopRequestReceiver {
 public:
  bool isStopRequested() override { return requested; }
  std::atomic<bool> requested{false};
};

class PipelineExecutionTest : public testing::Test {
 protected:
  // Adds each filter at the end of the pipeline, so the journal shows the run's order against the
  // order of the add calls.
  std::shared_ptr<JournalFilter> add(const std::string& name) {
    auto filter = std::make_shared<JournalFilter>(name, journal);
    pipeline->addFilter(filter);
    return filter;
  }

  std::shared_ptr<std::condition_variable> cv = std::make_shared<std::condition_variable>();
  std::shared_ptr<std::mutex> mutex = std::make_shared<std::mutex>();
  // Built on the same condition variable and mutex that the tests hand to the run functions, so a
  // finish report wakes the waiter.
  std::shared_ptr<MediaPipeline> pipeline = std::make_shared<MediaPipeline>(cv, mutex);
  std::vector<std::string> journal;
};

TEST_F(PipelineExecutionTest, AFailedStartStopsWhatWasStartedThenPassesTheErrorOn) {
  auto source = add("source");
  add("mixer");
  add("sink");
  source->throwOnStart = true;
  EXPECT_THROW(
      {
        try {
          runPipelineToEnd(*pipeline, cv, mutex, nullptr);
        } catch (const std::runtime_error& e) {
          EXPECT_STREQ(e.what(), "source cannot start");
          throw;
        }
      },
      std::runtime_error);
  // Added source, mixer, sink; started sink first and source last; the source's throw then stops
  // source, mixer and sink in adding order before the exception is rethrown.
  EXPECT_EQ(journal, (std::vector<std::string>{"start sink", "start mixer", "start source", "stop source", "stop mixer",
                                               "stop sink"}));
}

TEST_F(PipelineExecutionTest, AReportFromInsideStartEndsTheWait) {
  add("source")->reportOnStart = MediaFilterError::DiskFull;
  add("sink");
  EXPECT_EQ(runPipelineToEnd(*pipeline, cv, mutex, nullptr), MediaFilterError::DiskFull);
  // The sink, started first, is stopped last even when the wait ended during the source's start.
  EXPECT_EQ(journal.back(), "stop sink");
}

TEST_F(PipelineExecutionTest, AReportFromAnotherThreadEndsTheWait) {
  // Reports from a thread of its own, as file sources do, once the pipeline runs.
  class ThreadedSource : public BaseMediaFilter {
   public:
    void start() override {
      // The worker sleeps 10 ms before reporting, so the report comes after start has returned,
      // while the run is already waiting.
      worker = std::thread([this] {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        invokeFinishCallback(MediaFilterError::FileWriteIO);
      });
    }
    void stop() override {
      // stop joins the worker so the thread never outlives the filter that owns it.
      if (worker.joinable()) worker.join();
    }

   private:
    std::thread worker;
  };
  pipeline->addFilter(std::make_shared<ThreadedSource>());
  add("sink");
  EXPECT_EQ(runPipelineToEnd(*pipeline, cv, mutex, nullptr), MediaFilterError::FileWriteIO);
}

TEST_F(PipelineExecutionTest, AStopRequestEndsTheWaitAndCountsAsSuccess) {
  add("source");
  auto wrapper = std::make_shared<AudioRecorderWrapper>();
  auto stopper = std::make_shared<StopSwitch>();
  wrapper->recorder = stopper;
  wrapper->pipeline = pipeline;
  // The flag is set before the notify, and the notify is sent under the shared mutex, so the
  // waiter cannot check the flag and then miss the wake-up.
  std::thread signal([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    stopper->requested = true;
    std::lock_guard<std::mutex> lock(*mutex);
    cv->notify_all();
  });
  // A stop request ends the wait with Success rather than an error, and the pipeline's filters are
  // still stopped.
  EXPECT_EQ(waitForPipeline(wrapper, cv, mutex), MediaFilterError::Success);
  signal.join();
  EXPECT_EQ(journal.back(), "stop source");
}

TEST_F(PipelineExecutionTest, NoPipelineIsACreationFailure) {
  try {
    // A wrapper whose pipeline was never set is taken as a failed build and thrown as such.
    waitForPipeline(std::make_shared<AudioRecorderWrapper>(), cv, mutex);
    FAIL() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Pipeline creation failed.");
  }
}

TEST_F(PipelineExecutionTest, TheOutputTakesItsNameOnlyAfterSuccess) {
  TempDir dir;
  const auto finalPath = dir.path() / "out.wav";
  for (const MediaFilterError status : {MediaFilterError::DiskFull, MediaFilterError::Success}) {
    SCOPED_TRACE(static_cast<int>(status));
    // Each round starts with an existing final file holding "earlier", so the test can see whether
    // it was replaced.
    writeFile(finalPath, "earlier");
    pipeline = std::make_shared<MediaPipeline>(cv, mutex);
    journal.clear();
    add("source")->reportOnStart = status;
    auto wrapper = std::make_shared<AudioRecorderWrapper>();
    wrapper->pipeline = pipeline;
    wrapper->output = std::make_shared<StagedFile>(stringToWstring(finalPath.native()));
    // The test writes "new" into the staged temporary path in place of a real sink.
    writeFile(pathFromUtf8(wstringToString(wrapper->output->temporaryPath())), "new");
    EXPECT_EQ(waitForPipeline(wrapper, cv, mutex), status);
    // The wrapper, and with it the staged file, is released before the final file is read.
    wrapper.reset();
    EXPECT_EQ(readFile(finalPath), status == MediaFilterError::Success ? "new" : "earlier");
    // Only the final file is left in either round: no temporary remains after DiskFull or Success.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
  }
}

// A sink raises its write failure again when stopped. Where the pipeline already ended with that
// failure's status, a file job ends with it (and the exit table's row for it); a failure met only
// at the stop, another one, or a recording's, passes on as an exception.
TEST_F(PipelineExecutionTest, AWriteFailureRaisedAgainAtTheStopEndsAFileJobWithItsStatus) {
  // Rethrows the same stored exception at each stop, as a sink does with its write failure.
  class FailingSink : public BaseMediaFilter {
   public:
    explicit FailingSink(std::exception_ptr error) : error(std::move(error)) {}
    void start() override {}
    void stop() override { std::rethrow_exception(error); }

   private:
    std::exception_ptr error;
  };
  const auto diskFull = std::make_exception_ptr(FileWriteDiskFullError("/x/out.wav", "Failed to flush audio data"));
  const auto ioError = std::make_exception_ptr(FileWriteIOError("/x/out.wav", 5, "Input/output error", "write"));
  const auto other = std::make_exception_ptr(std::runtime_error("not a write"));
  struct Case {
    MediaFilterError reported;
    std::exception_ptr raised;
    std::optional<MediaFilterError> status;  // none: the exception passes on
  };
  // A status comes back only when the reported status matches the exception's kind: DiskFull with
  // the disk-full error, FileWriteIO with the I/O error. A mismatch, a failure met only at stop
  // after Success or GenericFailure, or a non-write exception propagates.
  const Case cases[] = {
      {MediaFilterError::DiskFull, diskFull, MediaFilterError::DiskFull},
      {MediaFilterError::FileWriteIO, ioError, MediaFilterError::FileWriteIO},
      {MediaFilterError::Success, diskFull, std::nullopt},
      {MediaFilterError::GenericFailure, diskFull, std::nullopt},
      {MediaFilterError::DiskFull, ioError, std::nullopt},
      {MediaFilterError::DiskFull, other, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.reported));
    pipeline = std::make_shared<MediaPipeline>(cv, mutex);
    add("source")->reportOnStart = c.reported;
    pipeline->addFilter(std::make_shared<FailingSink>(c.raised));
    if (c.status) {
      EXPECT_EQ(runFileJobToEnd(*pipeline, cv, mutex), *c.status);
    } else {
      EXPECT_ANY_THROW(runFileJobToEnd(*pipeline, cv, mutex));
    }
  }
  // The same matching DiskFull pair run through runPipelineToEnd, the recording path, still throws
  // the disk-full exception itself.
  pipeline = std::make_shared<MediaPipeline>(cv, mutex);
  add("source")->reportOnStart = MediaFilterError::DiskFull;
  pipeline->addFilter(std::make_shared<FailingSink>(diskFull));
  EXPECT_THROW(runPipelineToEnd(*pipeline, cv, mutex, nullptr), FileWriteDiskFullError);
}

// Success maps to 0 and each write failure to its own value; every other listed status shares -3.
TEST(ExitValueTest, StatusTable) {
  EXPECT_EQ(exitValueForStatus(MediaFilterError::Success), 0);
  EXPECT_EQ(exitValueForStatus(MediaFilterError::FileWriteIO), -6);
  EXPECT_EQ(exitValueForStatus(MediaFilterError::DiskFull), -5);
  EXPECT_EQ(exitValueForStatus(MediaFilterError::GenericFailure), -3);
  EXPECT_EQ(exitValueForStatus(MediaFilterError::PotentialDeviceContextSwitch), -3);
  EXPECT_EQ(exitValueForStatus(MediaFilterError::InvalidTimestamp), -3);
}

}  // namespace
