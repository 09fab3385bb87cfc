#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <stdexcept>
#include <string>
#include <utility>

#include "CoreAudioTypes/HostTime.h"
#include "Foundation/NSProcessInfo.h"
#include "presentation_time.h"
#include "string_utils.h"
#include "system_version.h"

using namespace norva_meetings;

namespace {

std::string allBytes() {
  std::string s;
  for (int b = 0; b < 256; ++b) s.push_back(static_cast<char>(b));
  return s;
}

}  // namespace

TEST(StringUtils, EmptyStaysEmpty) {
  EXPECT_EQ(wstringToString(L""), "");
  EXPECT_EQ(stringToWstring(""), L"");
  EXPECT_TRUE(pathFromWstring(L"").empty());
  EXPECT_TRUE(pathFromUtf8("").empty());
  EXPECT_EQ(stringFromPath(std::filesystem::path()), "");
}

TEST(StringUtils, WideningSignExtendsAndNarrowingRoundTrips) {
  const std::wstring w = stringToWstring("\xC3\xA9");
  ASSERT_EQ(w.size(), 2u);
  EXPECT_EQ(static_cast<int32_t>(w[0]), -61);
  EXPECT_EQ(static_cast<int32_t>(w[1]), -87);
  EXPECT_EQ(wstringToString(w), "\xC3\xA9");

  const std::string bytes = allBytes();
  EXPECT_EQ(wstringToString(stringToWstring(bytes)), bytes);
  EXPECT_EQ(stringFromPath(pathFromUtf8(bytes.substr(1))), bytes.substr(1));
}

TEST(StringUtils, NarrowingKeepsLowByte) {
  EXPECT_EQ(wstringToString(std::wstring(1, static_cast<wchar_t>(0x20AC))), "\xAC");
  EXPECT_EQ(wstringToString(L"A"), "A");
}

TEST(StringUtils, PathFromWstringEncodesUtf8) {
  const struct {
    wchar_t cp;
    const char* utf8;
  } cases[] = {{0x41, "A"}, {0xE9, "\xC3\xA9"}, {0x20AC, "\xE2\x82\xAC"}, {0x1F600, "\xF0\x9F\x98\x80"}};
  for (const auto& c : cases) {
    EXPECT_EQ(pathFromWstring(std::wstring(1, c.cp)).native(), c.utf8) << static_cast<int>(c.cp);
  }
}

TEST(StringUtils, PathFromWstringRejectsNonScalarValues) {
  for (int64_t bad : {-61LL, 0xD800LL, 0xDFFFLL, 0x110000LL}) {
    EXPECT_THROW(pathFromWstring(std::wstring(1, static_cast<wchar_t>(bad))), std::runtime_error) << bad;
  }
  // Byte-widened text must go through the byte-exact road instead.
  const std::string jose = "/tmp/Jos\xC3\xA9";
  EXPECT_THROW(pathFromWstring(stringToWstring(jose)), std::runtime_error);
  EXPECT_EQ(pathFromUtf8(wstringToString(stringToWstring(jose))).native(), jose);
}

TEST(PresentationTime, CurrentHostTimeMapsToWallClock) {
  const auto wallTicks = [] {
    return static_cast<uint64_t>(
               std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
                   .count()) /
           100;
  };
  const uint64_t before = wallTicks();
  const uint64_t stamped = presentation_time::getAlignedSystemTimeFromHostTime(AudioGetCurrentHostTime());
  const uint64_t after = wallTicks();
  // Allow one 100-ns tick for truncation on both ends.
  EXPECT_GE(stamped + 1, before);
  EXPECT_LE(stamped, after + 1);
}

TEST(PresentationTime, OneSecondEarlierIsTenMillionTicksSmaller) {
  const UInt64 now = AudioGetCurrentHostTime();
  const uint64_t a = presentation_time::getAlignedSystemTimeFromHostTime(now);
  const uint64_t b = presentation_time::getAlignedSystemTimeFromHostTime(now - kHostTimeTicksPerSecond);
  const int64_t diff = static_cast<int64_t>(a - b);
  // The offset is resampled on each call, so a few microseconds may pass between the two.
  EXPECT_NEAR(static_cast<double>(diff), 10000000.0, 1000.0);
}

namespace {

// Host and wall clocks on one virtual time line. Every read takes 125 ns (three host ticks, so the
// conversions stay exact), and the thread can be held up just before a chosen wall-clock read, as
// when it is preempted there: both clocks move on by the delay.
class ScriptedClocks : public presentation_time::ClockReads {
 public:
  uint64_t hostTime() override { return AudioConvertNanosToHostTime(advance()); }
  uint64_t wallNanos() override {
    const auto late = lateWallReads_.find(wallReads_++);
    if (late != lateWallReads_.end()) nowNanos += late->second;
    return advance() + wallMinusHostNanos;
  }

  // From now on: wall-clock read (counted from 0) -> nanoseconds the thread is held up just before it.
  void holdUp(std::map<int, uint64_t> lateWallReads) {
    lateWallReads_ = std::move(lateWallReads);
    wallReads_ = 0;
  }

  uint64_t wallMinusHostNanos = 1700000000000000000ull;  // late 2023, with the host clock at zero
  uint64_t nowNanos = 86400000000000ull;                 // a day of uptime

  // A host time 10 ms before now, as of a buffer just captured, and its true wall-clock time.
  UInt64 recentBuffer() const { return AudioConvertNanosToHostTime(nowNanos) - kHostTimeTicksPerSecond / 100; }
  uint64_t wallTicksOf(UInt64 hostTime) const {
    return (wallMinusHostNanos + AudioConvertHostTimeToNanos(hostTime)) / 100;
  }

