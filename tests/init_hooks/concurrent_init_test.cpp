// A macOS addon initialized and uninitialized from the main thread and from workers at once, while
// its own threads read the process objects and log.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "../support/files.h"
#include "ModuleRuntime.h"
#include "easylogging++.h"
#include "sentry_sim.h"
#include "string_utils.h"

INITIALIZE_EASYLOGGINGPP

namespace fs = std::filesystem;
using namespace norva_meetings;

namespace {

TEST(ConcurrentStartup, InitializersOnSeveralThreadsWhileOthersUseTheProcessObjects) {
  sentry_sim::reset();
  const TempDir data;
  // Each starter thread gets its own files folder under the temporary directory, named "t" plus
  // its index, so the three starters use t0, t1 and t2, and logTag carries the same name.
  auto optionsFor = [&](int thread) {
    const std::string name = std::string("t") += std::to_string(thread);
    ModuleStartOptions options;
    options.filesPath = stringToWstring((data.path() / name).native());
    options.userEmail = L"me@example.com";
    options.logToStdout = false;
    options.appVersion = "1.0";
    options.logTag = name;
    return options;
  };
  ModuleRuntime& rt = ModuleRuntime::instance();

  std::atomic<bool> stop{false};
  std::vector<std::thread> users;
  for (int t = 0; t < 2; ++t) {
    // Two reader threads loop until stop is set, reaching the globals both through the withGlobals
    // callback and through a shared_ptr copy that keeps the object alive for the second log line;
    // a null result is normal between starts.
    users.emplace_back([&] {
      while (!stop) {
        rt.withGlobals([](GlobalObjects* globals) {
          if (globals != nullptr) LOG(INFO) << "reporter set up: " << globals->reporter->isSetup();
        });
        if (std::shared_ptr<GlobalObjects> kept = rt.sharedGlobals()) {
          LOG(INFO) << "work path " << wstringToString(kept->workPath) << ", set up " << kept->reporter->isSetup();
        }
      }
    });
  }
  std::vector<std::thread> starters;
  for (int t = 0; t < 3; ++t) {
    starters.emplace_back([&, t] {
      const ModuleStartOptions options = optionsFor(t);
      // Each starter runs 20 starts and uninitializes after every third (i = 2, 5, ..., 17, six
      // times), so starts land both on a live runtime and on one just torn down.
      for (int i = 0; i < 20; ++i) {
        EXPECT_EQ(rt.initialize(options), nullptr);
        if (i % 3 == 2) rt.uninitialize(nullptr);
      }
    });
  }
  for (auto& s : starters) s.join();
  // Readers are stopped only after every starter has joined, so they run through the whole race.
  stop = true;
  for (auto& u : users) u.join();

  // The last start-up is whole: its record, its reporter and its work path.
  const ModuleStartOptions last = optionsFor(0);
  // A fresh start after the race must still produce a complete record whose reporter is the
  // runtime's own.
  ASSERT_EQ(rt.initialize(last), nullptr);
  ASSERT_NE(rt.globals(), nullptr);
  EXPECT_EQ(rt.globals()->workPath, last.filesPath);
  EXPECT_EQ(rt.globals()->reporter, rt.reporter());
  EXPECT_TRUE(rt.reporter()->isSetup());
  rt.uninitialize(nullptr);
  EXPECT_EQ(rt.globals(), nullptr);
  sentry_sim::reset();
}

}  // namespace
