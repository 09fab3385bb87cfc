// Both recording loops with the real pipelines on the simulated machine: the chunks they report,
// their content, device reports and rebuilds, and two recordings side by side.
#include <cmath>
#include <filesystem>
#include <map>
#include <regex>
#include <set>

#include "../support/sim_devices.h"
#include "../support/wav_chunks.h"
#include "capture_test_support.h"

using namespace norva_capture;
using namespace capture_test;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

constexpr double kToneHz = 1000.0;
const double kToneLevel = 20 * std::log10(0.5 / std::sqrt(2.0));

using DeviceReport = std::tuple<std::string, std::string, bool, std::string>;

// The start and end of a chunk name "<start>-<end>-<kind>.wav", as written.
std::string startOf(const std::string& name) { return name.substr(0, name.find('-')); }
std::string endOf(const std::string& name) {
  const size_t from = name.find('-') + 1;
  return name.substr(from, name.find('-', from) - from);
}

// A stereo 48 kHz microphone "mic" (the default input) and speakers "spk" (the default output)
// while other applications play; both hear a 1 kHz tone at half scale.
class Recording : public CaptureTest {
 protected:
  void SetUp() override {
    CaptureTest::SetUp();
    coreaudio_sim::addDevice(test_support::microphone("mic", 2));
    coreaudio_sim::setDefaultInput("mic");
    coreaudio_sim::addDevice(test_support::speakers("spk"));
    coreaudio_sim::setDefaultOutput("spk");
    coreaudio_sim::setOtherAppAudio(test_support::sine(kToneHz, 0.5));
    coreaudio_sim::flushNotifications();
  }

  // Where the kind's pipeline of the moment takes its audio from.
  static AudioObjectID captureDevice(Kind kind) {
    if (kind == Kind::Microphone) return coreaudio_sim::deviceId("mic");
    const auto made = test_support::aggregates();
    return made.empty() ? 0 : made.back().id;
  }

  // Records `seconds` in bursts with real time in between, so that the loop polls meanwhile.
  static void recordInBursts(Kind kind, double seconds) {
    for (double done = 0; done < seconds; done += 0.5) {
      record(captureDevice(kind), std::min(0.5, seconds - done));
      std::this_thread::sleep_for(30ms);
    }
  }

  static std::vector<DeviceReport> deviceReports(const RecordingPoster& poster) {
    std::vector<DeviceReport> out;
    for (const PostedCall& c : poster.callsOf(CaptureCallback::onDeviceChange))
      out.emplace_back(c.text(0), c.text(1), c.flag(2), c.text(3));
    return out;
  }

  // The paths onChunkReady gave, each checked against the numbers of its name.
  static std::vector<std::string> reportedChunks(const RecordingPoster& poster) {
    std::vector<std::string> paths;
    const std::regex name(R"((\d+\.\d{7})-(\d+\.\d{7})-(mic|system)\.wav)");
    for (const PostedCall& c : poster.callsOf(CaptureCallback::onChunkReady)) {
      const fs::path path = c.text(1);
      std::smatch m;
      const std::string file = path.filename().string();
      EXPECT_TRUE(std::regex_match(file, m, name)) << file;
      if (m.size() == 4) {
        EXPECT_DOUBLE_EQ(c.number(2), std::stod(m[1].str()));
        EXPECT_DOUBLE_EQ(c.number(3), std::stod(m[2].str()));
      }
      paths.push_back(file);
    }
    return paths;
  }

  // An operation recording in 1-second chunks, started; returns once its pipeline is recording.
  std::shared_ptr<BaseCaptureOperation> startRecording(Kind kind, std::shared_ptr<RecordingPoster> poster,
                                                       const std::string& deviceId = "",
                                                       const std::string& folder = "") {
    const size_t build = builds().size() + 1;
    auto operation = makeOperation(kind, std::move(poster), {}, 1000, deviceId, folder);
    operation->Start();
    waitUntilRecording(build);
    return operation;
  }

  // Waits until the pipeline the n-th build made has started and the loop waits on it.
  void waitUntilRecording(size_t builds) {
    ASSERT_TRUE(waitForBuilds(builds));
    const size_t startLines = builds;
    ASSERT_TRUE(eventually([&] { return started(startLines); }));
  }
  bool started(size_t n) const {
    return logs.count(el::Level::Info, "pipeline->start() returned; entering wait loop") >= n;
  }

  LogCapture logs;
};

class RecordingOfKind : public Recording, public ::testing::WithParamInterface<Kind> {};

std::string kindParamName(const ::testing::TestParamInfo<Kind>& info) { return kindName(info.param); }

