/*
 * Builds WAV fixtures byte by byte, reads them back, and provides the helpers the file-element
 * tests share: a recording sink, a finish-status recorder, runners for a whole pipeline or a
 * single source, and a table of sink exceptions with their statuses. CollectingSink guards all its
 * state with one mutex and one condition variable, which serve both the gate (closeGate,
 * waitUntilHeld, open) and the test thread's reads. FinishRecorder hands out a callback that
 * captures the recorder itself, so the recorder must outlive every filter that can still call it.
 */
#include "file_test_support.h"

#include <AudioFile/RiffReader.h>
#include <easylogging++.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>

#include "../support/quiet_logs.h"
#include "media_pipeline/file_write_errors.h"

// easylogging++ needs this macro exactly once in a program to define its shared storage.
INITIALIZE_EASYLOGGINGPP

namespace files_test {

namespace {

// A namespace-scope object, so it is constructed during static initialisation, before any test
// runs, and lives for the whole process.
const test_support::QuietLogs g_quiet;

// Appends the low two bytes of v, least significant first, as WAV fields are little-endian; higher
// bits are dropped.
void put16(std::vector<uint8_t>& out, uint32_t v) {
  out.push_back(static_cast<uint8_t>(v));
  out.push_back(static_cast<uint8_t>(v >> 8));
}

void put32(std::vector<uint8_t>& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

}  // namespace

// Builds the 44-byte header in memory, then writes header and data through one truncating open.
// The RIFF size counts what follows its own field, 36 header bytes plus the data, so 32000 data
// bytes give 32036. Block align is channels * bits / 8: for 16-bit stereo at 44100 Hz, that is 4,
// and the byte rate is 176400.
void writeWav(const std::filesystem::path& path, int rate, int channels, int bits, bool isFloat,
              const std::vector<uint8_t>& data) {
  std::vector<uint8_t> h;
  const uint32_t block = static_cast<uint32_t>(channels * bits / 8);
  h.insert(h.end(), {'R', 'I', 'F', 'F'});
  put32(h, static_cast<uint32_t>(36 + data.size()));
  h.insert(h.end(), {'W', 'A', 'V', 'E', 'f', 'm', 't', ' '});
  put32(h, 16);
  put16(h, isFloat ? 3 : 1);
  put16(h, static_cast<uint32_t>(channels));
  put32(h, static_cast<uint32_t>(rate));
  put32(h, static_cast<uint32_t>(rate) * block);
  put16(h, block);
  put16(h, static_cast<uint32_t>(bits));
  h.insert(h.end(), {'d', 'a', 't', 'a'});
  put32(h, static_cast<uint32_t>(data.size()));
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(h.data()), static_cast<std::streamsize>(h.size()));
  out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

std::string constantWav(const std::filesystem::path& dir, const std::string& name, int rate, int channels,
                        int64_t frames, int16_t level) {
  // Two bytes per sample per channel, so 16000 mono frames make 32000 bytes, and each sample
  // receives the host-order bytes of level.
  std::vector<uint8_t> data(static_cast<size_t>(frames * channels) * 2);
  for (size_t i = 0; i < data.size(); i += 2) std::memcpy(&data[i], &level, 2);
  const auto path = dir / name;
  writeWav(path, rate, channels, 16, false, data);
  return path.string();
}

// An odd trailing byte is dropped. memcpy avoids reading int16_t through a byte pointer, and the
// empty check keeps it off an empty vector's data.
std::vector<int16_t> toSamples16(const std::vector<uint8_t>& bytes) {
  std::vector<int16_t> out(bytes.size() / 2);
  if (!out.empty()) std::memcpy(out.data(), bytes.data(), out.size() * 2);
  return out;
}

// Samples are taken from the layout's dataOffset and dataSize rather than from a fixed 44-byte
// header. A bad layout or a non-16-bit file is a non-fatal expectation tagged with the path.
std::vector<int16_t> readWav16(const std::string& path, int* rate, int* channels) {
  std::ifstream in(path, std::ios::binary);
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), {});
  riff::WavLayout layout;
  EXPECT_EQ(riff::readWavLayout(bytes.data(), bytes.size(), layout), riff::WavError::None) << path;
  EXPECT_EQ(layout.format.bitsPerSample, 16) << path;
  if (rate) *rate = static_cast<int>(layout.format.sampleRate);
  if (channels) *channels = layout.format.channels;
  return toSamples16(
      std::vector<uint8_t>(bytes.begin() + static_cast<std::ptrdiff_t>(layout.dataOffset),
                           bytes.begin() + static_cast<std::ptrdiff_t>(layout.dataOffset + layout.dataSize)));
}

