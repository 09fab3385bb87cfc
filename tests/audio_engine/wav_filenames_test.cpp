/*
 * Tests NorvaWavFilenamesParser, which reads a start and end time in micros from the last
 * component of a chunk file's name, and WavConcatenator::sortFilesByTimestamps, which keeps the
 * files that overlap a range. parseFilenames keeps every name in its given order, with zero times
 * where no span parses. The sort fills a map with every file's times while returning only the
 * files kept.
 */
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ReporterSentry.h"
#include "engine/file_jobs.h"
#include "engine/wav_filenames_parser.h"
#include "string_utils.h"

using namespace norva_meetings;

namespace {

TEST(WavFilenamesParserTest, TimesFromTheLastPathComponent) {
  struct Case {
    std::string name;
    std::optional<std::pair<int64_t, int64_t>> times;
  };
  // 12.5 s becomes 12500000 micros. With seven decimals, ...1234565 rounds its last digit up to
  // ...123457, and ...9999995 carries into the next whole second.
  const std::vector<Case> cases = {
      {"12.5-13.25-mic.wav", {{12500000, 13250000}}},
      // The recorders' 7 decimals: the seventh rounds, halves away from zero, without a double's error.
      {"1700000000.1234565-1700000005.0000004-mic.wav", {{1700000000123457, 1700000005000000}}},
      {"1700000000.9999995-1700000001.0000000-system.wav", {{1700000001000000, 1700000001000000}}},
      // The stand-alone recorders' 6 decimals.
      {"1700000000.123456-1700000001.654321-system.wav", {{1700000000123456, 1700000001654321}}},
      {"/rec/Jos\xc3\xa9/3.5-4.5-mic.wav", {{3500000, 4500000}}},
      {"prefix_7.0-8.0_suffix.wav", {{7000000, 8000000}}},
      // A folder named like a span lends its times to nothing.
      {"/data/1.0-2.0/chunk.wav", std::nullopt},
      {"/data/1.0-2.0/", std::nullopt},
      {"chunk.wav", std::nullopt},
      {"12-13-mic.wav", std::nullopt},
      // Past 64 bits of microseconds: no span rather than a wrapped one.
      {"99999999999999.0-99999999999999.5-mic.wav", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto parsed = NorvaWavFilenamesParser::parseTimestamps(stringToWstring(c.name));
    ASSERT_EQ(parsed.has_value(), c.times.has_value()) << c.name;
    if (parsed) {
      EXPECT_EQ(parsed->start, c.times->first) << c.name;
      EXPECT_EQ(parsed->end, c.times->second) << c.name;
    }
  }
}

TEST(WavFilenamesParserTest, NamesWithoutASpanKeepZeroTimes) {
  // Order is kept as given, not sorted by time.
  const auto parsed = NorvaWavFilenamesParser::parseFilenames({L"2.0-3.0-mic.wav", L"notes.txt", L"1.0-2.0-mic.wav"});
  ASSERT_EQ(parsed.size(), 3u);
  EXPECT_EQ(parsed[0].first, L"2.0-3.0-mic.wav");
  EXPECT_EQ(parsed[1].first, L"notes.txt");
  EXPECT_EQ(parsed[1].second.start, 0);
  EXPECT_EQ(parsed[1].second.end, 0);
  EXPECT_EQ(parsed[2].second.start, 1000000);
}

class SortFilesTest : public testing::Test {
 protected:
  // Builds a timestamp-mode concatenator from a minimal command line and returns the names it
  // keeps, in its order; every input, kept or not, must land in the map.
  std::vector<std::wstring> keep(const std::vector<std::pair<std::wstring, Timestamps>>& files, int64_t start,
                                 int64_t end) {
    std::vector<std::wstring> argv = {L"engine", L"--output", L"out.wav", L"--concat-mode", L"timestamp"};
    std::vector<const wchar_t*> pointers;
    for (const auto& a : argv) pointers.push_back(a.c_str());
    CommandLineParser parser(static_cast<int>(pointers.size()), pointers.data());
    auto cv = std::make_shared<std::condition_variable>();
    auto mutex = std::make_shared<std::mutex>();
    WavConcatenator concatenator(parser, cv, mutex, globals);
    std::map<std::wstring, Timestamps> all;
    std::vector<std::wstring> names;
    for (const auto& [name, times] : concatenator.sortFilesByTimestamps(files, all, start, end)) names.push_back(name);
    EXPECT_EQ(all.size(), files.size());
    return names;
  }

  ReporterSentry reporter;
  GlobalObjects globals{&reporter, 2, L""};
};

// For [10, 35): "first" (10–20) is kept and covers "inside" (12–18) and "same-end" (15–20);
// "overlapping" (18–25) passes first's end and stays; "touching-start" (5–10) ends at the range
// start; "late" (30–40) starts inside.
TEST_F(SortFilesTest, KeepsWhatOverlapsTheRangeInOrderAndNothingCovered) {
  const std::vector<std::pair<std::wstring, Timestamps>> files = {
      {L"late", {30, 40}},   {L"early", {0, 10}},     {L"touching-start", {5, 10}}, {L"first", {10, 20}},
      {L"inside", {12, 18}}, {L"same-end", {15, 20}}, {L"overlapping", {18, 25}},   {L"at-range-end", {35, 50}},
  };
  // Range [10, 35): "early" ends at its start, "at-range-end" begins at its end.
  EXPECT_EQ(keep(files, 10, 35), (std::vector<std::wstring>{L"first", L"overlapping", L"late"}));
  // Over a wide range, the earliest file comes first.
  EXPECT_EQ(keep(files, 0, 100).front(), L"early");
  EXPECT_TRUE(keep(files, 100, 200).empty());
}

}  // namespace
