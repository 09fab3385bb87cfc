// The permission check as a build without the process-tap source makes it: nothing to capture
// with, so nothing is started, stopped or waited on, and the verdict is that it cannot record.
#include <CoreAudioSim/Control.h>
#include <easylogging++.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "../support/log_capture.h"
#include "../support/quiet_logs.h"
#include "../support/sim_devices.h"
#include "AudioSourceCaptureAuthorizer.h"
#include "GlobalObjects.h"
#include "ReporterSentry.h"
#include "engine/command_line_parser.h"
#include "steady_time_source.h"

INITIALIZE_EASYLOGGINGPP

using namespace norva_meetings;
using test_support::LogCapture;

namespace {

const test_support::QuietLogs quietLogs;

// Counts every sleep and timed wait asked of it; none should be.
class CountingClock : public SteadyTimeSource {
 public:
  void sleepFor(std::chrono::milliseconds) override { ++calls; }
  bool waitUntil(std::condition_variable&, std::unique_lock<std::mutex>&, SteadyTime,
                 const std::function<bool()>& ready) override {
    ++calls;
    return ready();
  }
  int calls = 0;
};

}  // namespace

TEST(PermissionProbeWithoutTaps, StartsNothingAndCannotRecord) {
  coreaudio_sim::reset(coreaudio_sim::Machine::Empty);
  coreaudio_sim::addDevice(test_support::speakers("spk"));
  coreaudio_sim::setDefaultOutput("spk");
  coreaudio_sim::flushNotifications();
  const coreaudio_sim::Counters before = coreaudio_sim::counters();
  ReporterSentry reporter;
  GlobalObjects globals{&reporter, 2, std::wstring()};
  CountingClock clock;

  LogCapture logs;
  EXPECT_FALSE(AudioSourceCaptureAuthorizer::probeSystemAudioPermission(globals, clock));
  EXPECT_EQ(clock.calls, 0);
  EXPECT_EQ(logs.find(el::Level::Info, "### AUDIO PERMISSION: "),
            std::vector<std::string>{"### AUDIO PERMISSION: CANNOT RECORD"});
  EXPECT_FALSE(logs.contains(el::Level::Info, "Silence verification pipeline started."));
  EXPECT_FALSE(logs.contains(el::Level::Info, "Tone playback pipeline started."));
  const coreaudio_sim::Counters after = coreaudio_sim::counters();
  EXPECT_EQ(after.units, before.units);
  EXPECT_EQ(after.taps, before.taps);
  EXPECT_EQ(after.aggregateDevices, before.aggregateDevices);
  EXPECT_TRUE(coreaudio_sim::takePlayedAudio("spk").empty());

  // The engine's check in that build succeeds with that verdict.
  const wchar_t* arguments[] = {L"engine", L"--recording-source", L"system-audio"};
  CommandLineParser parser(3, arguments);
  AudioSourceCaptureAuthorizer authorizer(globals, parser);
  EXPECT_EQ(authorizer.authorizeSource(), MediaFilterError::Success);
  coreaudio_sim::reset(coreaudio_sim::Machine::Empty);
}
