/*
 * Tests CommandLineParser by building an argv the way main does, widening it, and constructing the
 * parser while standard error is captured. Problems in how keys and values are laid out are
 * reported on standard error during construction and the offending argument is dropped, while bad
 * or missing values surface only as exceptions when the matching getter is called. The tables
 * cover grouping of keys, values and lists; getter errors and their exact messages; defaults and
 * accepted words; whole-number parsing; and the checks of parseMediaConfig, which fills an input
 * and an output media description.
 */
#include "engine/command_line_parser.h"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "string_utils.h"

using namespace norva_meetings;
using Pairs = std::vector<std::pair<int64_t, int64_t>>;

namespace {

// Exact texts the parser writes to standard error, newline included; each case compares the whole
// captured text, so a changed wording or a message written twice fails.
const std::string kNoValue = "Command line parser: unexpected command line argument, likely has no value\n";
const std::string kStray =
    "Command line parser: unexpected command line argument, expected key with --, but got value\n";

// Parses the arguments (after a program name) as main does, collecting what goes to standard error.
struct Parsed {
  // argv[0] is a program name, so the parser sees the arguments from index 1 as main would pass
  // them.
  explicit Parsed(const std::vector<std::string>& args) {
    std::vector<char*> argv{const_cast<char*>("norva-audio-engine")};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    // The wide strings are kept in a member so their buffers outlive the pointers handed to the
    // parser.
    wide = widenArguments(argv.size(), argv.data());
    std::vector<const wchar_t*> pointers;
    for (const auto& w : wide) pointers.push_back(w.c_str());
    // Capture begins just before construction, so only what the parser writes while parsing is
    // recorded.
    testing::internal::CaptureStderr();
    parser = std::make_unique<CommandLineParser>(static_cast<int>(pointers.size()), pointers.data());
    stderrText = testing::internal::GetCapturedStderr();
  }
  // Converts the wide file names back to narrow strings so they can be compared with plain
  // literals.
  std::vector<std::string> files() const {
    std::vector<std::string> out;
    for (const auto& f : parser->getFiles()) out.push_back(wstringToString(f));
    return out;
  }
  std::vector<std::wstring> wide;
  std::unique_ptr<CommandLineParser> parser;
  std::string stderrText;
};

// Runs the getter and returns what it threw: "<kind>: <message>", or "" when it did not throw.
std::string thrown(const std::function<void()>& getter) {
  // Only the three listed exception types are turned into text; any other exception escapes to the
  // test framework and fails the test.
  try {
    getter();
  } catch (const std::invalid_argument& e) {
    return std::string("invalid_argument: ") + e.what();
  } catch (const std::out_of_range& e) {
    return std::string("out_of_range: ") + e.what();
  } catch (const std::runtime_error& e) {
    return std::string("runtime_error: ") + e.what();
  }
  return "";
}

// stderrText is the exact expected standard error; an empty string means the parser must write
// nothing.
struct ArgvCase {
  const char* name;
  std::vector<std::string> args;
  std::function<void(const Parsed&)> check;
  std::string stderrText;
};

TEST(CommandLineParserTest, ArgvTable) {
  const std::vector<ArgvCase> cases = {
      {"pairs of key and value",
       {"--mode", "split-wav", "--input", "in.wav", "--output-dir", "out"},
       [](const Parsed& p) {
         // Every key here takes one value, so the six arguments form three pairs and nothing is
         // reported.
         EXPECT_EQ(p.parser->getMode(), app_defs::AppOperatingMode::SplitWav);
         EXPECT_EQ(wstringToString(p.parser->getInputPath()), "in.wav");
         EXPECT_EQ(wstringToString(p.parser->getOutputDir()), "out");
       },
       ""},
      {"a key ends a list",
       {"--files", "a.wav", "b.wav", "--output", "o.wav"},
       [](const Parsed& p) {
         // --files collects values until the next argument that starts with --, which then begins
         // a new pair.
         EXPECT_EQ(p.files(), (std::vector<std::string>{"a.wav", "b.wav"}));
         EXPECT_EQ(wstringToString(p.parser->getOutputPath()), "o.wav");
       },
       ""},
      {"a repeated list keeps its last values",
       {"--files", "a.wav", "--files", "b.wav"},
       [](const Parsed& p) { EXPECT_EQ(p.files(), (std::vector<std::string>{"b.wav"})); },
       ""},
      {"a repeated key keeps its last value",
       {"--output", "first.wav", "--output", "second.wav"},
       [](const Parsed& p) { EXPECT_EQ(wstringToString(p.parser->getOutputPath()), "second.wav"); },
       ""},
      {"a value may begin with a dash",
       {"--output", "-odd.wav", "--mode", "convert"},
       [](const Parsed& p) {
         // A value that begins with a single dash is still taken as the value of the key before
         // it.
         EXPECT_EQ(wstringToString(p.parser->getOutputPath()), "-odd.wav");
         EXPECT_EQ(p.parser->getMode(), app_defs::AppOperatingMode::Convert);
       },
       ""},
      {"negative numbers inside a list are values",
       {"--time-pairs", "-1000", "5000", "0", "-2", "--mode", "split-wav"},
       [](const Parsed& p) {
         // Inside --time-pairs a leading dash does not end the list, and values are paired in
         // order: -1000 5000 0 -2 gives (-1000, 5000) and (0, -2); the next --mode ends the list.
         EXPECT_EQ(p.parser->getTimePairs(), (Pairs{{-1000, 5000}, {0, -2}}));
         EXPECT_EQ(p.parser->getMode(), app_defs::AppOperatingMode::SplitWav);
       },
       ""},
      {"outside a list a negative number is a key",
       {"--start-time", "-5", "-6", "x"},
       [](const Parsed& p) { EXPECT_EQ(p.parser->getStartTime(), -5); },
       ""},
      {"a key without a value is reported and dropped",
       {"--mode", "vad", "--no-sentry"},
       [](const Parsed& p) { EXPECT_FALSE(p.parser->isSentryDisabled()); },
       kNoValue},
      {"a value before any key is reported and dropped",
       {"stray", "--mode", "vad"},
       [](const Parsed& p) { EXPECT_EQ(p.parser->getMode(), app_defs::AppOperatingMode::Vad); },
       kStray},
      {"a value after a single value is stray",
       {"--files", "a.wav", "--output", "o.wav", "b.wav"},
       [](const Parsed& p) { EXPECT_EQ(p.files(), (std::vector<std::string>{"a.wav"})); },
       kStray},
      {"a list key without values gives an empty list",
       {"--files"},
       [](const Parsed& p) { EXPECT_TRUE(p.files().empty()); },
       ""},
      {"non-ASCII bytes pass unchanged",
       {"--files", "Jos\xc3\xa9/1.5-2.5-mic.wav", "--data-path", "/tmp/Jos\xc3\xa9"},
       [](const Parsed& p) {
         // Bytes of 0x80 and above survive widening and narrowing unchanged, both in a list value
         // and in a single value.
         EXPECT_EQ(p.files(), (std::vector<std::string>{"Jos\xc3\xa9/1.5-2.5-mic.wav"}));
         EXPECT_EQ(wstringToString(p.parser->getDataPath()), "/tmp/Jos\xc3\xa9");
       },
       ""},
  };
  // Each case builds a fresh parser; SCOPED_TRACE labels any failure with the case name.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Parsed parsed(c.args);
    c.check(parsed);
    EXPECT_EQ(parsed.stderrText, c.stderrText);
  }
}

