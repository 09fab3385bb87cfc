/*
 * Tests ModuleRuntime start-up and shutdown through a recording set of init hooks. RecordingHooks
 * appends one entry per hook to the shared calls() list, and most entries carry a snapshot() of
 * the runtime state, so the expected lists check both the order of hooks and what existed at each
 * point. The Startup fixture resets the simulated Sentry, the call list and failReporter before
 * each test, and its TearDown uninitializes the singleton so no test leaves a started runtime
 * behind. The tests cover a normal start and stop, disabled reporting, guarded-thread reports,
 * restarts, failing factories and a reporter set-up that throws.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "../support/files.h"
#include "../support/log_capture.h"
#include "ModuleRuntime.h"
#include "boundary_guard.h"
#include "easylogging++.h"
#include "sentry_sim.h"
#include "string_utils.h"

INITIALIZE_EASYLOGGINGPP

namespace fs = std::filesystem;
using namespace norva_meetings;

namespace {

// A function-local static, so the list exists before any hook runs and is still there when the
// hooks' destructor appends to it.
std::vector<std::string>& calls() {
  static std::vector<std::string> c;
  return c;
}

// What the runtime looks like at each hook, so the order is checked by state, not by call names only.
std::string snapshot() {
  ModuleRuntime& rt = ModuleRuntime::instance();
  // Reads the singleton at hook time and builds a string such as "globals,reporter-up,workPath":
  // globals present or not, reporter up, down or absent, and whether a work path was recorded.
  std::string s = rt.globals() ? "globals" : "no-globals";
  s += rt.reporter() ? (rt.reporter()->isSetup() ? ",reporter-up" : ",reporter-down") : ",no-reporter";
  if (rt.globals()) s += rt.globals()->workPath.empty() ? ",no-workPath" : ",workPath";
  return s;
}

class RecordingHooks : public IModuleInitHooks {
 public:
  // Logging the destructor shows when the runtime drops its hooks object: after afterShutdown, or
  // when a restart replaces it.
  ~RecordingHooks() override { calls().push_back("~hooks"); }
  void beforeInit() override { calls().push_back("beforeInit " + snapshot()); }
  std::unique_ptr<ReporterSentry> createReporter() override {
    calls().push_back("createReporter");
    // With failReporter set, the factory returns null, which the runtime turns into a start-up
    // error string.
    return failReporter ? nullptr : std::make_unique<ReporterSentry>();
  }
  void afterReporterSetup(std::unique_ptr<ReporterSentry>& r) override {
    calls().push_back("afterReporterSetup " + snapshot());
  }
  void beforeShutdown(std::unique_ptr<ReporterSentry>& r) override {
    calls().push_back("beforeShutdown " + snapshot());
  }
  void afterShutdown() override { calls().push_back("afterShutdown " + snapshot()); }
  // Static, so a test can flip it between initialize calls without reaching the hooks instance
  // that the runtime owns.
  static inline bool failReporter = false;
};

std::unique_ptr<IModuleInitHooks> MakeRecordingHooks() { return std::make_unique<RecordingHooks>(); }
// A factory that returns no hooks, used to reach the "Failed to create platform init hooks" error.
std::unique_ptr<IModuleInitHooks> MakeNoHooks() { return nullptr; }

class Startup : public testing::Test {
 protected:
  void SetUp() override {
    sentry_sim::reset();
    calls().clear();
    RecordingHooks::failReporter = false;
    options_.filesPath = stringToWstring(data_.path().native());
    options_.userEmail = L"me@example.com";
    options_.moduleDir = "/opt/norva";
    options_.logToStdout = false;
    options_.appVersion = "9.9.9";
    options_.logTag = "test";
  }
  void TearDown() override {
    // Every test ends here whether its runtime started, failed or was already stopped.
    ModuleRuntime::instance().uninitialize(nullptr);
    sentry_sim::reset();
  }

  TempDir data_{"Jos\xC3\xA9"};
  ModuleStartOptions options_;
};

}  // namespace

TEST_F(Startup, BuildsAndTearsDownInTheFixedOrder) {
  ModuleRuntime& rt = ModuleRuntime::instance();
  ASSERT_EQ(rt.initialize(options_, MakeRecordingHooks), nullptr);
  ASSERT_NE(rt.globals(), nullptr);
  EXPECT_EQ(rt.globals()->reporter, rt.reporter());
  EXPECT_EQ(rt.globals()->environment, 2);
  EXPECT_EQ(rt.globals()->workPath, options_.filesPath);
  EXPECT_TRUE(fs::exists(data_.path() / "logs" / "norva_audio.log"));
  EXPECT_EQ(sentry_sim::lastOptions()->release, "9.9.9");

  rt.uninitialize([] { calls().push_back("stopEngine " + snapshot()); });
  EXPECT_FALSE(sentry_sim::isActive());
  // The list shows that beforeInit sees an empty runtime, that globals and reporter exist by
  // afterReporterSetup, that the stop callback runs between beforeShutdown and teardown, and that
  // afterShutdown sees everything gone before the hooks are destroyed.
  EXPECT_EQ(calls(), (std::vector<std::string>{
                         "beforeInit no-globals,no-reporter",
                         "createReporter",
                         "afterReporterSetup globals,reporter-up,workPath",
                         "beforeShutdown globals,reporter-up,workPath",
                         "stopEngine globals,reporter-up,workPath",
                         "afterShutdown no-globals,no-reporter",
                         "~hooks",
                     }));
}

TEST_F(Startup, DisabledReportingStillGivesGlobalObjectsAReporter) {
  test_support::LogCapture capture;
  options_.disableSentry = true;
  ModuleRuntime& rt = ModuleRuntime::instance();
  ASSERT_EQ(rt.initialize(options_), nullptr);
  // With reporting disabled, globals still hold a reporter that is not set up, the simulated
  // Sentry init never runs, and exactly one info line says so.
  ASSERT_NE(rt.globals()->reporter, nullptr);
  EXPECT_FALSE(rt.globals()->reporter->isSetup());
  EXPECT_EQ(sentry_sim::initCount(), 0);
  EXPECT_EQ(capture.find(el::Level::Info, "Sentry disabled via disableSentry=true").size(), 1u);
}

TEST_F(Startup, BoundaryReportsAndFlushesReachTheReporter) {
  ModuleRuntime& rt = ModuleRuntime::instance();
  ASSERT_EQ(rt.initialize(options_), nullptr);
  // RunGuardedThread returns false when its body throws; the single reported event carries the
  // exception's type, "worker" as its value and the throw-site tag.
  EXPECT_FALSE(norva_napi::RunGuardedThread("worker", [] { throw std::runtime_error("boom"); }));
  // The flusher slot holds a callable filled in by initialize; calling it once must give exactly
  // one flush.
  norva_napi::reportFlusherSlot().load()();
  const auto events = sentry_sim::events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_NE(events[0].find(R"("type":"std::runtime_error","value":"worker")"), std::string::npos) << events[0];
  EXPECT_NE(events[0].find(R"("tags":{"stack_origin":"throw-site"})"), std::string::npos) << events[0];
  EXPECT_EQ(sentry_sim::flushCount(), 1);

  // After shutdown the slots stay filled but find nothing to report to.
  rt.uninitialize(nullptr);
  // After uninitialize the event count stays at 1: the slots are still callable but reach no
  // reporter.
  EXPECT_FALSE(norva_napi::RunGuardedThread("worker", [] { throw std::runtime_error("late"); }));
  norva_napi::reportFlusherSlot().load()();
  EXPECT_EQ(sentry_sim::events().size(), 1u);
}

TEST_F(Startup, InitializingTwiceReplacesHooksAndReporter) {
  ModuleRuntime& rt = ModuleRuntime::instance();
  ASSERT_EQ(rt.initialize(options_, MakeRecordingHooks), nullptr);
  const fs::path firstDb = sentry_sim::lastOptions()->databasePath;
  ASSERT_EQ(rt.initialize(options_, MakeRecordingHooks), nullptr);
  const fs::path secondDb = sentry_sim::lastOptions()->databasePath;

  // Two starts yield only one "~hooks": the second start destroyed the first hooks object, and the
  // second one still lives.
  EXPECT_EQ(std::count(calls().begin(), calls().end(), "~hooks"), 1);
  EXPECT_EQ(sentry_sim::closeCount(), 1);  // the first reporter was destroyed
  EXPECT_EQ(secondDb, firstDb);            // and released its folder, which the second took over
  // The lock file holds this process id, so the second reporter holds the same database folder
  // that the first released.
  EXPECT_EQ(readFile(secondDb / ".norva_lock"), std::to_string(getpid()));
  EXPECT_EQ(rt.globals()->reporter, rt.reporter());
}

TEST_F(Startup, MissingHooksOrReporterEndTheStartup) {
  ModuleRuntime& rt = ModuleRuntime::instance();
  // Both failures return a fixed C string, and no globals are left behind.
  EXPECT_STREQ(rt.initialize(options_, MakeNoHooks), "Failed to create platform init hooks");
  RecordingHooks::failReporter = true;
  EXPECT_STREQ(rt.initialize(options_, MakeRecordingHooks), "Failed to create Sentry reporter");
  EXPECT_EQ(rt.globals(), nullptr);

  // Uninitializing without a reporter skips beforeShutdown but still ends the hooks.
  calls().clear();
  // After the failed reporter start, uninitialize finds no reporter, so only afterShutdown and the
  // hooks destructor are recorded.
  rt.uninitialize(nullptr);
  EXPECT_EQ(calls(), (std::vector<std::string>{"afterShutdown no-globals,no-reporter", "~hooks"}));
}

TEST_F(Startup, AFailedReporterSetupLeavesNoDanglingGlobalObjects) {
  ModuleRuntime& rt = ModuleRuntime::instance();
  ASSERT_EQ(rt.initialize(options_), nullptr);
  ModuleStartOptions broken = options_;
  fs::create_directories(data_.path() / "second");
  // A regular file placed where the reporter's folder should go makes the second start throw
  // filesystem_error; afterwards no globals remain and a guarded thread still returns false.
  writeFile(data_.path() / "second" / "sentry_native_audio", "a file where the folder belongs");
  broken.filesPath = stringToWstring((data_.path() / "second").native());
  EXPECT_THROW(rt.initialize(broken), fs::filesystem_error);
  EXPECT_EQ(rt.globals(), nullptr);
  EXPECT_FALSE(norva_napi::RunGuardedThread("worker", [] { throw std::runtime_error("after failure"); }));
}

TEST_F(Startup, AComponentsOwnTextRecordAndReleaseOfTheEarlierRecord) {
  ModuleRuntime& rt = ModuleRuntime::instance();
  // reporterFailure replaces the error text, recordWorkPath false leaves workPath empty, and
  // releaseRecord is called on each later start.
  options_.reporterFailure = "Failed to create reporter";
  options_.recordWorkPath = false;
  options_.releaseRecord = [] { calls().push_back("releaseRecord " + snapshot()); };
  ASSERT_EQ(rt.initialize(options_, MakeRecordingHooks), nullptr);
  EXPECT_TRUE(rt.globals()->workPath.empty());

  // What still uses the earlier record lets it go while it is intact, before it is replaced.
  calls().clear();
  ASSERT_EQ(rt.initialize(options_, MakeRecordingHooks), nullptr);
  RecordingHooks::failReporter = true;
  EXPECT_STREQ(rt.initialize(options_, MakeRecordingHooks), "Failed to create reporter");
  EXPECT_EQ(rt.globals(), nullptr);
  // On each restart the old hooks are destroyed first, beforeInit and createReporter still see the
  // earlier globals, and releaseRecord runs while that record is intact, before
  // afterReporterSetup; on the failing start releaseRecord still runs, nothing follows it, and
  // globals end up null.
  EXPECT_EQ(calls(), (std::vector<std::string>{
                         "~hooks",
                         "beforeInit globals,reporter-up,no-workPath",
                         "createReporter",
                         "releaseRecord globals,reporter-up,no-workPath",
                         "afterReporterSetup globals,reporter-up,no-workPath",
                         "~hooks",
                         "beforeInit globals,reporter-up,no-workPath",
                         "createReporter",
                         "releaseRecord globals,reporter-up,no-workPath",
                     }));
}
