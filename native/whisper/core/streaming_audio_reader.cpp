#include "streaming_audio_reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <sstream>

#include <easylogging++.h>

namespace norva_whisper {

namespace {

// Only a regular file is handed to the decoder: opening a FIFO (or a device) would block the reading
// thread for good. O_NONBLOCK keeps this check from blocking on one itself.
bool isRegularFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return true;  // the decoder reports why it cannot open it
  struct stat info {};
  const bool regular = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
  ::close(fd);
  return regular;
}

// Decoded slices are read in pieces, so a buffer only ever holds what the file really gave.
constexpr size_t kReadPiece = 480000;

// The recognition's spectrum turns one NaN or infinity, or a sample large enough to overflow it, into
// NaN for its whole window, and the library then decodes garbage for minutes. Samples that are not
// finite become silence; the rest are clipped to full scale, as any conversion to fixed point would.
void sanitize(std::vector<float>& samples) {
  for (float& sample : samples) {
    sample = std::isfinite(sample) ? std::clamp(sample, -1.0f, 1.0f) : 0.0f;
  }
}

std::string secondsText(uint64_t samples) {
  std::ostringstream out;
  out << static_cast<float>(samples) / static_cast<float>(StreamingAudioReader::kSampleRate);
  return out.str();
}

}  // namespace

StreamingAudioReader::~StreamingAudioReader() { close(); }

bool StreamingAudioReader::openFile(const std::string& path) {
  close();
  ma_decoder_config config = ma_decoder_config_init(ma_format_f32, 1, kSampleRate);
  const ma_result result =
      isRegularFile(path) ? ma_decoder_init_file(path.c_str(), &config, &decoder_) : MA_INVALID_FILE;
  if (result != MA_SUCCESS) {
    LOG(ERROR) << "StreamingAudioReader: Failed to open file: " << path << " (error: " << ma_result_description(result)
               << ")";
    return false;
  }
  // A declared rate far outside audio's would be resampled into billions of samples.
  ma_uint32 fileRate = 0;
  if (ma_data_source_get_data_format(decoder_.pBackend, nullptr, nullptr, &fileRate, nullptr, 0) != MA_SUCCESS ||
      fileRate < kMinFileRate || fileRate > kMaxFileRate) {
    LOG(ERROR) << "StreamingAudioReader: Failed to open file: " << path << " (error: sample rate " << fileRate
               << " Hz is outside " << kMinFileRate << " to " << kMaxFileRate << " Hz)";
    ma_decoder_uninit(&decoder_);
    return false;
  }
  ma_uint64 length = 0;
  if (ma_decoder_get_length_in_pcm_frames(&decoder_, &length) != MA_SUCCESS) {
    LOG(ERROR) << "StreamingAudioReader: Failed to get file length";
    ma_decoder_uninit(&decoder_);
    return false;
  }
  fileOpen_ = true;
  totalSamples_ = length;
  filePath_ = path;
  LOG(INFO) << "StreamingAudioReader: Opened file with " << totalSamples_ << " samples (" << secondsText(totalSamples_)
            << "s)";
  return true;
}

void StreamingAudioReader::setBuffer(const std::vector<float>& samples) {
  close();
  buffer_ = &samples;
  totalSamples_ = samples.size();
  bufferMode_ = true;
  LOG(INFO) << "StreamingAudioReader: Using buffer with " << totalSamples_ << " samples (" << secondsText(totalSamples_)
            << "s)";
}

bool StreamingAudioReader::readChunk(size_t start, size_t count, std::vector<float>& out) {
  if (start >= totalSamples_) {
    out.clear();
    return true;
  }
  const size_t n = static_cast<size_t>(std::min<uint64_t>(count, totalSamples_ - start));
  if (bufferMode_ && buffer_ != nullptr) {
    out.assign(buffer_->begin() + static_cast<std::ptrdiff_t>(start),
               buffer_->begin() + static_cast<std::ptrdiff_t>(start + n));
    sanitize(out);
    return true;
  }
  if (!fileOpen_) {
    return false;
  }
  if (ma_decoder_seek_to_pcm_frame(&decoder_, start) != MA_SUCCESS) {
    LOG(ERROR) << "StreamingAudioReader: Failed to seek to sample " << start;
    return false;
  }
  out.clear();
  while (out.size() < n) {
    const size_t at = out.size();
    const size_t want = std::min(n - at, kReadPiece);
    out.resize(at + want);
    ma_uint64 read = 0;
    const ma_result result = ma_decoder_read_pcm_frames(&decoder_, out.data() + at, want, &read);
    // The decoder says MA_AT_END when the stream ran out before the length it announced:
    // that is a short read, not a failure.
    if (result != MA_SUCCESS && result != MA_AT_END) {
      LOG(ERROR) << "StreamingAudioReader: Failed to read " << n << " samples";
      return false;
    }
    out.resize(at + static_cast<size_t>(read));
    if (read < want) break;
  }
  sanitize(out);
  return true;
}

bool StreamingAudioReader::readAll(std::vector<float>& out) {
  return readChunk(0, static_cast<size_t>(totalSamples_), out);
}

bool StreamingAudioReader::shouldStream() const { return fileOpen_ && totalSamples_ > kStreamingThreshold; }

float StreamingAudioReader::getDurationSeconds() const {
  return static_cast<float>(totalSamples_) / static_cast<float>(kSampleRate);
}

void StreamingAudioReader::close() {
  if (fileOpen_) {
    ma_decoder_uninit(&decoder_);
    fileOpen_ = false;
  }
  buffer_ = nullptr;
  bufferMode_ = false;
  totalSamples_ = 0;
  filePath_.clear();
}

}  // namespace norva_whisper