TEST(CommandLineParserTest, GetterErrors) {
  struct Case {
    std::vector<std::string> args;
    std::function<void(const CommandLineParser&)> getter;
    std::string error;
  };
  // The parser is built without complaint for these arguments; each error appears only when the
  // named getter runs. Matching is case-sensitive ("Convert" is refused though "convert" is
  // accepted), an empty argument list gives each getter's "not specified" message, and a value too
  // large for the target type is refused, with a separate out-of-range message for end time.
  const std::vector<Case> cases = {
      {{"--mode", "resample"}, [](auto& p) { p.getMode(); }, "runtime_error: Unsupported mode: resample"},
      {{"--mode", "Convert"}, [](auto& p) { p.getMode(); }, "runtime_error: Unsupported mode: Convert"},
      {{}, [](auto& p) { p.getOutputPath(); }, "runtime_error: Output file path not specified."},
      {{"--concat-mode", "join"},
       [](auto& p) { p.getConcatMode(); },
       "runtime_error: Unsupported concatenation mode: join"},
      {{}, [](auto& p) { p.getStartTime(); }, "runtime_error: Start time not specified."},
      {{}, [](auto& p) { p.getEndTime(); }, "runtime_error: End time not specified."},
      {{"--start-time", "soon"},
       [](auto& p) { p.getStartTime(); },
       "runtime_error: Invalid value for start time: must be a whole number of microseconds (soon)"},
      {{"--end-time", "99999999999999999999"},
       [](auto& p) { p.getEndTime(); },
       "runtime_error: Invalid value for end time: out of range (99999999999999999999)"},
      {{}, [](auto& p) { p.getChunkSize(); }, "runtime_error: Chunk size not specified."},
      {{"--chunk-size", "ten"}, [](auto& p) { p.getChunkSize(); }, "runtime_error: Invalid chunk size value: ten"},
      {{"--chunk-size", "99999999999"},
       [](auto& p) { p.getChunkSize(); },
       "runtime_error: Invalid chunk size value: 99999999999"},
      {{"--recording-source", "Microphone"},
       [](auto& p) { p.getRecordingSource(); },
       "runtime_error: Invalid recording source: Microphone"},
      {{}, [](auto& p) { p.getOutputDir(); }, "runtime_error: Output directory not specified."},
      {{}, [](auto& p) { p.getInputPath(); }, "runtime_error: Missing required argument: --input"},
      {{"--time-pairs", "0", "5", "9"},
       [](auto& p) { p.getTimePairs(); },
       "invalid_argument: --time-pairs must contain an even number of values representing start and end "
       "timestamps."},
      {{"--time-pairs", "0", "x"},
       [](auto& p) { p.getTimePairs(); },
       "invalid_argument: Invalid value in --time-pairs. Ensure all values are integers."},
      {{}, [](auto& p) { p.getInputMediaType(); }, "runtime_error: Input media type not specified."},
      {{"--input-type", "ogg"},
       [](auto& p) { p.getInputMediaType(); },
       "runtime_error: Unsupported input media type: ogg"},
  };
  for (const auto& c : cases) {
    const Parsed parsed(c.args);
    // PrintToString puts the arguments in the failure message, since these cases have no names.
    EXPECT_EQ(thrown([&] { c.getter(*parsed.parser); }), c.error) << testing::PrintToString(c.args);
  }
}

