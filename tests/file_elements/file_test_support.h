// Shared pieces of the file-element tests: WAV fixtures written sample by sample, a sink that
// records what reaches it (and can throw or hold the pushing thread), a finish-status recorder and
// a fixture with a temporary folder and the process-wide objects.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "../support/command.h"
#include "../support/log_capture.h"
#include "../support/temp_dir.h"
#include "GlobalObjects.h"
#include "ReporterSentry.h"
#include "media_pipeline/media_filter.h"
#include "media_pipeline/media_pipeline.h"

namespace files_test {

using test_support::LogCapture;

// A canonical WAV file (16-byte format chunk; tag 3 for float) around `data`.
void writeWav(const std::filesystem::path& path, int rate, int channels, int bits, bool isFloat,
              const std::vector<uint8_t>& data);
// `frames` frames of 16-bit samples that all hold `level`.
std::string constantWav(const std::filesystem::path& dir, const std::string& name, int rate, int channels,
                        int64_t frames, int16_t level);
// The 16-bit samples of a WAV file; the format goes to rate/channels when asked.
std::vector<int16_t> readWav16(const std::string& path, int* rate = nullptr, int* channels = nullptr);
std::vector<int16_t> toSamples16(const std::vector<uint8_t>& bytes);

// Records every packet. Thread-safe; push may be made to throw or to wait at a gate.
class CollectingSink : public norva_meetings::IMediaSink {
 public:
  struct Packet {
    int streamId;
    uint64_t size;
    int64_t timestamp;
  };
  void start() override {}
  void stop() override {}
  void push(int streamId, const std::shared_ptr<norva_meetings::MediaPacketSample>& packet) override;

  std::vector<uint8_t> bytes() const;
  std::vector<Packet> packets() const;
  uint64_t totalBytes() const;
  // Runs before every push that carries data (size > 0); it may throw.
  void onPush(std::function<void(int streamId)> hook);
  // The next push waits until open() is called; waitUntilHeld() returns once a push is waiting.
  void closeGate();
  void waitUntilHeld();
  void open();
  // Keep only a count of the bytes (and the last `tailBytes` of them), for very long streams.
  void countOnly(size_t tailBytes);

 private:
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<uint8_t> bytes_;
  std::vector<Packet> packets_;
  uint64_t total_ = 0;
  bool countOnly_ = false;
  size_t tailBytes_ = 0;
  std::function<void(int)> hook_;
  bool gateClosed_ = false;
  bool held_ = false;
};

// Collects finish statuses.
class FinishRecorder {
 public:
  norva_meetings::FilterFinishStatusCallback callback();
  bool waitFor(size_t n, std::chrono::milliseconds limit = std::chrono::milliseconds(30000));
  std::vector<int> statuses() const;

 private:
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<int> statuses_;
};

// Runs a built pipeline to its first report and stops it: returns the pipeline's status, or -1
// when no element reported within the limit. What stop threw goes to stopError (a test failure
// when the caller expects nothing).
int runPipeline(norva_meetings::MediaPipeline& pipeline, std::shared_ptr<std::condition_variable>& cv,
                std::shared_ptr<std::mutex>& mutex, std::string* stopError = nullptr);

inline std::string run(const std::string& command) { return test_support::runCommand(command); }

// Runs a source on its own thread to its first report, then stops it; returns what it reported.
std::vector<int> runSource(norva_meetings::IMediaFilter& source);

// Sink failures and the status a source ends with for each: disk full, another write error, and
// any other exception.
struct SinkFailure {
  std::function<void()> thrower;
  int status;
};
const std::vector<SinkFailure>& sinkFailures();

class FileElementsTest : public ::testing::Test {
 protected:
  std::string path(const std::string& name) const { return (dir.path() / name).string(); }

  test_support::TempDir dir;
  norva_meetings::ReporterSentry reporter;
  norva_meetings::GlobalObjects globals{&reporter, 2, std::wstring()};
};

}  // namespace files_test