// Every chunk is reported once, under its final name, and only once it is complete: the reported
// names are exactly the chunk files in the folder at the end, none left under a temporary name;
// each starts where the one before ended, and holds the tone at 16 kHz mono.
TEST_P(RecordingOfKind, ReportsEveryFinishedChunkOnceAndLast) {
  const Kind kind = GetParam();
  auto poster = std::make_shared<RecordingPoster>();
  auto operation = startRecording(kind, poster);
  // The resampler hands on a second at a time (its first block a little less), so the first chunk
  // holds about two seconds and each later one one second.
  recordInBursts(kind, 4.6);
  ASSERT_TRUE(poster->waitForCount(CaptureCallback::onChunkReady, 3));
  operation->Stop();

  const auto calls = poster->calls();
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(callNames(calls).back(), "onComplete");
  EXPECT_TRUE(poster->callsOf(CaptureCallback::onError).empty());
  std::vector<std::string> reported = reportedChunks(*poster);
  EXPECT_EQ(std::set<std::string>(reported.begin(), reported.end()).size(), reported.size()) << "reported twice";
  std::sort(reported.begin(), reported.end());
  EXPECT_EQ(reported, finalChunkNames(kind));
  EXPECT_GE(reported.size(), 4u);
  EXPECT_TRUE(temporaryChunkNames().empty());
  for (size_t i = 1; i < reported.size(); ++i) EXPECT_EQ(startOf(reported[i]), endOf(reported[i - 1]));

  for (const auto& chunk : test_support::finishedWavChunks(output->path(), chunkSuffix(kind))) {
    EXPECT_EQ(chunk.rate, 16000);
    EXPECT_EQ(chunk.channels, 1);
    EXPECT_EQ(chunk.bits, 16);
    if (chunk.samples.size() >= 8000) {
      EXPECT_NEAR(test_support::toneFrequency(chunk.samples, 16000), kToneHz, kToneHz * 0.02);
    }
  }
  const auto levels = poster->callsOf(CaptureCallback::onPower);
  ASSERT_FALSE(levels.empty());
  EXPECT_EQ(levels.back().text(0), operation->GetId());
  EXPECT_NEAR(levels.back().number(1), kToneLevel, 0.5);
}

// An exception inside the loop (here the host refusing a chunk report) still stops the pipeline,
// so the chunk under way gets its final name and is reported before onComplete.
TEST_P(RecordingOfKind, AnExceptionInsideTheLoopLosesNoChunk) {
  const Kind kind = GetParam();
  auto poster = std::make_shared<RecordingPoster>();
  auto thrown = std::make_shared<std::atomic<bool>>(false);
  poster->onPost([thrown](const PostedCall& call) {
    if (call.callback == CaptureCallback::onChunkReady && !thrown->exchange(true))
      throw std::runtime_error("the host went away");
  });
  auto operation = startRecording(kind, poster);
  {
    // The loop cannot leave its wait while the test holds the pipeline's mutex: two finished
    // chunks and one under way are on disk before the first poll.
    const Built built = builds().at(0);
    std::lock_guard hold(*built.mutex);
    record(captureDevice(kind), 3.5);
  }
  ASSERT_TRUE(poster->waitForCount(CaptureCallback::onError, 1));
  ASSERT_TRUE(poster->waitForCount(CaptureCallback::onComplete, 1));
  operation->Stop();

  EXPECT_TRUE(temporaryChunkNames().empty());
  const auto finals = finalChunkNames(kind);
  ASSERT_EQ(finals.size(), 3u);
  // The chunk whose report failed is not reported again; the others are, the one the stop
  // finished among them.
  std::vector<std::string> reported = reportedChunks(*poster);
  std::sort(reported.begin(), reported.end());
  ASSERT_EQ(reported.size(), 2u);
  EXPECT_EQ(reported.back(), finals.back());
  const auto names = callNames(poster->calls());
  const auto complete = std::find(names.begin(), names.end(), "onComplete");
  const auto chunk = std::find(names.begin(), names.end(), "onChunkReady");
  EXPECT_LT(chunk, complete);
}

INSTANTIATE_TEST_SUITE_P(Kinds, RecordingOfKind, ::testing::Values(Kind::SystemAudio, Kind::Microphone), kindParamName);

struct DeviceCase {
  const char* name;
  const char* deviceId;
  std::string reportedDevice;
  bool trackingDefault;
  std::string uid;
};

class MicrophoneDevice : public Recording, public ::testing::WithParamInterface<DeviceCase> {};

