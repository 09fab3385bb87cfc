/*
 * Checks ReporterSentry end to end against sentry_sim, which records the options passed to
 * initialization and each event as JSON text. The fixture resets sentry_sim around every test and
 * sets up reporters over a non-ASCII data folder. Tests then inspect the recorded options, the
 * event text, the lock in the instance folder and the lines logged through easylogging++.
 * Environment variables that switch the DSN, debug output and crash backend are set per test and
 * restored by ScopedEnv.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>

#include "../support/files.h"
#include "../support/log_capture.h"
#include "ReporterSentry.h"
#include "easylogging++.h"
#include "sentry_sim.h"
#include "string_utils.h"

INITIALIZE_EASYLOGGINGPP

namespace fs = std::filesystem;
using namespace norva_meetings;

namespace {

std::wstring wide(const fs::path& p) { return stringToWstring(p.native()); }

bool contains(const std::string& haystack, const std::string& needle) {
  return haystack.find(needle) != std::string::npos;
}

// Sets an environment variable, or removes it when the value is null, and puts back the previous
// value or absence on destruction. name must outlive the object.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value)
      ::setenv(name, value, 1);
    else
      ::unsetenv(name);
  }
  ~ScopedEnv() {
    if (old_)
      ::setenv(name_, old_->c_str(), 1);
    else
      ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

class Reporter : public testing::Test {
 protected:
  // Resetting before and after each test keeps counts, options and events from leaking between
  // tests.
  void SetUp() override { sentry_sim::reset(); }
  void TearDown() override { sentry_sim::reset(); }

  // Every call uses the same data folder, so several reporters in one test compete for instance
  // folders under it.
  std::unique_ptr<ReporterSentry> setUpReporter(const std::wstring& email = L"me@example.com",
                                                const std::string& release = "1.2.3") {
    auto reporter = std::make_unique<ReporterSentry>();
    std::wstring files = wide(data_.path());
    reporter->setup(files, email, "/opt/norva/module", release);
    return reporter;
  }

  // Expects exactly one recorded event and returns it, or an empty string so later contains checks
  // fail cleanly.
  std::string onlyEvent() {
    const auto events = sentry_sim::events();
    EXPECT_EQ(events.size(), 1u);
    return events.empty() ? std::string() : events.front();
  }

  TempDir data_{"Jos\xC3\xA9"};
};

}  // namespace

TEST_F(Reporter, SetupHandsTheSdkItsFolderHandlerLogAndRelease) {
  test_support::LogCapture capture;
  ScopedEnv noDsn("NORVA_SENTRY_DSN", nullptr);
  ScopedEnv noDebug("NORVA_SENTRY_DEBUG", nullptr);
  auto reporter = setUpReporter();
  ASSERT_TRUE(reporter->isSetup());

  const auto options = sentry_sim::lastOptions();
  ASSERT_TRUE(options);
  // The database path is an instance folder under sentry_native_audio, locked with our pid.
  const fs::path db = options->databasePath;
  EXPECT_EQ(db.parent_path(), data_.path() / "sentry_native_audio");
  EXPECT_EQ(readFile(db / ".norva_lock"), std::to_string(getpid()));
  // The handler path is the module folder plus crashpad_handler; the attachment is the shared log
  // file under logs.
  EXPECT_EQ(options->handlerPath, "/opt/norva/module/crashpad_handler");
  EXPECT_EQ(options->attachments, std::vector<std::string>{(data_.path() / "logs/norva_audio.log").string()});
  EXPECT_EQ(options->release, "1.2.3");
  // With NORVA_SENTRY_DSN unset, the built-in SENTRY_DSN is used, debug is off and the crash
  // backend is on.
  EXPECT_EQ(options->dsn, SENTRY_DSN);
  EXPECT_FALSE(options->debug);
  EXPECT_TRUE(options->crashBackend);

  EXPECT_EQ(capture.find(el::Level::Info, "Sentry release (appVersion) set: 1.2.3").size(), 1u);
  EXPECT_EQ(capture.find(el::Level::Info, "User email set for Sentry: me@example.com").size(), 1u);
  EXPECT_EQ(capture.find(el::Level::Info, "Sentry initialized with database at: " + db.string()).size(), 1u);
  EXPECT_EQ(capture.find(el::Level::Info, "Log file attached: " + options->attachments[0]).size(), 1u);

  reporter->captureException(std::string("plain message"));
  // The email fills both email and id, and ip_address is left for the service to fill.
  EXPECT_TRUE(
      contains(onlyEvent(), R"("user":{"email":"me@example.com","id":"me@example.com","ip_address":"{{auto}}"})"));
  // Events land in the instance folder as JSON lines.
  EXPECT_EQ(readFile(db / sentry_sim::kEventsFileName), onlyEvent() + "\n");
}

TEST_F(Reporter, EnvironmentSwitchesCountOnlyWhenNotEmpty) {
  // An empty value counts as unset, and any non-empty value turns a switch on, even "0" for debug.
  const struct {
    const char* dsn;
    const char* debug;
    const char* noCrash;
    std::string expectedDsn;
    bool expectedDebug;
    bool expectedCrashBackend;
  } cases[] = {
      {"", "", "", SENTRY_DSN, false, true},
      {"https://key@errors.example.com/42", "0", "1", "https://key@errors.example.com/42", true, false},
      {nullptr, nullptr, nullptr, SENTRY_DSN, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dsn ? c.dsn : "(unset)");
    sentry_sim::reset();
    ScopedEnv dsn("NORVA_SENTRY_DSN", c.dsn);
    ScopedEnv debug("NORVA_SENTRY_DEBUG", c.debug);
    ScopedEnv noCrash("NORVA_SENTRY_NO_CRASH_BACKEND", c.noCrash);
    testing::internal::CaptureStderr();  // the stand-in's debug lines
    auto reporter = setUpReporter();
    reporter.reset();
    testing::internal::GetCapturedStderr();
    const auto options = sentry_sim::lastOptions();
    ASSERT_TRUE(options);
    EXPECT_EQ(options->dsn, c.expectedDsn);
    EXPECT_EQ(options->debug, c.expectedDebug);
    EXPECT_EQ(options->crashBackend, c.expectedCrashBackend);
  }
}

TEST_F(Reporter, EmptyUserAndReleaseSetNothing) {
  test_support::LogCapture capture;
  auto reporter = setUpReporter(L"", "");
  // An empty release still reaches the options as empty but is left out of events, as is the user.
  EXPECT_EQ(sentry_sim::lastOptions()->release, "");
  EXPECT_TRUE(capture.find(el::Level::Info, "User email set").empty());
  EXPECT_TRUE(capture.find(el::Level::Info, "Sentry release").empty());
  reporter->captureException(std::string("x"));
  EXPECT_FALSE(contains(onlyEvent(), "\"user\""));
  EXPECT_FALSE(contains(onlyEvent(), "\"release\""));
}

TEST_F(Reporter, ExceptionEventCarriesMangledTypeAndTheCurrentStack) {
  auto reporter = setUpReporter();
  reporter->captureException(std::runtime_error("disk on fire"));
  const std::string event = onlyEvent();
  // The type is the mangled typeid name, and the frames come from the stack at the call.
  EXPECT_TRUE(contains(
      event,
      R"("exception":{"values":[{"type":"St13runtime_error","value":"disk on fire","stacktrace":{"frames":[{"instruction_addr":"0x)"))
      << event;
  EXPECT_TRUE(contains(event, R"("level":"error")"));
}

TEST_F(Reporter, MessageEventHasTheTextAsMessage) {
  test_support::LogCapture capture;
  auto reporter = setUpReporter();
  // Quotes and newlines in the text must come out JSON-escaped; the log line only needs to start
  // with the first line.
  reporter->captureException(std::string("line one\nline \"two\""));
  EXPECT_TRUE(contains(onlyEvent(), R"("message":"line one\nline \"two\"")")) << onlyEvent();
  EXPECT_EQ(capture.find(el::Level::Error, "Captured error message: line one").size(), 1u);
}

TEST_F(Reporter, BoundaryEventShapes) {
  test_support::LogCapture capture;
  auto reporter = setUpReporter();
  // Two made-up addresses let the order of the frames be checked.
  void* frames[] = {reinterpret_cast<void*>(0x1000), reinterpret_cast<void*>(0x2000)};

  // Arguments are type, function, what, detail, frames, count and origin. The function becomes the
  // exception value and, with the type, forms the fingerprint.
  reporter->captureBoundaryException("std::runtime_error", "startCapture", "boom", "", frames, 2, "throw-site");
  reporter->captureBoundaryException("std::system_error generic/2", "stop", "gone", "code: generic/2 (No such file)",
                                     nullptr, 0, "catch-site");

  const auto events = sentry_sim::events();
  ASSERT_EQ(events.size(), 2u);
  // Frames arrive innermost first and are stored outermost first, as the service lists them.
  EXPECT_TRUE(contains(
      events[0],
      R"({"type":"std::runtime_error","value":"startCapture","stacktrace":{"frames":[{"instruction_addr":"0x2000"},{"instruction_addr":"0x1000"}]}})"))
      << events[0];
  EXPECT_TRUE(contains(
      events[0],
      R"("tags":{"stack_origin":"throw-site"},"extra":{"what":"boom"},"fingerprint":["std::runtime_error","startCapture"])"))
      << events[0];

  // No frames means no stacktrace key at all. A non-empty detail is added to extra and appended to
  // the log line after a newline.
  EXPECT_FALSE(contains(events[1], "stacktrace"));
  EXPECT_TRUE(contains(
      events[1],
      R"j("tags":{"stack_origin":"catch-site"},"extra":{"what":"gone","detail":"code: generic/2 (No such file)"})j"))
      << events[1];

  EXPECT_EQ(capture.find(el::Level::Error, "[startCapture] std::runtime_error: boom").size(), 1u);
  EXPECT_EQ(
      capture.find(el::Level::Error, "[stop] std::system_error generic/2: gone\ncode: generic/2 (No such file)").size(),
      1u);
}

TEST_F(Reporter, ContextEventLevelsExtrasAndFingerprint) {
  auto reporter = setUpReporter();
  // Levels 0 to 4 map to debug through fatal; anything outside, such as 7 or -1, falls back to
  // error.
  const struct {
    int32_t level;
    const char* name;
  } levels[] = {{0, "debug"}, {1, "info"}, {2, "warning"}, {3, "error"}, {4, "fatal"}, {7, "error"}, {-1, "error"}};
  for (const auto& l : levels) {
    reporter->captureExceptionWithContext("ctx", {}, static_cast<ReporterLevel>(l.level), {});
  }
  // Extras are written in key order, so b,a comes out as a,b. The fingerprint appears only when
  // one is given.
  reporter->captureExceptionWithContext("ctx", {{"b", "2"}, {"a", "1"}}, ReporterLevelWarning, {"one", "two"});

  const auto events = sentry_sim::events();
  ASSERT_EQ(events.size(), std::size(levels) + 1);
  for (size_t i = 0; i < std::size(levels); ++i) {
    EXPECT_TRUE(contains(events[i], std::string(R"("message":"ctx","level":")") + levels[i].name + R"(","extra":{})"))
        << events[i];
    EXPECT_FALSE(contains(events[i], "fingerprint"));
  }
  EXPECT_TRUE(contains(events.back(), R"("extra":{"a":"1","b":"2"},"fingerprint":["one","two"])")) << events.back();
}

TEST_F(Reporter, FailedInitLeavesTheReporterLoggingOnly) {
  test_support::LogCapture capture;
  // Makes the next initialization report failure, so setup must leave the reporter unset and fall
  // back to logging.
  sentry_sim::forceInitResult(1);
  auto reporter = setUpReporter();
  EXPECT_FALSE(reporter->isSetup());
  EXPECT_EQ(
      capture.find(el::Level::Error, "sentry_init failed; native error reporting is disabled for this process").size(),
      1u);
  reporter->captureException(std::runtime_error("only logged"));
  reporter->captureExceptionWithContext("nothing", {}, ReporterLevelError, {});
  reporter->flushEvents(2000);
  EXPECT_TRUE(sentry_sim::events().empty());
  // Neither events nor flushes reach the SDK after a failed init, while captureException still
  // logs.
  EXPECT_EQ(sentry_sim::flushCount(), 0);
  EXPECT_EQ(capture.find(el::Level::Error, "Captured exception: only logged").size(), 1u);
}

TEST_F(Reporter, DisabledReporterReleasesItsFolderAndIgnoresSetup) {
  auto reporter = setUpReporter();
  const fs::path db = sentry_sim::lastOptions()->databasePath;
  // setDisabled closes the SDK and releases the instance lock, and later setup and errorSetup
  // calls do nothing.
  reporter->setDisabled();
  EXPECT_FALSE(reporter->isSetup());
  EXPECT_FALSE(sentry_sim::isActive());
  EXPECT_FALSE(fs::exists(db / ".norva_lock"));

  const int inits = sentry_sim::initCount();
  std::wstring files = wide(data_.path());
  reporter->setup(files, L"", "", "");
  reporter->errorSetup();
  EXPECT_FALSE(reporter->isSetup());
  // An unchanged initCount proves that neither set-up call reached initialization.
  EXPECT_EQ(sentry_sim::initCount(), inits);
  reporter->captureException(std::runtime_error("x"));
  EXPECT_TRUE(sentry_sim::events().empty());
}

// Two reporters share the one SDK. Closing the first must not end it for the second; the SDK stays
// active until the last one closes, and each close is counted.
TEST_F(Reporter, TwoReportersInOneProcessDoNotEndEachOther) {
  auto first = setUpReporter();
  auto second = setUpReporter();
  EXPECT_NE(sentry_sim::lastOptions()->databasePath, "");
  first.reset();
  EXPECT_TRUE(sentry_sim::isActive());
  second->captureException(std::string("still reporting"));
  EXPECT_EQ(sentry_sim::events().size(), 1u);
  second.reset();
  EXPECT_FALSE(sentry_sim::isActive());
  EXPECT_EQ(sentry_sim::closeCount(), 2);
}

TEST_F(Reporter, DestructionClosesAndReleasesTheLock) {
  auto reporter = setUpReporter();
  const fs::path db = sentry_sim::lastOptions()->databasePath;
  // flushEvents forwards one flush. Destruction then closes once and removes the lock but keeps
  // the folder.
  reporter->flushEvents(100);
  EXPECT_EQ(sentry_sim::flushCount(), 1);
  reporter.reset();
  EXPECT_EQ(sentry_sim::closeCount(), 1);
  EXPECT_FALSE(fs::exists(db / ".norva_lock"));
  EXPECT_TRUE(fs::is_directory(db));
}

TEST_F(Reporter, UnusableDataFolderThrows) {
  ReporterSentry reporter;
  std::wstring empty;
  // An empty data path and one beneath a regular file both make folder creation fail. The error
  // propagates without marking the reporter set up.
  EXPECT_THROW(reporter.setup(empty, L"", "", ""), fs::filesystem_error);
  writeFile(data_.path() / "file", "x");
  std::wstring underFile = wide(data_.path() / "file" / "sub");
  EXPECT_THROW(reporter.setup(underFile, L"", "", ""), fs::filesystem_error);
  EXPECT_FALSE(reporter.isSetup());
}

TEST_F(Reporter, ErrorSetupUsesOnlyTheBuiltInDsn) {
  ScopedEnv dsn("NORVA_SENTRY_DSN", "https://ignored@example.com/1");
  // Without a database path the SDK keeps its data in the working folder.
  const fs::path oldCwd = fs::current_path();
  // Switches to the data folder while errorSetup runs, so anything the SDK writes in its working
  // folder lands in the temporary folder, then switches back.
  fs::current_path(data_.path());
  ReporterSentry reporter;
  reporter.errorSetup();
  fs::current_path(oldCwd);
  EXPECT_TRUE(reporter.isSetup());
  EXPECT_EQ(sentry_sim::lastOptions()->dsn, SENTRY_DSN);
  EXPECT_EQ(sentry_sim::lastOptions()->databasePath, "");
  EXPECT_TRUE(sentry_sim::lastOptions()->attachments.empty());
}
