/*
 * Reads start and end times from file names that contain
 * "<seconds>.<fraction>-<seconds>.<fraction>" and returns them in whole microseconds. The
 * conversion uses integers only and rounds on the seventh fractional digit. A name that does not
 * match, or whose numbers overflow 64 bits, is logged and kept with both times set to 0. The
 * result keeps the count and order of the input names.
 */
#include "engine/wav_filenames_parser.h"

#include <easylogging++.h>

#include <cstdint>
#include <limits>
#include <regex>
#include <stdexcept>

#include "string_utils.h"

namespace norva_meetings {

namespace {

constexpr int64_t kMicrosPerSecond = 1000000;

// "<digits>.<digits>" to microseconds, exactly: a double would be off by one microsecond for some
// 7-decimal names at today's times. Throws std::out_of_range past 64 bits.
int64_t secondsToMicros(const std::string& text) {
  const size_t dot = text.find('.');
  int64_t seconds = 0;
  // The regex guarantees a dot with digits on both sides, so every character before it is a digit.
  for (size_t i = 0; i < dot; ++i) {
    const int digit = text[i] - '0';
    // This keeps seconds at or below INT64_MAX / 1000000 (9223372036854), so the later
    // multiplication cannot overflow.
    if (seconds > (std::numeric_limits<int64_t>::max() / kMicrosPerSecond - digit) / 10) {
      throw std::out_of_range("time stamp out of range: " + text);
    }
    seconds = seconds * 10 + digit;
  }
  int64_t fraction = 0;
  size_t i = dot + 1;
  // Takes exactly six fractional digits and pads with zeros: "12.5" gives fraction 500000 and
  // 12500000 µs in total.
  for (int place = 0; place < 6; ++place, ++i) fraction = fraction * 10 + (i < text.size() ? text[i] - '0' : 0);
  // "1.1234567" gives 123456, and the 7 rounds it up to 123457. Only the seventh digit is looked
  // at.
  if (i < text.size() && text[i] >= '5') ++fraction;  // the rest is at least half a microsecond
  const int64_t micros = seconds * kMicrosPerSecond;
  if (micros > std::numeric_limits<int64_t>::max() - fraction) {
    throw std::out_of_range("time stamp out of range: " + text);
  }
  return micros + fraction;
}

}  // namespace

std::optional<Timestamps> NorvaWavFilenamesParser::parseTimestamps(const std::wstring& name) {
  static const std::regex pattern(R"((\d+\.\d+)-(\d+\.\d+))", std::regex::ECMAScript);
  // Only the part after the last '/' is searched, so digits in folder names never match.
  const size_t slash = name.find_last_of(L'/');
  const std::string fileName = wstringToString(slash == std::wstring::npos ? name : name.substr(slash + 1));
  std::smatch match;
  // regex_search takes the first match anywhere in the name, so any prefix or suffix around the
  // two times is ignored.
  if (!std::regex_search(fileName, match, pattern)) return std::nullopt;
  try {
    return Timestamps{secondsToMicros(match[1].str()), secondsToMicros(match[2].str())};
  } catch (const std::exception& e) {
    LOG(ERROR) << "Error parsing timestamps: " << e.what();
    return std::nullopt;
  }
}

std::vector<std::pair<std::wstring, Timestamps>> NorvaWavFilenamesParser::parseFilenames(
    const std::vector<std::wstring>& names) {
  std::vector<std::pair<std::wstring, Timestamps>> parsed;
  parsed.reserve(names.size());
  for (const std::wstring& name : names) {
    std::optional<Timestamps> times = parseTimestamps(name);
    if (!times) {
      LOG(WARNING) << "Error parsing filename: " << wstringToString(name) << ". Invalid format.";
      // A failed name is kept with zero times rather than dropped.
      times = Timestamps{0, 0};
    }
    parsed.emplace_back(name, *times);
  }
  return parsed;
}

}  // namespace norva_meetings