// The capture device is reported once, after start and before any chunk.
TEST_P(MicrophoneDevice, IsReportedOnceAfterStart) {
  const DeviceCase& c = GetParam();
  coreaudio_sim::addDevice(test_support::microphone("usb"));
  coreaudio_sim::flushNotifications();
  auto poster = std::make_shared<RecordingPoster>();
  auto operation = startRecording(Kind::Microphone, poster, c.deviceId);
  record(coreaudio_sim::deviceId(c.uid), 2.5);
  ASSERT_TRUE(poster->waitForCount(CaptureCallback::onChunkReady, 1));
  operation->Stop();
  const std::string id = operation->GetId();
  EXPECT_EQ(deviceReports(*poster), (std::vector<DeviceReport>{{id, c.reportedDevice, c.trackingDefault, c.uid}}));
  EXPECT_EQ(callNames(poster->calls()).front(), "onDeviceChange");
}

INSTANTIATE_TEST_SUITE_P(Cases, MicrophoneDevice,
                         ::testing::Values(DeviceCase{"Chosen", "usb", "usb", false, "usb"},
                                           DeviceCase{"Default", "", "", true, "mic"},
                                           DeviceCase{"ChosenButMissing", "gone", "", true, "mic"}),
                         [](const auto& info) { return std::string(info.param.name); });

struct RebuildCase {
  const char* name;
  const char* deviceId;
  std::function<void()> event;
  std::vector<std::tuple<std::string, bool, std::string>> reports;
};

class MicrophoneRebuild : public Recording, public ::testing::WithParamInterface<RebuildCase> {};

// After a device switch the pipeline is rebuilt; the device is reported again only when the new
// pipeline records from another one.
TEST_P(MicrophoneRebuild, ReportsTheDeviceOnlyWhenItChanged) {
  const RebuildCase& c = GetParam();
  coreaudio_sim::addDevice(test_support::microphone("usb"));
  coreaudio_sim::flushNotifications();
  auto poster = std::make_shared<RecordingPoster>();
  auto operation = startRecording(Kind::Microphone, poster, c.deviceId);
  c.event();
  waitUntilRecording(2);
  operation->Stop();
  std::vector<DeviceReport> expected;
  for (const auto& [device, tracking, uid] : c.reports)
    expected.emplace_back(operation->GetId(), device, tracking, uid);
  EXPECT_EQ(deviceReports(*poster), expected);
  EXPECT_TRUE(poster->callsOf(CaptureCallback::onError).empty());
  EXPECT_TRUE(logs.contains(el::Level::Info, "[mic-capture] PotentialDeviceContextSwitch (device change) after "));
}

