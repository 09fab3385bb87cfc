// Audio fixtures made with sox at test time.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

// Writes `signal` (a sox synth type, e.g. "sine 440" or "whitenoise") at `rate` Hz into dir/name;
// `format` holds sox's further output arguments and `length` is seconds, or samples with an "s" suffix.
inline std::string makeSoxAudio(const std::filesystem::path& dir, const std::string& name, int rate,
                                const std::string& format, const std::string& length,
                                const std::string& signal = "sine 440") {
  const std::filesystem::path path = dir / name;
  const std::string r = std::to_string(rate);
  const std::string cmd = "sox -r " + r + " -n -r " + r + " " + format + " '" + path.string() + "' synth " + length +
                          " " + signal + " vol 0.5 2>/dev/null";
  EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
  return path.string();
}

// A 16 kHz mono 16-bit WAV file without samples (sox would read a zero length as "forever").
inline std::string makeEmptyWav(const std::filesystem::path& dir, const std::string& name) {
  const std::filesystem::path path = dir / name;
  std::ofstream out(path, std::ios::binary);
  auto u32 = [&](uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
  auto u16 = [&](uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
  out.write("RIFF", 4);
  u32(36);
  out.write("WAVEfmt ", 8);
  u32(16);
  u16(1);
  u16(1);
  u32(16000);
  u32(32000);
  u16(2);
  u16(16);
  out.write("data", 4);
  u32(0);
  return path.string();
}
