// The log lines a recording build writes, in their order.
#pragma once

#include <gtest/gtest.h>

#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "../support/log_capture.h"

namespace {

// Every expected line appears at Info, each after the one before (other elements log in between).
inline void expectLinesInOrder(const test_support::LogCapture& logs, const std::vector<std::string>& expected) {
  // A snapshot of every captured line at every level. Only Info lines can match.
  const auto lines = logs.lines();
  // at only moves forward, so each expected line must come after the previous match, and a line
  // matched once cannot match a later expected entry. For example, lines A, X, B satisfy A then B;
  // lines B, A fail when looking for B.
  size_t at = 0;
  for (const std::string& want : expected) {
    while (at < lines.size() && !(lines[at].level == el::Level::Info && lines[at].message == want)) ++at;
    // A failed ASSERT returns from this helper at the first missing line. The failure is recorded,
    // but the calling test carries on.
    ASSERT_LT(at, lines.size()) << "missing, or out of order: \"" << want << "\"";
    ++at;
  }
}

// The five opening lines that both recording chains share, with the starting message first.
inline std::vector<std::string> sinkAndResamplerLines(const char* starting, const std::string& dir,
                                                      const std::string& seconds) {
  return {starting, "Output path: " + dir, "Chunk size: " + seconds + " seconds.",
          "Created ChunkedWavFileSink for directory: " + dir, "Created ResamplerTransform."};
}

// Rate, channels and bits are passed as text so the caller spells them exactly as they are logged.
// The result is 5 shared lines plus 12 more, 17 in all.
inline std::vector<std::string> chainLines(const char* starting, const char* source, const char* complete,
                                           const std::string& dir, const std::string& seconds, const std::string& rate,
                                           const std::string& channels, const std::string& bits) {
  std::vector<std::string> lines = sinkAndResamplerLines(starting, dir, seconds);
  // The source's name appears twice: once when it is created and once when it is added to the
  // pipeline.
  const std::vector<std::string> rest{
      std::string("Created ") + source + ".",
      "Source audio configuration: Sample Rate: " + rate + ", Channels: " + channels + ", Bits Per Sample: " + bits,
      "Created and configured DiscontinuityMediaFilter.",
      "Configured ResamplerTransform with input and output formats.",
      "Configured ChunkedWavFileSink with output format.",
      "Created MediaPipeline.",
      std::string("Added ") + source + " to the pipeline.",
      "Added DiscontinuityMediaFilter to the pipeline.",
      "Added ResamplerTransform to the pipeline.",
      "Added ChunkedWavFileSink to the pipeline.",
      complete};
  lines.insert(lines.end(), rest.begin(), rest.end());
  return lines;
}

inline std::vector<std::string> microphoneBuildLines(const std::string& dir, const std::string& seconds,
                                                     const std::string& rate, const std::string& channels,
                                                     const std::string& bits) {
  // The two builds differ only in the starting line, the source's name and the completion line.
  return chainLines("Starting microphone recording pipeline setup.", "MicrophoneAudioSource",
                    "Microphone recording pipeline setup complete.", dir, seconds, rate, channels, bits);
}

inline std::vector<std::string> systemAudioBuildLines(const std::string& dir, const std::string& seconds,
                                                      const std::string& rate, const std::string& channels,
                                                      const std::string& bits) {
  return chainLines("Starting system audio recording pipeline setup.", "SystemAudioSourceCoreTaps",
                    "System audio recording pipeline setup complete.", dir, seconds, rate, channels, bits);
}

// The tone builder's argument checks, the same in both builds: each case and the error it gives.
struct ToneArguments {
  double frequency;
  double amplitude;
  double seconds;
  // The exact text the builder's runtime_error must carry.
  const char* error;
};
inline std::vector<ToneArguments> toneArgumentCases() {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // The case order shows the order of the checks. {-440, 2.0, 0.0} is wrong in all three arguments
  // yet expects the frequency error, and {440, 1.01, 0.0} shows amplitude is checked before
  // duration. Amplitudes of 1.0 and 0.0 fail only on duration, so both bounds are accepted. NaN is
  // never greater than zero, so it is refused as a frequency and as a duration.
  return {
      {0.0, 0.5, 1.0, "Frequency must be greater than zero."},
      {-440.0, 2.0, 0.0, "Frequency must be greater than zero."},
      {nan, 0.5, 1.0, "Frequency must be greater than zero."},
      {440.0, -0.01, 1.0, "Amplitude must be between 0.0 and 1.0."},
      {440.0, 1.01, 0.0, "Amplitude must be between 0.0 and 1.0."},
      {440.0, 1.0, 0.0, "Duration must be greater than zero."},
      {440.0, 0.0, -1.0, "Duration must be greater than zero."},
      {440.0, 0.5, nan, "Duration must be greater than zero."},
  };
}

// Builds a tone pipeline with the arguments; expects the error and no log line.
template <typename Build>
void expectToneArgumentErrors(Build build) {
  // build is called with frequency, amplitude and seconds as doubles.
  for (const ToneArguments& c : toneArgumentCases()) {
    SCOPED_TRACE(std::to_string(c.frequency) + " Hz, " + std::to_string(c.amplitude) + ", " +
                 std::to_string(c.seconds) + " s");
    test_support::LogCapture logs;
    try {
      build(c.frequency, c.amplitude, c.seconds);
      // Reached only if build returned without throwing.
      ADD_FAILURE() << "built a pipeline";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), c.error);
    }
    // No line may be logged even before the throw, so the arguments are checked before the builder
    // logs anything.
    EXPECT_TRUE(logs.lines().empty());
  }
}

}  // namespace