TEST(CommandLineParserTest, ValuesAndDefaults) {
  const Parsed none({});
  // With no arguments these getters return a default instead of throwing, unlike the output path,
  // times, chunk size, output directory, input path and input type above.
  EXPECT_EQ(none.parser->getMode(), app_defs::AppOperatingMode::Unspecified);
  EXPECT_EQ(none.parser->getConcatMode(), ConcatMode::Unspecified);
  EXPECT_EQ(none.parser->getRecordingSource(), app_defs::RecordingSource::Unknown);
  // Without --env the result is 2, the same as for "staging"; "prod" gives 0 and "dev" gives 1.
  EXPECT_EQ(none.parser->getEnv(), 2);
  EXPECT_TRUE(none.parser->getDataPath().empty());
  EXPECT_TRUE(none.parser->getUserEmail().empty());
  EXPECT_TRUE(none.parser->getDeviceId().empty());
  EXPECT_TRUE(none.parser->getTemporaryDir().empty());
  EXPECT_TRUE(none.parser->getTimePairs().empty());
  EXPECT_FALSE(none.parser->isSentryDisabled());

  const std::vector<std::pair<std::string, app_defs::AppOperatingMode>> modes = {
      {"convert", app_defs::AppOperatingMode::Convert},
      {"wav-concat", app_defs::AppOperatingMode::WavConcat},
      {"mix-m4a", app_defs::AppOperatingMode::MixM4a},
      {"vad", app_defs::AppOperatingMode::Vad},
      {"resample-wav", app_defs::AppOperatingMode::ResampleWav},
      {"audio-capture", app_defs::AppOperatingMode::AudioCapture},
      {"permission-check", app_defs::AppOperatingMode::PermissionCheck},
      {"split-wav", app_defs::AppOperatingMode::SplitWav},
      {"cleanup-sentry", app_defs::AppOperatingMode::CleanupSentry},
  };
  // Each mode word, written in lower case, maps to its own mode.
  for (const auto& [word, mode] : modes) EXPECT_EQ(Parsed({"--mode", word}).parser->getMode(), mode) << word;

  // Only these exact values leave Sentry enabled, the empty string among them; any other value,
  // including "No" in another case, disables it.
  for (const char* off : {"false", "0", "", "no"}) {
    EXPECT_FALSE(Parsed({"--no-sentry", off}).parser->isSentryDisabled()) << off;
  }
  for (const char* on : {"true", "1", "yes", "No"}) {
    EXPECT_TRUE(Parsed({"--no-sentry", on}).parser->isSentryDisabled()) << on;
  }
  EXPECT_EQ(Parsed({"--env", "prod"}).parser->getEnv(), 0);
  EXPECT_EQ(Parsed({"--env", "dev"}).parser->getEnv(), 1);
  EXPECT_EQ(Parsed({"--env", "staging"}).parser->getEnv(), 2);
  EXPECT_EQ(Parsed({"--chunk-size", "0"}).parser->getChunkSize(), 0);
  // A leading space and a plus sign are accepted for start time, though a trailing space ("5 ") is
  // refused.
  EXPECT_EQ(Parsed({"--start-time", " +42"}).parser->getStartTime(), 42);
  EXPECT_EQ(Parsed({"--concat-mode", "simple"}).parser->getConcatMode(), ConcatMode::Simple);
  EXPECT_EQ(Parsed({"--concat-mode", "timestamp"}).parser->getConcatMode(), ConcatMode::Timestamp);
  EXPECT_EQ(Parsed({"--recording-source", "microphone"}).parser->getRecordingSource(),
            app_defs::RecordingSource::Microphone);
  EXPECT_EQ(Parsed({"--recording-source", "system-audio"}).parser->getRecordingSource(),
            app_defs::RecordingSource::SystemAudio);
  // The word "m4a" maps to MediaType::mp4.
  EXPECT_EQ(Parsed({"--input-type", "m4a"}).parser->getInputMediaType(), MediaType::mp4);
  EXPECT_EQ(Parsed({"--input-type", "mp3"}).parser->getInputMediaType(), MediaType::mp3);
  EXPECT_EQ(Parsed({"--input-type", "wav"}).parser->getInputMediaType(), MediaType::wav);
}

