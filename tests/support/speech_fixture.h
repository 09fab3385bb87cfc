// Speech made at test time with espeak-ng, cut to the speech itself with sox and padded with
// known silence, so tests know where the voice begins and ends.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>

namespace test_support {

// Environment assignments that give an outside program a home, configuration and runtime folder of its own
// inside `dir`. espeak-ng opens a sound-server client even when it only writes a file, and on a user's first
// run that client makes a runtime folder in TMPDIR and a link to it under ~/.config; this keeps both in `dir`.
inline std::string privateHomeEnv(const std::filesystem::path& dir) {
  const std::filesystem::path home = dir / ".home";
  const std::filesystem::path runtime = home / "run";
  std::filesystem::create_directories(runtime);
  std::filesystem::permissions(runtime, std::filesystem::perms::owner_all, std::filesystem::perm_options::replace);
  return "HOME='" + home.string() + "' XDG_CONFIG_HOME='" + (home / ".config").string() + "' XDG_CACHE_HOME='" +
         (home / ".cache").string() + "' XDG_RUNTIME_DIR='" + runtime.string() + "' PULSE_RUNTIME_PATH='" +
         runtime.string() + "' ";
}

struct SpeechFixture {
  std::string path;
  double speechStart = 0;  // seconds
  double speechEnd = 0;
};

// Writes dir/name: silence `padBefore`, the sentence, silence `padAfter`, at `rate` Hz with
// `channels` channels and sox's output encoding arguments `encoding` (e.g. "-b 16 -e signed").
// Returns an empty path when a tool fails.
inline SpeechFixture makeSpeech(const std::filesystem::path& dir, const std::string& name, int rate, int channels,
                                const std::string& encoding, double padBefore, double padAfter,
                                const std::string& sentence = "The quick brown fox jumps over the lazy dog") {
  const std::filesystem::path raw = dir / (name + ".espeak.wav");
  const std::filesystem::path trimmed = dir / (name + ".trimmed.wav");
  const std::filesystem::path out = dir / name;
  std::string cmd = privateHomeEnv(dir) + "espeak-ng -w '" + raw.string() + "' '" + sentence + "' 2>/dev/null";
  const int spoken = std::system(cmd.c_str());
  std::filesystem::remove_all(dir / ".home");
  if (spoken != 0) return {};
  // Leading and trailing near-silence off, so the edges of the voice are the edges of the file.
  cmd = "sox -D '" + raw.string() + "' '" + trimmed.string() +
        "' silence 1 0.005 0.5% reverse silence 1 0.005 0.5% reverse 2>/dev/null";
  if (std::system(cmd.c_str()) != 0) return {};
  cmd = "soxi -D '" + trimmed.string() + "'";
  FILE* pipe = popen(cmd.c_str(), "r");
  if (pipe == nullptr) return {};
  double length = 0;
  const int got = fscanf(pipe, "%lf", &length);
  pclose(pipe);
  if (got != 1) return {};
  // -D: no dither, so the same sentence gives the same samples on every run.
  cmd = "sox -D '" + trimmed.string() + "' -r " + std::to_string(rate) + " -c " + std::to_string(channels) + " " +
        encoding + " '" + out.string() + "' pad " + std::to_string(padBefore) + " " + std::to_string(padAfter) +
        " 2>/dev/null";
  if (std::system(cmd.c_str()) != 0) return {};
  std::filesystem::remove(raw);
  std::filesystem::remove(trimmed);
  return {out.string(), padBefore, padBefore + length};
}

}  // namespace test_support
