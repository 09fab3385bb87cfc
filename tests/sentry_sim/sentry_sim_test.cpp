#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>

#include "../support/files.h"
#include "sentry.h"
#include "sentry_sim.h"

namespace fs = std::filesystem;

namespace {

class SentryStandIn : public testing::Test {
 protected:
  // Counters, forced results and events are process-wide, so a reset on both sides keeps each test
  // from seeing another's state.
  void SetUp() override { sentry_sim::reset(); }
  void TearDown() override { sentry_sim::reset(); }

  int init(bool crashBackend = true) {
    sentry_options_t* options = sentry_options_new();
    // Events and the crash marker land under dir_/db, and UncreatableDatabaseFailsInit blocks this
    // path with a file.
    sentry_options_set_database_path(options, (dir_.path() / "db").c_str());
    // A null backend means no crash handler, which NoCrashBackendLeavesNoMarker relies on.
    if (!crashBackend) sentry_options_set_backend(options, nullptr);
    return sentry_init(options);
  }

  TempDir dir_;
};

}  // namespace

TEST_F(SentryStandIn, InitAndCloseAreCountedProcessWide) {
  ASSERT_EQ(init(), 0);
  ASSERT_EQ(init(), 0);
  EXPECT_EQ(sentry_sim::initCount(), 2);
  sentry_close();
  EXPECT_TRUE(sentry_sim::isActive());
  sentry_close();
  EXPECT_FALSE(sentry_sim::isActive());
  sentry_close();  // unmatched closes are ignored
  EXPECT_EQ(sentry_sim::closeCount(), 2);

  sentry_value_t event = sentry_value_new_event();
  sentry_value_set_by_key(event, "message", sentry_value_new_string("after close"));
  const sentry_uuid_t id = sentry_capture_event(event);
  EXPECT_TRUE(sentry_uuid_is_nil(&id));
  EXPECT_TRUE(sentry_sim::events().empty());
}

TEST_F(SentryStandIn, ForcedInitFailureIsReturnedAndNotCounted) {
  sentry_sim::forceInitResult(-1);
  EXPECT_EQ(init(), -1);
  EXPECT_EQ(sentry_sim::initCount(), 0);
  EXPECT_FALSE(sentry_sim::isActive());
  ASSERT_TRUE(sentry_sim::lastOptions());
  // Clearing the forced result lets init succeed normally again.
  sentry_sim::forceInitResult(std::nullopt);
  EXPECT_EQ(init(), 0);
}

// Precedence is a test's forced result first, then the environment variable, then success. A value
// that does not parse, such as "junk", falls back to 0.
TEST_F(SentryStandIn, EnvironmentCanForceTheInitResult) {
  ::setenv("NORVA_SIM_SENTRY_INIT_RESULT", "3", 1);
  EXPECT_EQ(init(), 3);
  sentry_sim::forceInitResult(0);  // a test's own setting wins
  EXPECT_EQ(init(), 0);
  sentry_sim::forceInitResult(std::nullopt);
  ::setenv("NORVA_SIM_SENTRY_INIT_RESULT", "junk", 1);
  EXPECT_EQ(init(), 0);
  ::unsetenv("NORVA_SIM_SENTRY_INIT_RESULT");
}

TEST_F(SentryStandIn, UncreatableDatabaseFailsInit) {
  writeFile(dir_.path() / "db", "a file where the folder should be");
  EXPECT_NE(init(), 0);
  EXPECT_FALSE(sentry_sim::isActive());
}

TEST_F(SentryStandIn, EventsAreWrittenAsEscapedJsonLines) {
  ASSERT_EQ(init(), 0);
  sentry_value_t event = sentry_value_new_event();
  sentry_value_set_by_key(event, "message", sentry_value_new_string("tab\there \"quoted\" \\ \x01"));
  sentry_value_t list = sentry_value_new_list();
  sentry_value_append(list, sentry_value_new_int32(-7));
  sentry_value_append(list, sentry_value_new_null());
  sentry_value_set_by_key(event, "extra", list);
  const sentry_uuid_t id = sentry_capture_event(event);
  EXPECT_FALSE(sentry_uuid_is_nil(&id));

  const auto events = sentry_sim::events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].rfind(R"({"message":"tab\there \"quoted\" \\ \u0001","extra":[-7,null],"event_id":")", 0), 0u)
      << events[0];
  // The events file holds exactly this one line and its newline.
  EXPECT_EQ(readFile(dir_.path() / "db" / sentry_sim::kEventsFileName), events[0] + "\n");
}

TEST_F(SentryStandIn, ValuesReplaceKeysAndRejectWrongContainers) {
  sentry_value_t object = sentry_value_new_object();
  sentry_value_set_by_key(object, "k", sentry_value_new_string("first"));
  sentry_value_set_by_key(object, "k", sentry_value_new_string("second"));
  EXPECT_EQ(sentry_value_get_length(object), 1u);
  EXPECT_STREQ(sentry_value_as_string(sentry_value_get_by_key(object, "k")), "second");
  EXPECT_NE(sentry_value_append(object, sentry_value_new_string("x")), 0);
  sentry_value_t str = sentry_value_new_string("s");
  EXPECT_NE(sentry_value_set_by_key(str, "k", sentry_value_new_object()), 0);
  sentry_value_decref(str);
  sentry_value_decref(object);  // ASan checks that nothing leaks or is freed twice
}

TEST_F(SentryStandIn, CrashLeavesAMarkerAndStillKillsTheProcess) {
  const fs::path marker = dir_.path() / "db" / sentry_sim::kCrashMarkerName;
  EXPECT_EXIT(
      {
        if (init() != 0) std::_Exit(3);
        std::abort();
      },
      testing::KilledBySignal(SIGABRT), "");
  EXPECT_EQ(readFile(marker), "crash signal " + std::to_string(SIGABRT) + "\n");
}

void HostHandler(int) {}

TEST_F(SentryStandIn, SignalsTheHostHandlesStayWithTheHost) {
  struct sigaction host {
  }, before{}, during{}, after{};
  host.sa_handler = HostHandler;
  sigemptyset(&host.sa_mask);
  // The host's SIGBUS handler is saved in `before` and put back after close, so later tests keep
  // the original disposition.
  ASSERT_EQ(sigaction(SIGBUS, &host, &before), 0);
  ASSERT_EQ(init(), 0);
  sigaction(SIGBUS, nullptr, &during);
  struct sigaction abrt {};
  sigaction(SIGABRT, nullptr, &abrt);
  sentry_close();
  sigaction(SIGBUS, nullptr, &after);
  sigaction(SIGBUS, &before, nullptr);

  EXPECT_EQ(during.sa_handler, HostHandler);
  EXPECT_EQ(after.sa_handler, HostHandler);
  EXPECT_NE(abrt.sa_handler, SIG_DFL);  // a default-action signal is taken
}

TEST_F(SentryStandIn, NoCrashBackendLeavesNoMarker) {
  const fs::path marker = dir_.path() / "db" / sentry_sim::kCrashMarkerName;
  EXPECT_EXIT(
      {
        if (init(false) != 0) std::_Exit(3);
        std::abort();
      },
      testing::KilledBySignal(SIGABRT), "");
  EXPECT_FALSE(fs::exists(marker));
}
