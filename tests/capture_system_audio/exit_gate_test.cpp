// The one way out: the first of several exit requests decides the status and runs its last work;
// the others wait for the exit instead of running theirs.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "ExitGate.h"
#include "OutputLines.h"

namespace {

using namespace std::chrono_literals;

void TwoRequests() {
  norva_tools::ExitGate gate;
  std::thread first([&] {
    gate.exit(7, [&] {
      // The second request comes while this one is still at work.
      std::thread([&] { gate.exit(9, [] { norva_tools::logError("second request ran"); }); }).detach();
      std::this_thread::sleep_for(200ms);
      norva_tools::logError("first request ran");
    });
  });
  first.join();
}

TEST(ExitGateDeathTest, TheFirstRequestDecides) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(TwoRequests(), testing::ExitedWithCode(7), "^first request ran\n$");
}

}  // namespace