// Times and chunk sizes are whole numbers written wholly: a value that only starts with one is
// refused with the option's own message, never read as the number it starts with.
TEST(CommandLineParserTest, NumbersAreReadWhole) {
  const std::string pairsError = "invalid_argument: Invalid value in --time-pairs. Ensure all values are integers.";
  const std::string chunkError = "runtime_error: Invalid chunk size value: ";
  const auto startError = [](const std::string& v) {
    return "runtime_error: Invalid value for start time: must be a whole number of microseconds (" + v + ")";
  };
  struct Case {
    std::string option, value;
    int64_t number;     // when accepted
    std::string error;  // when refused
  };
  // Limits shown here: time pairs accept up to INT64_MAX and refuse one more with the same message
  // as any other bad value; start time accepts INT64_MIN. Chunk size is an int: 2147483648 is
  // refused and negative values pass. Only digits, a dot and more digits form a fraction that is
  // dropped ("1.5" gives 1, "0.9" gives 0), while "1.", ".5" and "1.2.3" are refused.
  const std::vector<Case> cases = {
      {"--time-pairs", "2000000", 2000000, ""},
      {"--time-pairs", " -1", -1, ""},
      {"--time-pairs", "+7", 7, ""},
      {"--time-pairs", "9223372036854775807", INT64_MAX, ""},
      {"--time-pairs", "2e6", 0, pairsError},
      {"--time-pairs", "500000abc", 0, pairsError},
      {"--time-pairs", "1e3", 0, pairsError},
      {"--time-pairs", "0x10", 0, pairsError},
      {"--time-pairs", "1.5", 0, pairsError},
      {"--time-pairs", "9223372036854775808", 0, pairsError},
      {"--time-pairs", "", 0, pairsError},
      {"--start-time", "1700000000000000", 1700000000000000, ""},
      {"--start-time", "-9223372036854775808", INT64_MIN, ""},
      {"--start-time", "1700000000.5", 0, startError("1700000000.5")},
      {"--start-time", "1e15", 0, startError("1e15")},
      {"--start-time", "0x10", 0, startError("0x10")},
      {"--start-time", "5 ", 0, startError("5 ")},
      {"--start-time", "", 0, startError("")},
      {"--end-time", "17000000000000001", 17000000000000001, ""},
      {"--end-time", "12us", 0,
       "runtime_error: Invalid value for end time: must be a whole number of microseconds (12us)"},
      {"--chunk-size", "10", 10, ""},
      {"--chunk-size", "-3", -3, ""},  // the recorder refuses it
      // Whole seconds, as documented: a fraction written after them is dropped.
      {"--chunk-size", "1.5", 1, ""},
      {"--chunk-size", "0.9", 0, ""},
      {"--chunk-size", "10s", 0, chunkError + "10s"},
      {"--chunk-size", "1e3", 0, chunkError + "1e3"},
      {"--chunk-size", "0x10", 0, chunkError + "0x10"},
      {"--chunk-size", "1.", 0, chunkError + "1."},
      {"--chunk-size", ".5", 0, chunkError + ".5"},
      {"--chunk-size", "1.5s", 0, chunkError + "1.5s"},
      {"--chunk-size", "1.2.3", 0, chunkError + "1.2.3"},
      {"--chunk-size", "2147483648", 0, chunkError + "2147483648"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.option + " '" + c.value + "'");
    const bool list = c.option == "--time-pairs";
    // A list value is placed after a leading "0", so the value under test is the end of the first
    // pair.
    const Parsed parsed(list ? std::vector<std::string>{c.option, "0", c.value}
                             : std::vector<std::string>{c.option, c.value});
    // number stays 0 when the getter throws; it is compared only for accepted cases.
    int64_t number = 0;
    const std::string error = thrown([&] {
      // If the list yields no pair, at throws out_of_range, which thrown reports as a mismatch
      // instead of crashing.
      if (list) number = parsed.parser->getTimePairs().at(0).second;
      if (c.option == "--start-time") number = parsed.parser->getStartTime();
      if (c.option == "--end-time") number = parsed.parser->getEndTime();
      if (c.option == "--chunk-size") number = parsed.parser->getChunkSize();
    });
    EXPECT_EQ(error, c.error);
    if (c.error.empty()) {
      EXPECT_EQ(number, c.number);
    }
  }
}