INSTANTIATE_TEST_SUITE_P(Cases, MicrophoneRebuild,
                         ::testing::Values(RebuildCase{"SameDeviceNewRate",
                                                       "",
                                                       [] { coreaudio_sim::setNominalRate("mic", 44100); },
                                                       {{"", true, "mic"}}},
                                           RebuildCase{"NewDefaultInput",
                                                       "",
                                                       [] { coreaudio_sim::setDefaultInput("usb"); },
                                                       {{"", true, "mic"}, {"", true, "usb"}}},
                                           RebuildCase{"ChosenDeviceUnplugged",
                                                       "usb",
                                                       [] { coreaudio_sim::removeDevice("usb"); },
                                                       {{"usb", false, "usb"}, {"", true, "mic"}}}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Recording, NoMicrophoneAtAllIsANonFatalErrorThenComplete) {
  coreaudio_sim::removeDevice("mic");
  coreaudio_sim::flushNotifications();
  auto poster = std::make_shared<RecordingPoster>();
  auto operation = makeOperation(Kind::Microphone, poster, {}, 1000);
  operation->Start();
  ASSERT_TRUE(poster->waitForCount(CaptureCallback::onComplete, 1));
  EXPECT_EQ(operation->GetState(), OperationState::Running);
  operation->Stop();
  const auto calls = poster->calls();
  ASSERT_EQ(callNames(calls), (std::vector<std::string>{"onError", "onComplete"}));
  EXPECT_EQ(calls[0].text(1), "buildMicrophoneRecording threw: No valid devices found");
  EXPECT_FALSE(calls[0].flag(2));
}

// A new default output is told as (id, uid, true, uid) and the recording goes on on a new pipeline.
TEST_F(Recording, SystemAudioFollowsANewDefaultOutput) {
  coreaudio_sim::addDevice(test_support::speakers("hdmi"));
  coreaudio_sim::flushNotifications();
  auto poster = std::make_shared<RecordingPoster>();
  auto operation = startRecording(Kind::SystemAudio, poster);
  recordInBursts(Kind::SystemAudio, 1.5);
  coreaudio_sim::setDefaultOutput("hdmi");
  waitUntilRecording(2);
  recordInBursts(Kind::SystemAudio, 1.5);
  operation->Stop();

  const std::string id = operation->GetId();
  EXPECT_EQ(deviceReports(*poster), (std::vector<DeviceReport>{{id, "hdmi", true, "hdmi"}}));
  EXPECT_TRUE(poster->callsOf(CaptureCallback::onError).empty());
  std::vector<std::string> reported = reportedChunks(*poster);
  std::sort(reported.begin(), reported.end());
  EXPECT_EQ(reported, finalChunkNames(Kind::SystemAudio));
  EXPECT_GE(reported.size(), 2u);
  EXPECT_TRUE(temporaryChunkNames().empty());
  EXPECT_EQ(callNames(poster->calls()).back(), "onComplete");
}

// Two system-audio recordings: the first to end takes nothing of the other's device reports with it.
TEST_F(Recording, TheFirstSystemAudioRecordingToEndLeavesTheOthersDeviceReports) {
  coreaudio_sim::addDevice(test_support::speakers("hdmi"));
  coreaudio_sim::flushNotifications();
  test_support::TempDir otherOutput;
  auto first = std::make_shared<RecordingPoster>();
  auto second = std::make_shared<RecordingPoster>();
  auto firstOperation = startRecording(Kind::SystemAudio, first);
  auto secondOperation = startRecording(Kind::SystemAudio, second, "", otherOutput.path().string());
  firstOperation->Stop();
  coreaudio_sim::setDefaultOutput("hdmi");
  waitUntilRecording(3);
  secondOperation->Stop();
  EXPECT_TRUE(deviceReports(*first).empty());
  EXPECT_EQ(deviceReports(*second), (std::vector<DeviceReport>{{secondOperation->GetId(), "hdmi", true, "hdmi"}}));
}

// Several system-audio recordings at once: each hears each new default output once, from its own
// source, and goes on on a new pipeline.
TEST_F(Recording, EverySystemAudioRecordingHearsEachChangeOnce) {
  coreaudio_sim::addDevice(test_support::speakers("hdmi"));
  coreaudio_sim::flushNotifications();
  constexpr size_t kRecordings = 3;
  std::vector<std::unique_ptr<test_support::TempDir>> folders;
  std::vector<std::shared_ptr<RecordingPoster>> posters;
  std::vector<std::shared_ptr<BaseCaptureOperation>> operations;
  for (size_t i = 0; i < kRecordings; ++i) {
    folders.push_back(std::make_unique<test_support::TempDir>());
    posters.push_back(std::make_shared<RecordingPoster>());
    operations.push_back(startRecording(Kind::SystemAudio, posters[i], "", folders[i]->path().string()));
  }
  coreaudio_sim::setDefaultOutput("hdmi");
  waitUntilRecording(2 * kRecordings);
  coreaudio_sim::flushNotifications();
  for (const auto& operation : operations) operation->Stop();
  for (size_t i = 0; i < kRecordings; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(deviceReports(*posters[i]), (std::vector<DeviceReport>{{operations[i]->GetId(), "hdmi", true, "hdmi"}}));
    EXPECT_TRUE(posters[i]->callsOf(CaptureCallback::onError).empty());
  }
}

// A microphone and a system-audio recording in one folder never report each other's chunks.
TEST_F(Recording, TwoKindsShareOneFolder) {
  auto mic = std::make_shared<RecordingPoster>();
  auto system = std::make_shared<RecordingPoster>();
  auto micOperation = startRecording(Kind::Microphone, mic);
  auto systemOperation = startRecording(Kind::SystemAudio, system);
  for (int i = 0; i < 7; ++i) {
    recordInBursts(Kind::Microphone, 0.5);
    recordInBursts(Kind::SystemAudio, 0.5);
  }
  ASSERT_TRUE(mic->waitForCount(CaptureCallback::onChunkReady, 2));
  ASSERT_TRUE(system->waitForCount(CaptureCallback::onChunkReady, 2));
  micOperation->Stop();
  systemOperation->Stop();

  for (const auto& [kind, poster] : {std::pair{Kind::Microphone, mic}, std::pair{Kind::SystemAudio, system}}) {
    SCOPED_TRACE(kindName(kind));
    std::vector<std::string> reported = reportedChunks(*poster);
    std::sort(reported.begin(), reported.end());
    EXPECT_EQ(reported, finalChunkNames(kind));
    EXPECT_GE(reported.size(), 3u);
  }
}

}  // namespace
