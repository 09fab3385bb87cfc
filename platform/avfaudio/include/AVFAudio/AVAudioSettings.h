// Settings dictionaries of audio formats, files and writers. Every value the platform keeps as a
// number (format IDs, rates, counts, depths, flags) is a double here; true is 1 and false 0.
#pragma once

#include <map>
#include <string>

using AVAudioSettings = std::map<std::string, double>;

inline constexpr const char* AVFormatIDKey = "AVFormatIDKey";
inline constexpr const char* AVSampleRateKey = "AVSampleRateKey";
inline constexpr const char* AVNumberOfChannelsKey = "AVNumberOfChannelsKey";
inline constexpr const char* AVLinearPCMBitDepthKey = "AVLinearPCMBitDepthKey";
inline constexpr const char* AVLinearPCMIsFloatKey = "AVLinearPCMIsFloatKey";
inline constexpr const char* AVLinearPCMIsBigEndianKey = "AVLinearPCMIsBigEndianKey";
inline constexpr const char* AVLinearPCMIsNonInterleaved = "AVLinearPCMIsNonInterleaved";
inline constexpr const char* AVEncoderBitRateKey = "AVEncoderBitRateKey";