 private:
  uint64_t advance() { return nowNanos += 125; }
  std::map<int, uint64_t> lateWallReads_;
  int wallReads_ = 0;
};

class PresentationTimeClocks : public ::testing::Test {
 protected:
  void SetUp() override { presentation_time::setClockReads(&clocks); }
  void TearDown() override { presentation_time::setClockReads(nullptr); }
  ScriptedClocks clocks;
};

}  // namespace

// A thread held up between its clock reads must not move the stamp by the delay: one late stamp
// reaches the discontinuity filter as a gap, and every later packet then looks early.
TEST_F(PresentationTimeClocks, AThreadHeldUpBetweenReadsKeepsItsStamp) {
  const struct {
    const char* name;
    std::map<int, uint64_t> lateWallReads;
    int64_t maxErrorTicks;
  } cases[] = {
      {"not held up", {}, 2},
      {"held up 2 ms before the first wall read", {{0, 2000000}}, 2},
      {"held up before the first two wall reads", {{0, 2000000}, {1, 3000000}}, 2},
      // The least delayed read is kept; its stamp is off by at most half that delay.
      {"held up before every wall read, less each time", {{0, 2000000}, {1, 500000}, {2, 40000}}, 200 + 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    clocks.holdUp(c.lateWallReads);
    const UInt64 buffer = clocks.recentBuffer();
    const uint64_t expected = clocks.wallTicksOf(buffer);
    const uint64_t stamp = presentation_time::getAlignedSystemTimeFromHostTime(buffer);
    EXPECT_LE(std::abs(static_cast<int64_t>(stamp - expected)), c.maxErrorTicks) << stamp << " vs " << expected;
    // The next call, with no delay, is exact again: nothing of the delay was kept.
    clocks.holdUp({});
    const uint64_t next = presentation_time::getAlignedSystemTimeFromHostTime(buffer);
    EXPECT_LE(std::abs(static_cast<int64_t>(next - expected)), 2) << next << " vs " << expected;
  }
}

TEST_F(PresentationTimeClocks, ASystemClockChangeShowsInTheNextStamp) {
  const UInt64 buffer = clocks.recentBuffer();
  const uint64_t before = presentation_time::getAlignedSystemTimeFromHostTime(buffer);
  for (const int64_t stepNanos : {-3000000000LL, 7000000000LL, -250000LL}) {
    clocks.wallMinusHostNanos += static_cast<uint64_t>(stepNanos);
    const uint64_t after = presentation_time::getAlignedSystemTimeFromHostTime(buffer);
    EXPECT_NEAR(static_cast<double>(after), static_cast<double>(clocks.wallTicksOf(buffer)), 2.0) << stepNanos;
  }
  const auto moved = static_cast<int64_t>(presentation_time::getAlignedSystemTimeFromHostTime(buffer) - before);
  EXPECT_NEAR(static_cast<double>(moved), 40000000.0 - 2500.0, 2.0);
}

TEST(SystemVersion, ComparesAgainstTheSettableVersion) {
  foundation_sim::setOperatingSystemVersion({14, 2, 0});
  const struct {
    int major, minor, patch;
    bool expected;
  } cases[] = {{14, 2, 0, true},  {14, 1, 9, true},  {13, 99, 99, true},
               {14, 2, 1, false}, {14, 3, 0, false}, {15, 0, 0, false}};
  for (const auto& c : cases) {
    EXPECT_EQ(system_version::isAtLeastMacOSVersion(c.major, c.minor, c.patch), c.expected)
        << c.major << "." << c.minor << "." << c.patch;
  }
  foundation_sim::setOperatingSystemVersion({15, 0, 0});
  EXPECT_TRUE(system_version::isAtLeastMacOSVersion(14, 3, 0));
  foundation_sim::resetOperatingSystemVersion();
}

TEST(SystemVersion, ParsesVersionText) {
  const struct {
    const char* text;
    bool ok;
    NSInteger major, minor, patch;
  } cases[] = {{"13", true, 13, 0, 0},  {"13.5", true, 13, 5, 0}, {"15.1.2", true, 15, 1, 2},  {"", false, 0, 0, 0},
               {"14.", false, 0, 0, 0}, {"x14", false, 0, 0, 0},  {"1.2.3.4", false, 0, 0, 0}, {"-1", false, 0, 0, 0}};
  for (const auto& c : cases) {
    NSOperatingSystemVersion v{7, 7, 7};
    EXPECT_EQ(foundation_sim::parseOperatingSystemVersion(c.text, v), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(v.majorVersion, c.major);
      EXPECT_EQ(v.minorVersion, c.minor);
      EXPECT_EQ(v.patchVersion, c.patch);
    } else {
      EXPECT_EQ(v.majorVersion, 7);
    }
  }
}

TEST(SystemVersion, EnvironmentVariableSetsTheVersion) {
  ::setenv("NORVA_SIM_OS_VERSION", "13.6.1", 1);
  foundation_sim::resetOperatingSystemVersion();
  EXPECT_TRUE(system_version::isAtLeastMacOSVersion(13, 6, 1));
  EXPECT_FALSE(system_version::isAtLeastMacOSVersion(14, 0, 0));
  ::unsetenv("NORVA_SIM_OS_VERSION");
  foundation_sim::resetOperatingSystemVersion();
  EXPECT_TRUE(system_version::isAtLeastMacOSVersion(14, 2, 0));
  EXPECT_FALSE(system_version::isAtLeastMacOSVersion(14, 2, 1));
}
