/*
 * Turns the engine's byte-widened arguments into two maps, one of single key-value options and one
 * of the two list options. Each getter answers by looking its key up and checking the value only
 * when asked. The constructor never throws, and each getter decides whether a missing option
 * yields a default or an exception. Every number goes through one strict reader that refuses
 * values which only begin with digits. parseMediaConfig is the one method that fills records: it
 * takes seven conversion options, requires all of them, then checks the output format's ranges.
 */
#include "engine/command_line_parser.h"

#include <easylogging++.h>

#include <algorithm>
#include <functional>
#include <iostream>
#include <limits>
#include <map>
#include <stdexcept>

#include "NMLogger.h"
#include "string_utils.h"

namespace norva_meetings {

namespace cli {
const std::wstring kInput = L"--input";
const std::wstring kOutput = L"--output";
const std::wstring kInputType = L"--input-type";
const std::wstring kOutputType = L"--output-type";
const std::wstring kBits = L"--bits";
const std::wstring kChannels = L"--channels";
const std::wstring kRate = L"--rate";
const std::wstring kDataPath = L"--data-path";
const std::wstring kMode = L"--mode";
const std::wstring kFiles = L"--files";
const std::wstring kTimePairs = L"--time-pairs";
const std::wstring kConcatMode = L"--concat-mode";
const std::wstring kStartTime = L"--start-time";
const std::wstring kEndTime = L"--end-time";
const std::wstring kUserEmail = L"--user-email";
const std::wstring kChunkSize = L"--chunk-size";
const std::wstring kRecordingSource = L"--recording-source";
const std::wstring kOutputDir = L"--output-dir";
const std::wstring kEnv = L"--env";
const std::wstring kDeviceId = L"--device-id";
const std::wstring kTempDir = L"--temp-dir";
const std::wstring kNoSentry = L"--no-sentry";
const std::wstring kConcatSimple = L"simple";
const std::wstring kConcatTimestamp = L"timestamp";
}  // namespace cli

namespace {

// The most a conversion can produce.
constexpr int32_t kMaxSampleRate = 768000;
// These bounds are checked only in parseMediaConfig, after presence and positivity. A zero rate
// therefore meets the "greater than 0" error first.
constexpr int32_t kMaxChannels = 64;

bool isDigit(wchar_t c) { return c >= L'0' && c <= L'9'; }

// With the default fallback, an absent option reads as an empty string. getDataPath, getUserEmail,
// getDeviceId and getTemporaryDir return that for a missing option.
std::wstring valueOr(const std::wstring* value, const std::wstring& fallback = std::wstring()) {
  return value != nullptr ? *value : fallback;
}

enum class NumberReading { Whole, NotWhole, OutOfRange };

// The whole value as one base-10 integer of type T (leading white space and a sign allowed): a
// value that only starts with a number ("1.5", "16k", "1e3", "0x10") is no number, not that number
// cut short.
template <typename T>
NumberReading readWholeNumber(const std::wstring& value, T& number) {
  // stoll throws when there is no number at all and when the value exceeds long long. Both cases
  // are turned into readings instead of escaping.
  size_t used = 0;
  long long wide = 0;
  try {
    wide = std::stoll(value, &used);
  } catch (const std::out_of_range&) {
    return NumberReading::OutOfRange;
  } catch (const std::invalid_argument&) {
    return NumberReading::NotWhole;
  }
  // used counts the characters stoll consumed, so "16k" stops at 2 of 3 and is NotWhole. Trailing
  // white space is refused the same way, while leading white space was already skipped.
  if (used != value.size()) return NumberReading::NotWhole;
  if constexpr (sizeof(T) < sizeof(long long)) {
    // Narrowing check for types smaller than long long. For example, "3000000000" reads fine as a
    // long long but exceeds int32_t's maximum, so it is OutOfRange instead of wrapping.
    if (wide < std::numeric_limits<T>::min() || wide > std::numeric_limits<T>::max()) return NumberReading::OutOfRange;
  }
  number = static_cast<T>(wide);
  return NumberReading::Whole;
}

// As readWholeNumber, refusing anything else with "Invalid value for <what>: ...".
template <typename T>
T wholeNumber(const std::wstring& value, const std::string& what, const std::string& unit = std::string()) {
  T number{};
  const std::string text = wstringToString(value);
  // Out-of-range values get their own message, and every other failure falls through to the
  // generic one. That message names the unit when given, e.g. "must be a whole number of
  // microseconds (1.5)".
  switch (readWholeNumber(value, number)) {
    case NumberReading::Whole:
      return number;
    case NumberReading::OutOfRange:
      throw std::runtime_error("Invalid value for " + what + ": out of range (" + text + ")");
    case NumberReading::NotWhole:
      break;
  }
  const std::string units = unit.empty() ? std::string() : " of " + unit;
  throw std::runtime_error("Invalid value for " + what + ": must be a whole number" + units + " (" + text + ")");
}

}  // namespace

std::vector<std::wstring> widenArguments(size_t argc, char** argv) {
  std::vector<std::wstring> wide;
  wide.reserve(argc);
  // A null entry becomes an empty string, so the count stays argc and positions stay aligned.
  for (size_t i = 0; i < argc; ++i) wide.push_back(stringToWstring(argv[i] != nullptr ? argv[i] : ""));
  return wide;
}

CommandLineParser::CommandLineParser(int argc, const wchar_t* const* argv) {
  singleValues.max_load_factor(1.0f);
  multiValues.max_load_factor(1.0f);
  mediaTypes.max_load_factor(1.0f);
  // Type names match exactly and in lower case, and "m4a" maps to the mp4 type.
  mediaTypes = {{"mp3", MediaType::mp3}, {"wav", MediaType::wav}, {"m4a", MediaType::mp4}};

  // Every key resets it, so a list collects from its key up to the next key.
  std::vector<std::wstring>* openList = nullptr;  // the list that values go to; nodes never move
  for (int i = 1; i < argc; ++i) {
    const std::wstring arg = argv[i] != nullptr ? argv[i] : L"";
    // Inside a list a negative number ("-1000") is a value, not a key.
    const bool negativeNumber = arg.size() >= 2 && arg[0] == L'-' && isDigit(arg[1]);
    // Outside a list, "-5" is still a key. A single option's negative value works anyway because
    // it is taken as that key's next argument. For example, "--files a.wav --time-pairs -1000 0"
    // gives files [a.wav] and time-pair values [-1000, 0].
    const bool isKey = !arg.empty() && arg[0] == L'-' && !(openList != nullptr && negativeNumber);
    if (!isKey) {
      if (openList != nullptr) {
        openList->push_back(arg);
      } else {
        // A stray value outside any list is reported and dropped, and parsing goes on.
        std::cerr << "Command line parser: unexpected command line argument, expected key with --, but got value"
                  << std::endl;
      }
      continue;
    }
    openList = nullptr;
    if (isListKey(arg)) {
      std::vector<std::wstring>& list = multiValues[arg];
      // A repeated list key restarts its list, so only the values after its last occurrence count.
      list.clear();
      openList = &list;
    } else if (i + 1 < argc) {
      // The next argument is taken as the value whatever it looks like, so "--output --rate"
      // stores "--rate" as the output path. A repeated single key keeps its last value.
      singleValues[arg] = argv[i + 1] != nullptr ? argv[i + 1] : L"";
      ++i;
    } else {
      // A key given as the last argument is dropped, not stored with an empty value. So a trailing
      // "--no-sentry" leaves reporting enabled.
      std::cerr << "Command line parser: unexpected command line argument, likely has no value" << std::endl;
    }
  }
}

bool CommandLineParser::isListKey(const std::wstring& key) const {
  return key == cli::kFiles || key == cli::kTimePairs;
}

// Only single-value options are found here. The list keys are reached through getFiles and
// getTimePairs.
const std::wstring* CommandLineParser::find(const std::wstring& key) const {
  const auto it = singleValues.find(key);
  return it == singleValues.end() ? nullptr : &it->second;
}

void CommandLineParser::parseMediaConfig(InputMediaConfig& input, MediaConfig& output) const {
  bool haveInput = false, haveOutput = false, haveInputType = false, haveOutputType = false;
  bool haveBits = false, haveChannels = false, haveRate = false;
  auto mediaTypeOf = [this](const std::wstring& value, const char* unsupportedText) {
    const auto it = mediaTypes.find(wstringToString(value));
    if (it == mediaTypes.end()) throw std::runtime_error(unsupportedText + wstringToString(value));
    return it->second;
  };
  // Each conversion option's handler stores its value and marks it present. The numeric handlers
  // throw at once for a malformed value, before any missing-option error.
  const std::map<std::wstring, std::function<void(const std::wstring&)>> handlers = {
      {cli::kInput,
       [&](const std::wstring& v) {
         input.path = v;
         haveInput = true;
       }},
      {cli::kOutput,
       [&](const std::wstring& v) {
         output.path = v;
         haveOutput = true;
       }},
      {cli::kInputType,
       [&](const std::wstring& v) {
         input.description.mediaType = mediaTypeOf(v, "Unsupported input media type: ");
         haveInputType = true;
       }},
      {cli::kOutputType,
       [&](const std::wstring& v) {
         output.description.mediaType = mediaTypeOf(v, "Unsupported output media type: ");
         haveOutputType = true;
       }},
      {cli::kBits,
       [&](const std::wstring& v) {
         output.description.audioDesc.bitsPerSample = wholeNumber<int32_t>(v, "bits per sample");
         haveBits = true;
       }},
      {cli::kChannels,
       [&](const std::wstring& v) {
         output.description.audioDesc.channels = wholeNumber<int32_t>(v, "channels");
         haveChannels = true;
       }},
      {cli::kRate,
       [&](const std::wstring& v) {
         output.description.audioDesc.sampleRate = wholeNumber<int32_t>(v, "sample rate");
         haveRate = true;
       }},
  };
  // Handlers run in singleValues' iteration order, so with several malformed values the one
  // reported follows that order. Keys without a handler are skipped.
  for (const auto& [key, value] : singleValues) {
    const auto handler = handlers.find(key);
    if (handler != handlers.end()) handler->second(value);
  }
  // Presence is tested in this fixed order, so the first missing option in the list is the one
  // named.
  const std::pair<bool, std::string> required[] = {
      {haveInput, "Missing input file path (" + wstringToString(cli::kInput) + ")."},
      {haveOutput, "Missing output file path (" + wstringToString(cli::kOutput) + ")."},
      {haveInputType, "Missing input media type (" + wstringToString(cli::kInputType) + ")."},
      {haveOutputType, "Missing output media type (" + wstringToString(cli::kOutputType) + ")."},
      {haveBits, "Missing bits per sample (" + wstringToString(cli::kBits) + ")."},
      {haveChannels, "Missing channels (" + wstringToString(cli::kChannels) + ")."},
      {haveRate, "Missing sample rate (" + wstringToString(cli::kRate) + ")."},
  };
  for (const auto& [present, message] : required) {
    if (!present) throw std::runtime_error(message);
  }
  // The decoder writes signed samples only (an 8-bit WAV holds unsigned ones) and nothing can be
  // written at no rate or with no channels.
  const AudioDescription& a = output.description.audioDesc;
  if (a.sampleRate <= 0) throw std::runtime_error("Invalid value for sample rate: must be greater than 0");
  if (a.channels <= 0) throw std::runtime_error("Invalid value for channels: must be greater than 0");
  // Beyond what the file service converts to, refused here by name rather than by its status.
  if (a.sampleRate > kMaxSampleRate) {
    throw std::runtime_error("Invalid value for sample rate: " + wstringToString(cli::kRate) + " must be from 1 to " +
                             std::to_string(kMaxSampleRate) + " (" + std::to_string(a.sampleRate) + ")");
  }
  if (a.channels > kMaxChannels) {
    throw std::runtime_error("Invalid value for channels: " + wstringToString(cli::kChannels) + " must be from 1 to " +
                             std::to_string(kMaxChannels) + " (" + std::to_string(a.channels) + ")");
  }
  // For example, "--bits 8" passes the whole-number read but is refused here.
  if (a.bitsPerSample != 16 && a.bitsPerSample != 24 && a.bitsPerSample != 32) {
    throw std::runtime_error("Invalid value for bits per sample: must be 16, 24 or 32");
  }
}

void CommandLineParser::logArguments() const {
  try {
    auto shown = [](const std::wstring& key, const std::wstring& value) {
      // Path-valued keys, including every entry of the --files list, go through the logger's path
      // helper. Other values are logged as given.
      const bool isPath = key == cli::kInput || key == cli::kOutput || key == cli::kDataPath || key == cli::kFiles;
      return wstringToString(isPath ? NMLogger::obfuscatePath(value) : value);
    };
    for (const auto& [key, value] : singleValues) {
      LOG(INFO) << "Argument: " << wstringToString(key) << " = " << shown(key, value);
    }
    for (const auto& [key, values] : multiValues) {
      LOG(INFO) << "Multi-value Argument: " << wstringToString(key);
      for (const auto& value : values) LOG(INFO) << "  " << shown(key, value);
    }
  } catch (const std::exception& e) {
    // Only std::exception is caught. Such a failure ends the listing with a Warning instead of
    // reaching the caller.
    LOG(WARNING) << "Failed to log come command line parts: " << e.what();
  }
}

app_defs::AppOperatingMode CommandLineParser::getMode() const {
  using app_defs::AppOperatingMode;
  // Names match exactly. An absent --mode is Unspecified, but an unknown name throws.
  static const std::unordered_map<std::wstring, AppOperatingMode> modes = {
      {L"convert", AppOperatingMode::Convert},
      {L"wav-concat", AppOperatingMode::WavConcat},
      {L"mix-m4a", AppOperatingMode::MixM4a},
      {L"vad", AppOperatingMode::Vad},
      {L"resample-wav", AppOperatingMode::ResampleWav},
      {L"audio-capture", AppOperatingMode::AudioCapture},
      {L"permission-check", AppOperatingMode::PermissionCheck},
      {L"split-wav", AppOperatingMode::SplitWav},
      {L"cleanup-sentry", AppOperatingMode::CleanupSentry},
  };
  const std::wstring* value = find(cli::kMode);
  if (value == nullptr) return AppOperatingMode::Unspecified;
  const auto it = modes.find(*value);
  if (it == modes.end()) throw std::runtime_error("Unsupported mode: " + wstringToString(*value));
  return it->second;
}

std::wstring CommandLineParser::getDataPath() const { return valueOr(find(cli::kDataPath)); }

const std::vector<std::wstring>& CommandLineParser::getFiles() const {
  // A static empty list keeps the returned reference valid when --files was never given.
  static const std::vector<std::wstring> none;
  const auto it = multiValues.find(cli::kFiles);
  return it == multiValues.end() ? none : it->second;
}

std::wstring CommandLineParser::getOutputPath() const {
  const std::wstring* value = find(cli::kOutput);
  if (value == nullptr) throw std::runtime_error("Output file path not specified.");
  return *value;
}

ConcatMode CommandLineParser::getConcatMode() const {
  const std::wstring* value = find(cli::kConcatMode);
  if (value == nullptr) return ConcatMode::Unspecified;
  if (*value == cli::kConcatSimple) return ConcatMode::Simple;
  if (*value == cli::kConcatTimestamp) return ConcatMode::Timestamp;
  throw std::runtime_error("Unsupported concatenation mode: " + wstringToString(*value));
}

int64_t CommandLineParser::getStartTime() const {
  const std::wstring* value = find(cli::kStartTime);
  if (value == nullptr) throw std::runtime_error("Start time not specified.");
  // Read as 64-bit microseconds. A missing value and a malformed one throw with different
  // messages.
  return wholeNumber<int64_t>(*value, "start time", "microseconds");
}

int64_t CommandLineParser::getEndTime() const {
  const std::wstring* value = find(cli::kEndTime);
  if (value == nullptr) throw std::runtime_error("End time not specified.");
  return wholeNumber<int64_t>(*value, "end time", "microseconds");
}

std::wstring CommandLineParser::getUserEmail() const { return valueOr(find(cli::kUserEmail)); }

bool CommandLineParser::isSentryDisabled() const {
  const std::wstring* value = find(cli::kNoSentry);
  if (value == nullptr) return false;
  // Only "false", "0", "no" and an empty value leave reporting on, and any other value disables
  // it. The constructor pairs the key with whatever argument follows, so the flag needs an
  // explicit value after it.
  return !(*value == L"false" || *value == L"0" || value->empty() || *value == L"no");
}

int32_t CommandLineParser::getChunkSize() const {
  const std::wstring* value = find(cli::kChunkSize);
  if (value == nullptr) throw std::runtime_error("Chunk size not specified.");
  // Whole seconds; a fraction written after them ("1.5") is dropped.
  const size_t point = value->find(L'.');
  // A fraction counts only when at least one character follows the point and all of them are
  // digits. So "1.5" gives 1 and "-1.5" gives -1, while "1.", "1.x", "1.5e2" and ".5" (nothing
  // before the point) throw.
  const bool fraction = point != std::wstring::npos && point + 1 < value->size() &&
                        std::all_of(value->begin() + static_cast<std::ptrdiff_t>(point) + 1, value->end(), isDigit);
  int32_t seconds = 0;
  if ((point != std::wstring::npos && !fraction) ||
      readWholeNumber(value->substr(0, point), seconds) != NumberReading::Whole) {
    throw std::runtime_error("Invalid chunk size value: " + wstringToString(*value));
  }
  return seconds;
}

app_defs::RecordingSource CommandLineParser::getRecordingSource() const {
  const std::wstring* value = find(cli::kRecordingSource);
  // Absent means Unknown, and only the two exact names are accepted.
  if (value == nullptr) return app_defs::RecordingSource::Unknown;
  if (*value == L"microphone") return app_defs::RecordingSource::Microphone;
  if (*value == L"system-audio") return app_defs::RecordingSource::SystemAudio;
  throw std::runtime_error("Invalid recording source: " + wstringToString(*value));
}

std::wstring CommandLineParser::getOutputDir() const {
  const std::wstring* value = find(cli::kOutputDir);
  if (value == nullptr) throw std::runtime_error("Output directory not specified.");
  return *value;
}

int32_t CommandLineParser::getEnv() const {
  const std::wstring* value = find(cli::kEnv);
  // Anything other than exactly "prod" or "dev", including an absent --env, gives 2, the "not set"
  // value of GlobalObjects.
  if (value != nullptr && *value == L"prod") return 0;
  if (value != nullptr && *value == L"dev") return 1;
  return 2;
}

std::wstring CommandLineParser::getInputPath() const {
  const std::wstring* value = find(cli::kInput);
  if (value == nullptr) throw std::runtime_error("Missing required argument: " + wstringToString(cli::kInput));
  return *value;
}

std::wstring CommandLineParser::getDeviceId() const { return valueOr(find(cli::kDeviceId)); }

std::vector<std::pair<int64_t, int64_t>> CommandLineParser::getTimePairs() const {
  std::vector<std::pair<int64_t, int64_t>> pairs;
  const auto it = multiValues.find(cli::kTimePairs);
  if (it == multiValues.end()) return pairs;
  const std::vector<std::wstring>& values = it->second;
  // The count is checked before any number is read, so three values throw even when all are
  // integers.
  if (values.size() % 2 != 0) {
    throw std::invalid_argument(
        "--time-pairs must contain an even number of values representing start and end timestamps.");
  }
  std::vector<int64_t> times(values.size());
  for (size_t i = 0; i < values.size(); ++i) {
    // Values are read as 64-bit integers by the same strict reader. Negative values such as
    // "-1000" reach this list because the constructor treats them as values.
    if (readWholeNumber(values[i], times[i]) != NumberReading::Whole) {
      throw std::invalid_argument("Invalid value in --time-pairs. Ensure all values are integers.");
    }
  }
  // Values pair up in order, each pair taken as given. For example, "0 500 900 1200" gives (0,500)
  // and (900,1200).
  for (size_t i = 0; i < times.size(); i += 2) pairs.emplace_back(times[i], times[i + 1]);
  return pairs;
}

MediaType CommandLineParser::getInputMediaType() const {
  const std::wstring* value = find(cli::kInputType);
  if (value == nullptr) throw std::runtime_error("Input media type not specified.");
  // Uses the same table and message as the --input-type handler in parseMediaConfig.
  const auto it = mediaTypes.find(wstringToString(*value));
  if (it == mediaTypes.end()) throw std::runtime_error("Unsupported input media type: " + wstringToString(*value));
  return it->second;
}

std::wstring CommandLineParser::getTemporaryDir() const { return valueOr(find(cli::kTempDir)); }

}  // namespace norva_meetings