// The gate and the hook apply only to packets with data; zero-size end packets go straight to
// recording. A held push sets held_ and notifies so that waitUntilHeld returns, then sleeps on the
// same condition variable until open clears the gate.
void CollectingSink::push(int streamId, const std::shared_ptr<norva_meetings::MediaPacketSample>& packet) {
  std::function<void(int)> hook;
  {
    std::unique_lock<std::mutex> lock(mutex_);
    if (packet->size > 0) {
      if (gateClosed_) {
        held_ = true;
        cv_.notify_all();
        cv_.wait(lock, [&] { return !gateClosed_; });
      }
      hook = hook_;
    }
  }
  // The hook runs with the mutex released, so a hook that blocks or throws doesn't stall other
  // streams' pushes or the test's reads. If it throws, this packet is not recorded.
  if (hook) hook(streamId);
  std::lock_guard<std::mutex> lock(mutex_);
  packets_.push_back({streamId, packet->size, packet->timestamp});
  total_ += packet->size;
  if (packet->size == 0) return;
  bytes_.insert(bytes_.end(), packet->data, packet->data + packet->size);
  // In count-only mode, the copy is trimmed once it passes four tails plus 64 KiB, keeping the
  // last tailBytes_; with a tail of 1000, that happens past 69536 bytes. total_ still counts every
  // byte, but packets_ is emptied at each trim.
  if (countOnly_ && bytes_.size() > 4 * tailBytes_ + 65536) {
    bytes_.erase(bytes_.begin(), bytes_.end() - static_cast<std::ptrdiff_t>(tailBytes_));
    packets_.clear();
  }
}

std::vector<uint8_t> CollectingSink::bytes() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return bytes_;
}

std::vector<CollectingSink::Packet> CollectingSink::packets() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return packets_;
}

uint64_t CollectingSink::totalBytes() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return total_;
}

void CollectingSink::onPush(std::function<void(int)> hook) {
  std::lock_guard<std::mutex> lock(mutex_);
  hook_ = std::move(hook);
}

// Clearing held_ makes waitUntilHeld wait for a push held after this call, not one held earlier.
void CollectingSink::closeGate() {
  std::lock_guard<std::mutex> lock(mutex_);
  gateClosed_ = true;
  held_ = false;
}

void CollectingSink::waitUntilHeld() {
  std::unique_lock<std::mutex> lock(mutex_);
  cv_.wait(lock, [&] { return held_; });
}

void CollectingSink::open() {
  std::lock_guard<std::mutex> lock(mutex_);
  gateClosed_ = false;
  cv_.notify_all();
}

void CollectingSink::countOnly(size_t tailBytes) {
  std::lock_guard<std::mutex> lock(mutex_);
  countOnly_ = true;
  tailBytes_ = tailBytes;
}

// Statuses are stored as ints in arrival order; the lambda captures this, so the recorder must
// outlive the filter's use of it.
norva_meetings::FilterFinishStatusCallback FinishRecorder::callback() {
  return [this](norva_meetings::IMediaFilter*, const norva_meetings::MediaFilterError& status) {
    std::lock_guard<std::mutex> lock(mutex_);
    statuses_.push_back(static_cast<int>(status));
    cv_.notify_all();
  };
}

// Returns false if fewer than n statuses arrived within the limit; statuses recorded before the
// call count too.
bool FinishRecorder::waitFor(size_t n, std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> lock(mutex_);
  return cv_.wait_for(lock, limit, [&] { return statuses_.size() >= n; });
}

std::vector<int> FinishRecorder::statuses() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return statuses_;
}

// Waits on the pipeline's own condition variable and mutex, checking hasFinished under that mutex,
// for up to 60 s. stop runs even after a timeout. The finish status is read after stop, and -1
// replaces it on timeout.
int runPipeline(norva_meetings::MediaPipeline& pipeline, std::shared_ptr<std::condition_variable>& cv,
                std::shared_ptr<std::mutex>& mutex, std::string* stopError) {
  pipeline.start();
  bool finished = false;
  {
    std::unique_lock<std::mutex> lock(*mutex);
    finished = cv->wait_for(lock, std::chrono::seconds(60), [&] { return pipeline.hasFinished(); });
  }
  try {
    pipeline.stop();
  } catch (const std::exception& e) {
    if (stopError == nullptr)
      ADD_FAILURE() << "pipeline stop threw: " << e.what();
    else
      *stopError = e.what();
  }
  return finished ? static_cast<int>(pipeline.getPipelineFinishStatus()) : -1;
}

// The callback captures this stack frame's recorder, so it is replaced with an empty one after
// stop and before the recorder is destroyed.
std::vector<int> runSource(norva_meetings::IMediaFilter& source) {
  FinishRecorder done;
  source.setFilterFinishStatusCallback(done.callback());
  source.start();
  EXPECT_TRUE(done.waitFor(1));
  source.stop();
  source.setFilterFinishStatusCallback({});
  return done.statuses();
}

// Built on first call and kept for the run, so the returned reference stays valid.
const std::vector<SinkFailure>& sinkFailures() {
  static const std::vector<SinkFailure> failures = {
      {[] { throw norva_meetings::FileWriteDiskFullError("/out", "Failed to write audio data"); }, 512},
      {[] { throw norva_meetings::FileWriteIOError("/out", 5, "Input/output error", "Failed to write audio data"); },
       513},
      {[] { throw std::runtime_error("the sink refused the packet"); }, 2},
  };
  return failures;
}

}  // namespace files_test