class ParseMediaConfigTest : public testing::Test {
 protected:
  // Builds a fresh parser and runs parseMediaConfig on the fixture's input and output, returning
  // the thrown text or "" on success.
  std::string parse(std::vector<std::string> args) {
    const Parsed parsed(args);
    return thrown([&] { parsed.parser->parseMediaConfig(input, output); });
  }
  // Keys sit at even positions and values at odd ones; with and without step through the list in
  // pairs and depend on that layout.
  static std::vector<std::string> valid() {
    return {"--input", "in.m4a", "--output",   "out.wav", "--input-type", "m4a",  "--output-type", "wav",
            "--bits",  "24",     "--channels", "2",       "--rate",       "48000"};
  }
  static std::vector<std::string> with(std::vector<std::string> args, const std::string& key,
                                       const std::string& value) {
    // Replaces the value of the key wherever it appears; an absent key leaves the arguments as
    // they are.
    for (size_t i = 0; i + 1 < args.size(); i += 2)
      if (args[i] == key) args[i + 1] = value;
    return args;
  }
  static std::vector<std::string> without(std::vector<std::string> args, const std::string& key) {
    // Removes the key together with its value, so the remaining arguments stay paired.
    for (size_t i = 0; i + 1 < args.size(); i += 2)
      if (args[i] == key) args.erase(args.begin() + static_cast<long>(i), args.begin() + static_cast<long>(i) + 2);
    return args;
  }

  // Both descriptions start with an undefined media type, this audio description and an empty
  // path, so the success test can tell which fields parseMediaConfig overwrites.
  InputMediaConfig input{{MediaType::undefined, {0, 0, 0, 1, 0, 0}}, L""};
  MediaConfig output{{MediaType::undefined, {0, 0, 0, 1, 0, 0}}, L""};
};

