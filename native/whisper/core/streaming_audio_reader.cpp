#include "streaming_audio_reader.h"

#include <algorithm>
#include <sstream>

#include <easylogging++.h>

namespace norva_whisper {

namespace {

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
  ma_result result = ma_decoder_init_file(path.c_str(), &config, &decoder_);
  if (result != MA_SUCCESS) {
    LOG(ERROR) << "StreamingAudioReader: Failed to open file: " << path << " (error: " << ma_result_description(result)
               << ")";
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
    return true;
  }
  if (!fileOpen_) {
    return false;
  }
  if (ma_decoder_seek_to_pcm_frame(&decoder_, start) != MA_SUCCESS) {
    LOG(ERROR) << "StreamingAudioReader: Failed to seek to sample " << start;
    return false;
  }
  out.resize(n);
  if (n == 0) {
    return true;
  }
  ma_uint64 read = 0;
  ma_result result = ma_decoder_read_pcm_frames(&decoder_, out.data(), n, &read);
  // The decoder says MA_AT_END when the stream ran out before the length it announced:
  // that is a short read, not a failure.
  if (result != MA_SUCCESS && result != MA_AT_END) {
    LOG(ERROR) << "StreamingAudioReader: Failed to read " << n << " samples";
    return false;
  }
  out.resize(static_cast<size_t>(read));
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
