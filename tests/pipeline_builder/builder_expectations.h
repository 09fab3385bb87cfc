// The log lines a recording build writes, in their order.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../support/log_capture.h"

namespace {

// Every expected line appears at Info, each after the one before (other elements log in between).
inline void expectLinesInOrder(const test_support::LogCapture& logs, const std::vector<std::string>& expected) {
  const auto lines = logs.lines();
  size_t at = 0;
  for (const std::string& want : expected) {
    while (at < lines.size() && !(lines[at].level == el::Level::Info && lines[at].message == want)) ++at;
    ASSERT_LT(at, lines.size()) << "missing, or out of order: \"" << want << "\"";
    ++at;
  }
}

inline std::vector<std::string> sinkAndResamplerLines(const char* starting, const std::string& dir,
                                                      const std::string& seconds) {
  return {starting, "Output path: " + dir, "Chunk size: " + seconds + " seconds.",
          "Created ChunkedWavFileSink for directory: " + dir, "Created ResamplerTransform."};
}

inline std::vector<std::string> chainLines(const char* starting, const char* source, const char* complete,
                                           const std::string& dir, const std::string& seconds, const std::string& rate,
                                           const std::string& channels, const std::string& bits) {
  std::vector<std::string> lines = sinkAndResamplerLines(starting, dir, seconds);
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
  return chainLines("Starting microphone recording pipeline setup.", "MicrophoneAudioSource",
                    "Microphone recording pipeline setup complete.", dir, seconds, rate, channels, bits);
}

inline std::vector<std::string> systemAudioBuildLines(const std::string& dir, const std::string& seconds,
                                                      const std::string& rate, const std::string& channels,
                                                      const std::string& bits) {
  return chainLines("Starting system audio recording pipeline setup.", "SystemAudioSourceCoreTaps",
                    "System audio recording pipeline setup complete.", dir, seconds, rate, channels, bits);
}

}  // namespace