// On success both paths and both media types are filled, but only the output gets the rate,
// channels and bits; the input's audio description keeps its starting values.
TEST_F(ParseMediaConfigTest, FillsTheOutputFormatAndBothPaths) {
  EXPECT_EQ(parse(valid()), "");
  EXPECT_EQ(wstringToString(input.path), "in.m4a");
  EXPECT_EQ(wstringToString(output.path), "out.wav");
  EXPECT_EQ(input.description.mediaType, MediaType::mp4);
  EXPECT_EQ(input.description.audioDesc.sampleRate, 0);  // left as the caller made it
  EXPECT_EQ(output.description.mediaType, MediaType::wav);
  EXPECT_EQ(output.description.audioDesc.sampleRate, 48000);
  EXPECT_EQ(output.description.audioDesc.channels, 2);
  EXPECT_EQ(output.description.audioDesc.bitsPerSample, 24);
  EXPECT_EQ(output.description.audioDesc.sampleFormat, 1);
}

TEST_F(ParseMediaConfigTest, Errors) {
  // The order of checks follows from these cases: an unknown type word is reported before a
  // missing argument, a value that is not wholly a number before its size, a value of zero or
  // below gets "greater than 0" before any range check, and bits must be exactly 16, 24 or 32. The
  // rate may be 1 to 768000 and channels 1 to 64.
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      // A wrong word is found before anything missing.
      {without(with(valid(), "--input-type", "ogg"), "--input"), "runtime_error: Unsupported input media type: ogg"},
      {with(valid(), "--output-type", "flac"), "runtime_error: Unsupported output media type: flac"},
      {without(valid(), "--input"), "runtime_error: Missing input file path (--input)."},
      {without(valid(), "--output"), "runtime_error: Missing output file path (--output)."},
      {without(valid(), "--input-type"), "runtime_error: Missing input media type (--input-type)."},
      {without(valid(), "--output-type"), "runtime_error: Missing output media type (--output-type)."},
      {without(valid(), "--bits"), "runtime_error: Missing bits per sample (--bits)."},
      {without(valid(), "--channels"), "runtime_error: Missing channels (--channels)."},
      {without(valid(), "--rate"), "runtime_error: Missing sample rate (--rate)."},
      // A value that only starts with a number is no number.
      {with(valid(), "--rate", "fast"), "runtime_error: Invalid value for sample rate: must be a whole number (fast)"},
      {with(valid(), "--rate", "1.5"), "runtime_error: Invalid value for sample rate: must be a whole number (1.5)"},
      {with(valid(), "--rate", "16000Hz"),
       "runtime_error: Invalid value for sample rate: must be a whole number (16000Hz)"},
      {with(valid(), "--rate", ""), "runtime_error: Invalid value for sample rate: must be a whole number ()"},
      {with(valid(), "--rate", "99999999999"),
       "runtime_error: Invalid value for sample rate: out of range (99999999999)"},
      {with(valid(), "--channels", "2.0"), "runtime_error: Invalid value for channels: must be a whole number (2.0)"},
      {with(valid(), "--bits", "16 "),
       "runtime_error: Invalid value for bits per sample: must be a whole number (16 )"},
      {with(valid(), "--rate", "0"), "runtime_error: Invalid value for sample rate: must be greater than 0"},
      {with(valid(), "--rate", "-8000"), "runtime_error: Invalid value for sample rate: must be greater than 0"},
      {with(valid(), "--channels", "0"), "runtime_error: Invalid value for channels: must be greater than 0"},
      {with(valid(), "--bits", "8"), "runtime_error: Invalid value for bits per sample: must be 16, 24 or 32"},
      {with(valid(), "--bits", "20"), "runtime_error: Invalid value for bits per sample: must be 16, 24 or 32"},
      {with(valid(), "--bits", "64"), "runtime_error: Invalid value for bits per sample: must be 16, 24 or 32"},
      // The most a conversion produces, and one more.
      {with(with(valid(), "--rate", "768000"), "--channels", "64"), ""},
      {with(valid(), "--rate", "768001"),
       "runtime_error: Invalid value for sample rate: --rate must be from 1 to 768000 (768001)"},
      {with(valid(), "--channels", "65"),
       "runtime_error: Invalid value for channels: --channels must be from 1 to 64 (65)"},
  };
  // Every case builds its own parser, so the cases do not affect one another's arguments.
  for (const auto& [args, error] : cases) EXPECT_EQ(parse(args), error) << testing::PrintToString(args);
}

}  // namespace
