// Both recording loops around pipelines that do what the test scripts: how a finish status ends or
// rebuilds the recording, the settle delays, stops at every phase, wake-ups of the wait, failures
// of the build, start and stop, exceptions inside the loop, and folders that are not what they seem.
#include <filesystem>
#include <regex>

#include "../support/files.h"
#include "boundary_guard.h"
#include "capture_test_support.h"

using namespace norva_capture;
using namespace capture_test;
using namespace std::chrono_literals;
using norva_meetings::MediaFilterError;
namespace fs = std::filesystem;

namespace {

class Loop : public CaptureTest, public ::testing::WithParamInterface<Kind> {
 protected:
  Kind kind() const { return GetParam(); }
  const char* prefix() const { return kind() == Kind::SystemAudio ? "[capture] " : "[mic-capture] "; }
  const char* builderName() const {
    return kind() == Kind::SystemAudio ? "buildSystemAudioRecording" : "buildMicrophoneRecording";
  }
  // A finished chunk of this kind (or another) dropped into a folder.
  static std::string chunkName(double start, double end, const char* suffix) {
    char text[96];
    std::snprintf(text, sizeof text, "%.7f-%.7f%s", start, end, suffix);
    return text;
  }
  fs::path placeChunk(double start, const fs::path& folder, const char* suffix = nullptr) const {
    const fs::path path = folder / chunkName(start, start + 2, suffix ? suffix : chunkSuffix(kind()));
    writeFile(path, "RIFF");
    return path;
  }
  static ScriptedPipeline::Script finishing(MediaFilterError status) {
    ScriptedPipeline::Script script;
    script.finishOnStart = status;
    return script;
  }
  static ScriptedPipeline::Script running() { return {}; }
};

std::string kindParamName(const ::testing::TestParamInfo<Kind>& info) { return kindName(info.param); }

// What a pipeline's end status makes of the recording: one onError with the status's name, fatal
// for retry, disk-full and write failures, and the run ends with onComplete.
TEST_P(Loop, AFailureStatusIsReportedOnceAndEndsTheRun) {
  struct Case {
    MediaFilterError status;
    const char* name;
    bool fatal;
  };
  const Case cases[] = {{MediaFilterError::HResult, "hresult", false},
                        {MediaFilterError::GenericFailure, "generic-failure", false},
                        {static_cast<MediaFilterError>(7), "generic-failure", false},
                        {MediaFilterError::UnsupportedFormat, "unsupported-format", false},
                        {MediaFilterError::UnsupportedSource, "unsupported-source", false},
                        {MediaFilterError::InvalidTimestamp, "invalid-timestamp", false},
                        {MediaFilterError::RetryAction, "retry-action", true},
                        {MediaFilterError::DiskFull, "disk-full", true},
                        {MediaFilterError::FileWriteIO, "file-write-io", true}};
  for (const Case& c : cases) {
    const int code = static_cast<int>(c.status);
    SCOPED_TRACE(code);
    auto poster = std::make_shared<RecordingPoster>();
    auto operation = makeOperation(kind(), poster, scripted({finishing(c.status)}));
    operation->Start();
    ASSERT_TRUE(poster->waitForCount(CaptureCallback::onComplete, 1));
    operation->Stop();
    const auto calls = poster->calls();
    ASSERT_EQ(callNames(calls), (std::vector<std::string>{"onError", "onComplete"}));
    EXPECT_EQ(calls[0].text(0), operation->GetId());
    EXPECT_EQ(calls[0].text(1),
              std::string("pipeline failed mid-capture: ") + c.name + " (code=" + std::to_string(code) + ")");
    EXPECT_EQ(calls[0].flag(2), c.fatal);
    EXPECT_EQ(calls[1].text(0), operation->GetId());
  }
}

// Quick device switches double the wait before the rebuild up to 1.5 s; a pipeline that ran a
// second or more starts the doubling over.
TEST_P(Loop, RebuildsAfterADeviceSwitchWithGrowingSettleDelays) {
  ScriptedPipeline::Script ranASecond = finishing(MediaFilterError::PotentialDeviceContextSwitch);
  ranASecond.onStop = [this] { clock->advance(1s); };
  const auto quick = finishing(MediaFilterError::PotentialDeviceContextSwitch);
  auto poster = std::make_shared<RecordingPoster>();
  LogCapture logs;
  auto operation = makeOperation(kind(), poster, scripted({quick, quick, quick, quick, ranASecond, running()}));
  operation->Start();
  ASSERT_TRUE(waitForBuilds(6));
  operation->Stop();

  std::vector<int> settles;
  const std::regex line(std::string(R"(\[)") + (kind() == Kind::SystemAudio ? "capture" : "mic-capture") +
                        R"(\] PotentialDeviceContextSwitch \(device change\) after \d+ms )"
                        "\u2014"
                        R"( rebuilding on current default device after (\d+)ms settle)");
  for (const std::string& text : logs.find(el::Level::Info, prefix())) {
    std::smatch m;
    if (std::regex_match(text, m, line)) settles.push_back(std::stoi(m[1].str()));
  }
  EXPECT_EQ(settles, (std::vector<int>{400, 800, 1500, 1500, 200}));
  int slept = 0;
  for (const auto s : clock->sleeps()) {
    EXPECT_LE(s.count(), 50);
    slept += static_cast<int>(s.count());
  }
  EXPECT_EQ(slept, 400 + 800 + 1500 + 1500 + 200);
  EXPECT_EQ(callNames(poster->calls()), std::vector<std::string>{"onComplete"});
  for (size_t i = 0; i + 1 < builds().size(); ++i) EXPECT_EQ(scriptedBuild(i)->stops(), 1) << i;
}

TEST_P(Loop, AStopDuringTheSettleDelayEndsWithoutARebuild) {
  auto poster = std::make_shared<RecordingPoster>();
  auto operation = makeOperation(kind(), poster, scripted({finishing(MediaFilterError::PotentialDeviceContextSwitch)}));
  std::thread stopper;
  clock->onSleep([&] {
    if (stopper.joinable()) return;
    stopper = stopFromAnotherThread(*operation);
    waitForStopRequest(*operation);
  });
  operation->Start();
  ASSERT_TRUE(poster->waitForCount(CaptureCallback::onComplete, 1));
  stopper.join();
  EXPECT_EQ(builds().size(), 1u);
  EXPECT_EQ(clock->sleeps().size(), 1u);
  EXPECT_EQ(callNames(poster->calls()), std::vector<std::string>{"onComplete"});
  EXPECT_EQ(operation->GetState(), OperationState::Stopped);
}

// A stop that comes before the wait loop: no tick, but the pipeline is still stopped, the folder
// listed once more and onComplete posted.
TEST_P(Loop, AStopBeforeTheWaitLoopStillStopsPollsAndCompletes) {
  const fs::path chunk = placeChunk(1700000000, output->path());
  ScriptedPipeline::Script script;
  std::thread stopper;
  std::shared_ptr<BaseCaptureOperation> operation;
  script.onStart = [&] {
    stopper = stopFromAnotherThread(*operation);
    waitForStopRequest(*operation);
  };
  auto poster = std::make_shared<RecordingPoster>();
  operation = makeOperation(kind(), poster, scripted({script}));
  operation->Start();
  ASSERT_TRUE(poster->waitForCount(CaptureCallback::onComplete, 1));
  stopper.join();
  EXPECT_EQ(clock->waits(), 0u);
  EXPECT_EQ(scriptedBuild(0)->stops(), 1);
  const auto calls = poster->calls();
  ASSERT_EQ(callNames(calls), (std::vector<std::string>{"onChunkReady", "onComplete"}));
  EXPECT_EQ(calls[0].text(1), chunk.string());
}

// A wake-up of the wait without a finish or a stop request is no end of the recording.
TEST_P(Loop, ASpuriousWakeUpDoesNotEndTheRecording) {
  auto poster = std::make_shared<RecordingPoster>();
  auto operation = makeOperation(kind(), poster, scripted({running()}));
  operation->Start();
  ASSERT_TRUE(clock->waitForWaits(1));
  const Built built = builds().at(0);
  for (int i = 0; i < 5; ++i) {
    {
      std::lock_guard lock(*built.mutex);
      built.condition->notify_all();
    }
    std::this_thread::sleep_for(30ms);
  }
  ASSERT_TRUE(clock->waitForWaits(clock->waits() + 2));
  EXPECT_TRUE(poster->calls().empty());
  EXPECT_EQ(scriptedBuild(0)->stops(), 0);
  operation->Stop();
  EXPECT_EQ(callNames(poster->calls()), std::vector<std::string>{"onComplete"});
}

// The pipeline finishes while the loop lists the folder, so its notification finds nobody waiting:
// the next tick still finds the finish and rebuilds.
TEST_P(Loop, AFinishDuringAPollIsFoundAtTheNextTick) {
  placeChunk(1700000000, output->path());
  auto poster = std::make_shared<RecordingPoster>();
  poster->onPost([this](const PostedCall& call) {
    if (call.callback == CaptureCallback::onChunkReady)
      scriptedBuild(builds().size() - 1)->finish(MediaFilterError::PotentialDeviceContextSwitch);
  });
  LogCapture logs;
  auto operation = makeOperation(kind(), poster, scripted({running()}));
  operation->Start();
  ASSERT_TRUE(waitForBuilds(2));
  // A second lost notification, after the rebuild.
  placeChunk(1700000010, output->path());
  ASSERT_TRUE(waitForBuilds(3));
  poster->onPost({});
  operation->Stop();
  EXPECT_EQ(scriptedBuild(0)->stops(), 1);
  EXPECT_TRUE(poster->callsOf(CaptureCallback::onError).empty());

  const auto warnings = logs.find(el::Level::Warning, prefix());
  if (kind() == Kind::SystemAudio) {
    ASSERT_EQ(warnings.size(), 2u);
    EXPECT_EQ(warnings[0].rfind("[capture] pipeline finish found by state re-read, not by notification \u2014 a "
                                "condvar wakeup was lost (recovered); pollTicks=1 lastPollEntries=1 lastPollMs=",
                                0),
              0u)
        << warnings[0];
    // Only the first of the process reaches the reporter.
    const auto events = eventsWith("Capture pipeline finish notification lost (recovered)");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_NE(events[0].find(R"("pipelineStatus":"50")"), std::string::npos) << events[0];
    EXPECT_NE(events[0].find(R"("pollTicks":"1")"), std::string::npos) << events[0];
  } else {
    EXPECT_TRUE(warnings.empty());
  }
}

// Failures of the build, the start and the stop: reported, not fatal; a failed build or start ends
// the run, a failed stop does not change how it ends.
TEST_P(Loop, BuildStartAndStopFailuresAreReported) {
  struct Case {
    const char* name;
    Factory factory;
    std::string message;
  };
  ScriptedPipeline::Script failingStart;
  failingStart.throwOnStart = true;
  const Case cases[] = {
      {"BuilderThrows",
       [](BuildCall&) -> std::shared_ptr<norva_meetings::MediaPipeline> { throw std::runtime_error("no tap today"); },
       std::string(builderName()) + " threw: no tap today"},
      {"BuilderThrowsNoStdException", [](BuildCall&) -> std::shared_ptr<norva_meetings::MediaPipeline> { throw 42; },
       std::string(builderName()) + " threw unknown exception"},
      {"BuilderReturnsNothing", [](BuildCall&) { return std::shared_ptr<norva_meetings::MediaPipeline>(); },
       std::string(builderName()) + " returned null pipeline"},
      {"StartThrows", scripted({failingStart}), "pipeline->start() threw: the device would not start"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto poster = std::make_shared<RecordingPoster>();
    LogCapture logs;
    auto operation = makeOperation(kind(), poster, c.factory);
    operation->Start();
    ASSERT_TRUE(poster->waitForCount(CaptureCallback::onComplete, 1));
    const auto calls = poster->calls();
    ASSERT_EQ(callNames(calls), (std::vector<std::string>{"onError", "onComplete"}));
    EXPECT_EQ(calls[0].text(1), c.message);
    EXPECT_FALSE(calls[0].flag(2));
    EXPECT_TRUE(logs.contains(el::Level::Error, prefix() + c.message));
    EXPECT_FALSE(logs.contains(el::Level::Info, std::string(prefix()) + "RunCaptureLoop returning"));
    // The worker has ended by itself; the operation is Running until it is stopped.
    EXPECT_EQ(operation->GetState(), OperationState::Running);
    operation->Stop();
  }

  ScriptedPipeline::Script failingStop;
  failingStop.throwOnStop = true;
  auto poster = std::make_shared<RecordingPoster>();
  auto operation = makeOperation(kind(), poster, scripted({failingStop}));
  operation->Start();
  ASSERT_TRUE(clock->waitForWaits(1));
  operation->Stop();
  const auto calls = poster->calls();
  ASSERT_EQ(callNames(calls), (std::vector<std::string>{"onError", "onComplete"}));
  EXPECT_EQ(calls[0].text(1), "pipeline->stop() threw: the device would not stop");
  EXPECT_FALSE(calls[0].flag(2));
}

// A stop while the pipeline is still being built or started: the build (or start) that the stop
// ended is no failure of the recording, so nothing but onComplete follows. The system-audio build
// sees the stop through its source's hooks, as the tap's set-up retries do.
TEST_P(Loop, ABuildOrStartThatAStopEndsIsNotReported) {
  struct Case {
    const char* name;
    bool inStart;
  };
  for (const Case& c : {Case{"Build", false}, Case{"Start", true}}) {
    SCOPED_TRACE(c.name);
    std::shared_ptr<BaseCaptureOperation> operation;
    std::atomic<bool> entered{false};
    std::atomic<bool> sawStop{false};
    // Blocks until the stop is requested, as a set-up that keeps failing would go on retrying.
    auto untilStopped = [&](const norva_meetings::SystemAudioSourceHooks& hooks) {
      entered = true;
      if (kind() == Kind::SystemAudio) {
        sawStop = eventually([&] { return hooks.setupAbandoned && hooks.setupAbandoned(); });
      } else {
        waitForStopRequest(*operation);
        sawStop = true;
      }
    };
    Factory factory;
    if (c.inStart) {
      factory = [&](BuildCall& call) -> std::shared_ptr<norva_meetings::MediaPipeline> {
        ScriptedPipeline::Script script;
        script.throwOnStart = true;
        script.onStart = [&, hooks = call.sourceHooks] { untilStopped(hooks); };
        return std::make_shared<ScriptedPipeline>(call.condition, call.mutex, script);
      };
    } else {
      factory = [&](BuildCall& call) -> std::shared_ptr<norva_meetings::MediaPipeline> {
        untilStopped(call.sourceHooks);
        throw std::runtime_error("Exceeded maximum retries to set up audio tap");
      };
    }
    auto poster = std::make_shared<RecordingPoster>();
    LogCapture logs;
    operation = makeOperation(kind(), poster, factory);
    operation->Start();
    ASSERT_TRUE(eventually([&] { return entered.load(); }));
    operation->Stop();
    EXPECT_TRUE(sawStop);
    EXPECT_EQ(callNames(poster->calls()), std::vector<std::string>{"onComplete"});
    EXPECT_TRUE(logs.contains(el::Level::Info, std::string(prefix()) + "RunCaptureLoop returning"));
  }
}

struct BoundaryRecord {
  std::string boundary;
  std::string type;
  std::string what;
};
std::vector<BoundaryRecord> g_boundaryReports;
void recordBoundaryReport(const norva_napi::BoundaryReport& report) {
  g_boundaryReports.push_back({report.boundary, report.type, report.what});
}

// An exception inside the loop: the pipeline is still stopped and the folder listed once more
// before onComplete. The system-audio loop reports it as a fatal error before onComplete; from the
// microphone loop it escapes, so onComplete comes first and the worker's report follows.
TEST_P(Loop, AnExceptionInsideTheLoopStillStopsAndPollsBeforeCompleting) {
  placeChunk(1700000000, output->path());
  placeChunk(1700000010, output->path());
  auto poster = std::make_shared<RecordingPoster>();
  auto thrown = std::make_shared<std::atomic<bool>>(false);
  poster->onPost([thrown](const PostedCall& call) {
    if (call.callback == CaptureCallback::onChunkReady && !thrown->exchange(true))
      throw std::runtime_error("the host went away");
  });
  g_boundaryReports.clear();
  norva_napi::exceptionReporterSlot().store(&recordBoundaryReport);
  auto operation = makeOperation(kind(), poster, scripted({running()}));
  operation->Start();
  ASSERT_TRUE(poster->waitFor([](const std::vector<PostedCall>& calls) {
    return std::count_if(calls.begin(), calls.end(),
                         [](const PostedCall& c) { return c.callback == CaptureCallback::onError; }) == 1 &&
           std::count_if(calls.begin(), calls.end(),
                         [](const PostedCall& c) { return c.callback == CaptureCallback::onComplete; }) == 1;
  }));
  operation->Stop();
  norva_napi::exceptionReporterSlot().store(nullptr);

  EXPECT_EQ(scriptedBuild(0)->stops(), 1);
  const auto calls = poster->calls();
  // The chunk whose report failed is not reported again; the other one is, by the last poll.
  if (kind() == Kind::SystemAudio) {
    ASSERT_EQ(callNames(calls), (std::vector<std::string>{"onChunkReady", "onError", "onComplete"}));
    EXPECT_TRUE(g_boundaryReports.empty());
  } else {
    ASSERT_EQ(callNames(calls), (std::vector<std::string>{"onChunkReady", "onComplete", "onError"}));
    ASSERT_EQ(g_boundaryReports.size(), 1u);
    EXPECT_EQ(g_boundaryReports[0].boundary, "RealMicrophoneCaptureOperation::RunCaptureLoop");
    EXPECT_EQ(g_boundaryReports[0].type, "std::runtime_error");
    EXPECT_EQ(g_boundaryReports[0].what, "RunCaptureLoop threw: the host went away");
  }
  const PostedCall error = poster->callsOf(CaptureCallback::onError).at(0);
  EXPECT_EQ(error.text(1), "RunCaptureLoop threw: the host went away");
  EXPECT_TRUE(error.flag(2));
}

// Outside input: the folder may be missing or a plain file; the poll reports nothing and the
// recording goes on.
TEST_P(Loop, AFolderThatIsMissingOrAFileIsSkipped) {
  const fs::path missing = output->path() / "later";
  const fs::path plainFile = output->path() / "file";
  writeFile(plainFile, "not a folder");
  for (const fs::path& folder : {missing, plainFile}) {
    SCOPED_TRACE(folder.string());
    auto poster = std::make_shared<RecordingPoster>();
    auto operation = makeOperation(kind(), poster, scripted({running()}), 1000, "", folder.string());
    operation->Start();
    ASSERT_TRUE(clock->waitForWaits(clock->waits() + 3));
    fs::remove(folder);
    fs::create_directory(folder);
    const fs::path chunk = placeChunk(1700000000, folder);
    ASSERT_TRUE(poster->waitForCount(CaptureCallback::onChunkReady, 1));
    ASSERT_TRUE(clock->waitForWaits(clock->waits() + 3));
    operation->Stop();
    const auto calls = poster->calls();
    ASSERT_EQ(callNames(calls), (std::vector<std::string>{"onChunkReady", "onComplete"}));
    EXPECT_EQ(calls[0].text(1), chunk.string());
    EXPECT_DOUBLE_EQ(calls[0].number(2), 1700000000.0);
    EXPECT_DOUBLE_EQ(calls[0].number(3), 1700000002.0);
    fs::remove_all(folder);
  }
}

// Only final names of the operation's own kind are chunks: temporary files, the other kind's
// chunks and near misses are never reported; several new chunks are reported by one poll.
TEST_P(Loop, OnlyFinalChunksOfItsOwnKindAreReportedEachOnce) {
  const char* other = kind() == Kind::SystemAudio ? "-mic.wav" : "-system.wav";
  for (const std::string name :
       {"temp_chunk_123456.wav", "1700000000.000000-1700000002.000000-mic.wav",
        "1700000000.0000000-1700000002.0000000-system.wav.part", "x1700000000.0000000-1700000002.0000000-mic.wav"})
    writeFile(output->path() / name, "RIFF");
  placeChunk(1700000000, output->path(), other);
  const fs::path first = placeChunk(1700000000, output->path());
  const fs::path second = placeChunk(1700000002, output->path());
  auto poster = std::make_shared<RecordingPoster>();
  auto operation = makeOperation(kind(), poster, scripted({running()}));
  operation->Start();
  ASSERT_TRUE(poster->waitForCount(CaptureCallback::onChunkReady, 2));
  ASSERT_TRUE(clock->waitForWaits(clock->waits() + 3));
  operation->Stop();
  std::vector<std::string> reported;
  for (const PostedCall& call : poster->callsOf(CaptureCallback::onChunkReady)) reported.push_back(call.text(1));
  std::sort(reported.begin(), reported.end());
  EXPECT_EQ(reported, (std::vector<std::string>{first.string(), second.string()}));
}

// Without onChunkReady the folder is never listed.
TEST_P(Loop, WithoutOnChunkReadyTheFolderIsNeverListed) {
  placeChunk(1700000000, output->path());
  std::atomic<int> scans{0};
  scanned = [&](const ChunkPoller::Stats&) { ++scans; };
  auto poster = std::make_shared<RecordingPoster>(RecordingPoster::allBut(CaptureCallback::onChunkReady));
  auto operation = makeOperation(kind(), poster, scripted({running()}));
  operation->Start();
  ASSERT_TRUE(clock->waitForWaits(3));
  operation->Stop();
  EXPECT_EQ(scans, 0);
  EXPECT_EQ(callNames(poster->calls()), std::vector<std::string>{"onComplete"});
}

// The system-audio loop posts onKeepalive after every 50 ticks of a pipeline; the microphone loop
// never does.
TEST_P(Loop, KeepAliveEveryFiftyTicksForSystemAudioOnly) {
  clock = std::make_shared<TestClock>(true);
  auto poster = std::make_shared<RecordingPoster>();
  std::vector<uint64_t> ticksAtKeepAlive;
  poster->onPost([&](const PostedCall& call) {
    if (call.callback == CaptureCallback::onKeepalive) ticksAtKeepAlive.push_back(clock->waits());
  });
  auto operation = makeOperation(kind(), poster, scripted({running()}));
  operation->Start();
  ASSERT_TRUE(clock->waitForWaits(130));
  operation->Stop();
  if (kind() == Kind::SystemAudio) {
    ASSERT_GE(ticksAtKeepAlive.size(), 2u);
    EXPECT_EQ(ticksAtKeepAlive[0], 50u);
    EXPECT_EQ(ticksAtKeepAlive[1], 100u);
  } else {
    EXPECT_TRUE(ticksAtKeepAlive.empty());
  }
}

// Destroying a running operation joins its worker before the queue is let go: its onComplete is
// still posted, and an observer a source kept past the end posts into nothing.
TEST_P(Loop, DestroyingARunningOperationJoinsBeforeTheQueueIsLetGo) {
  norva_meetings::PowerMeter::Observer keptLevelObserver;
  auto poster = std::make_shared<RecordingPoster>();
  const auto released = poster->released;
  const auto callsAtRelease = poster->callsAtRelease;
  Factory factory = [&, make = scripted({running()})](BuildCall& call) {
    keptLevelObserver = call.levelObserver;
    return make(call);
  };
  auto operation = makeOperation(kind(), std::move(poster), factory);
  operation->Start();
  ASSERT_TRUE(clock->waitForWaits(1));
  keptLevelObserver(-12.5f);
  const auto pipeline = scriptedBuild(0);
  operation.reset();
  EXPECT_TRUE(*released);
  EXPECT_EQ(pipeline->stops(), 1);
  EXPECT_EQ(callNames(*callsAtRelease), (std::vector<std::string>{"onPower", "onComplete"}));
  keptLevelObserver(-13.5f);
}

// What the system-audio source tells its recording: a new default output and a watchdog that gave
// up reach JavaScript while the pipeline is reported on (the give-up as an error that does not end
// the recording), and nothing of the kind follows the end.
TEST_F(CaptureTest, TheSourcesNewsReachTheSystemAudioRecordingUntilItEnds) {
  std::mutex mutex;
  norva_meetings::SystemAudioSourceHooks hooks;
  auto factory = [&](BuildCall& call) -> std::shared_ptr<norva_meetings::MediaPipeline> {
    {
      std::lock_guard lock(mutex);
      hooks = call.sourceHooks;
    }
    return std::make_shared<ScriptedPipeline>(call.condition, call.mutex, ScriptedPipeline::Script{});
  };
  auto poster = std::make_shared<RecordingPoster>();
  LogCapture logs;
  auto operation = makeOperation(Kind::SystemAudio, poster, factory);
  operation->Start();
  ASSERT_TRUE(clock->waitForWaits(1));
  std::lock_guard lock(mutex);
  ASSERT_TRUE(hooks.defaultOutputChanged && hooks.watchdogGaveUp);
  hooks.defaultOutputChanged("hdmi", true);
  hooks.watchdogGaveUp(3);
  const std::string message =
      "system audio tap delivered nothing through 3 rebuilds; the watchdog gave up and the recording goes on without "
      "system audio";
  ASSERT_TRUE(poster->waitForCount(CaptureCallback::onError, 1));
  // Not fatal, and the recording goes on.
  EXPECT_EQ(callNames(poster->calls()), (std::vector<std::string>{"onDeviceChange", "onError"}));
  EXPECT_TRUE(logs.contains(el::Level::Error, "[capture] " + message));
  EXPECT_EQ(operation->GetState(), OperationState::Running);
  EXPECT_EQ(builds().size(), 1u);
  operation->Stop();
  hooks.defaultOutputChanged("spk", true);
  hooks.watchdogGaveUp(3);
  const auto calls = poster->calls();
  ASSERT_EQ(callNames(calls), (std::vector<std::string>{"onDeviceChange", "onError", "onComplete"}));
  EXPECT_EQ(calls[0].text(0), operation->GetId());
  EXPECT_EQ(calls[0].text(1), "hdmi");
  EXPECT_TRUE(calls[0].flag(2));
  EXPECT_EQ(calls[0].text(3), "hdmi");
  EXPECT_EQ(calls[1].text(1), message);
  EXPECT_FALSE(calls[1].flag(2));
}

// What the sources of one system-audio recording tell, pipeline by pipeline, and what JavaScript
// hears of it: every change a source hears, and a rebuild only when it landed on another output
// than the one told last (the changes in between were heard by no source). The first pipeline's
// output is where the recording began, not a change.
TEST_F(CaptureTest, ASystemAudioRebuildIsToldOnlyWhenItLandedOnAnotherOutput) {
  // "=uid": the source follows uid from its start; "!uid": a change to uid, heard by the source.
  // Every pipeline but the last ends with a device switch once it has told its news.
  struct Case {
    const char* name;
    std::vector<std::vector<std::string>> pipelines;
    std::vector<std::string> told;
  };
  const Case cases[] = {
      {"the first pipeline alone", {{"=spk"}}, {}},
      {"a change, then a rebuild on it", {{"=spk", "!hdmi"}, {"=hdmi"}}, {"hdmi"}},
      {"a change, then a rebuild on the output it came from", {{"=spk", "!hdmi"}, {"=spk"}}, {"hdmi", "spk"}},
      {"a rebuild on another output, no change heard", {{"=spk"}, {"=hdmi"}}, {"hdmi"}},
      {"a change missed during a rebuild's set-up", {{"=spk", "!hdmi"}, {"!usb"}, {"=usb"}}, {"hdmi", "usb"}},
      {"a change during the first set-up", {{"!hdmi"}, {"=hdmi"}}, {"hdmi"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto next = std::make_shared<size_t>(0);
    Factory factory = [&c, next](BuildCall& call) -> std::shared_ptr<norva_meetings::MediaPipeline> {
      const size_t n = (*next)++;
      const std::vector<std::string>& news = c.pipelines.at(std::min(n, c.pipelines.size() - 1));
      ScriptedPipeline::Script script;
      script.onStart = [hooks = call.sourceHooks, news] {
        for (const std::string& item : news) {
          const std::string uid = item.substr(1);
          if (item[0] == '=')
            hooks.defaultOutputFollowed(uid);
          else
            hooks.defaultOutputChanged(uid, true);
        }
      };
      if (n + 1 < c.pipelines.size()) script.finishOnStart = MediaFilterError::PotentialDeviceContextSwitch;
      return std::make_shared<ScriptedPipeline>(call.condition, call.mutex, script);
    };
    auto poster = std::make_shared<RecordingPoster>();
    const size_t before = builds().size();
    auto operation = makeOperation(Kind::SystemAudio, poster, factory);
    operation->Start();
    ASSERT_TRUE(waitForBuilds(before + c.pipelines.size()));
    // The last pipeline is started (and tells its news) even when the stop comes first.
    operation->Stop();
    std::vector<std::string> told;
    for (const PostedCall& call : poster->callsOf(CaptureCallback::onDeviceChange)) {
      EXPECT_EQ(call.text(0), operation->GetId());
      EXPECT_TRUE(call.flag(2));
      EXPECT_EQ(call.text(3), call.text(1));
      told.push_back(call.text(1));
    }
    EXPECT_EQ(told, c.told);
    EXPECT_EQ(callNames(poster->calls()).back(), "onComplete");
  }
}

INSTANTIATE_TEST_SUITE_P(Kinds, Loop, ::testing::Values(Kind::SystemAudio, Kind::Microphone), kindParamName);

}  // namespace
