#include "VoiceRuns.h"

#include <AVFAudio/AVAudioFile.h>
#include <AudioConverter/SampleConverter.h>
#include <AudioFile/AudioFile.h>

#include <algorithm>
#include <cstdio>
#include <exception>
#include <string>

#include "OutputLines.h"

namespace norva_vad {

namespace {

using VAD = VoiceActivityDetector;
using norva_tools::printLine;

constexpr int kDetectorRate = 16000;
constexpr AVAudioFrameCount kBlockFrames = 65536;
// What is reserved up front at most, whatever length a file claims (one hour at 16 kHz).
constexpr int64_t kMaxReserve = int64_t{kDetectorRate} * 3600;
// The rates the project's other readers of speech files take. Below them a file holds no voice to
// find, and the resampler's filter and output grow with 16 kHz over the rate.
constexpr int64_t kMinFileRate = 1000;
constexpr int64_t kMaxFileRate = 768000;

bool isDetectorFormat(const AVAudioFormat& format) {
  return format.commonFormat() == AVAudioPCMFormatInt16 && format.sampleRate() == kDetectorRate &&
         format.channelCount() == 1;
}

std::vector<int64_t> runsOf(const std::optional<std::vector<VAD::VoiceActivityInfo>>& frames) {
  return frames ? mergeRuns(*frames) : std::vector<int64_t>{};
}

// The file as it stands, in one buffer and one read.
std::vector<int64_t> detectWhole(AVAudioFile& file, VAD& vad) {
  const AVAudioFramePosition length = file.length();
  AVAudioPCMBufferPtr buffer;
  if (length <= static_cast<AVAudioFramePosition>(UINT32_MAX))
    buffer = AVAudioPCMBuffer::initWithPCMFormat(file.fileFormat(), static_cast<AVAudioFrameCount>(length));
  if (!buffer) {
    std::fputs("Error: Could not create audio buffer", stderr);
    std::fflush(stderr);
    return {};
  }
  if (!file.readIntoBuffer(*buffer, nullptr)) {
    printLine("Error: Could not read audio file into buffer");
    return {};
  }
  return runsOf(vad.detect(*buffer, VAD::Duration::msec30, 0, std::nullopt));
}

// The first channel, block by block, resampled to the detector's rate.
std::vector<int64_t> detectResampled(AVAudioFile& file, VAD& vad) {
  const AVAudioFormat& format = *file.processingFormat();
  const audioconverter::SampleSpec in = audioconverter::integerSpec(static_cast<int>(format.sampleRate()), 1, 16);
  const audioconverter::SampleSpec out = audioconverter::integerSpec(kDetectorRate, 1, 16);
  audioconverter::SampleConverter resampler;
  // No larger than the file: a short file needs no full-sized block or output buffer.
  const auto blockFrames =
      static_cast<AVAudioFrameCount>(std::clamp<AVAudioFramePosition>(file.length(), 1, kBlockFrames));
  const AVAudioPCMBufferPtr block = AVAudioPCMBuffer::initWithPCMFormat(file.processingFormat(), blockFrames);
  if (resampler.configure(in, out) < 0 || !block) {
    std::fputs("Error: Could not create audio buffer", stderr);
    std::fflush(stderr);
    return {};
  }
  std::vector<int16_t> samples;
  const int64_t expected = file.length() * kDetectorRate / std::max(1, in.rate) + 1024;
  samples.reserve(static_cast<size_t>(std::clamp<int64_t>(expected, 0, kMaxReserve)));
  // Room for one block's output, the filter's delay and its tail.
  std::vector<int16_t> converted(static_cast<size_t>(int64_t{blockFrames} * kDetectorRate / in.rate + 4096));
  auto append = [&](const int16_t* from, int frames) {
    uint8_t* target = reinterpret_cast<uint8_t*>(converted.data());
    const uint8_t* source = reinterpret_cast<const uint8_t*>(from);
    const int n = resampler.convert(&target, static_cast<int>(converted.size()), from ? &source : nullptr, frames);
    if (n > 0) samples.insert(samples.end(), converted.begin(), converted.begin() + n);
    return n >= 0;
  };
  NSErrorPtr error;
  while (file.readIntoBuffer(*block, &error)) {
    if (!append(block->int16ChannelData()[0], static_cast<int>(block->frameLength()))) break;
  }
  if (!error || error->code != kAudioFileEndOfFileError || !append(nullptr, 0)) {
    printLine("Error: Could not read audio file into buffer");
    return {};
  }
  return mergeRuns(vad.detect(samples.data(), static_cast<int64_t>(samples.size()), kDetectorRate,
                              VAD::Duration::msec30, 0, std::nullopt));
}

}  // namespace

std::vector<int64_t> mergeRuns(const std::vector<VAD::VoiceActivityInfo>& frames) {
  std::vector<int64_t> runs;
  bool open = false;
  int64_t start = 0;
  int64_t end = 0;
  for (const VAD::VoiceActivityInfo& frame : frames) {
    if (frame.voiceActivity == VAD::VoiceActivity::activeVoice) {
      if (!open) start = frame.timestamp;
      end = frame.timestamp;
      open = true;
    } else if (open) {
      runs.push_back(start);
      runs.push_back(end);
      open = false;
    }
  }
  if (open) {
    runs.push_back(start);
    runs.push_back(end);
  }
  return runs;
}

std::string runLine(const std::string& path, const std::vector<int64_t>& runs) {
  std::string line = path + ": ";
  for (size_t i = 0; i < runs.size(); ++i) line += std::to_string(runs[i]) + (i % 2 == 0 ? "-" : " ");
  return line;
}

std::vector<int64_t> processWavFile(const std::string& filePath, VAD& vad) {
  try {
    NSErrorPtr error;
    const AVAudioFilePtr file =
        AVAudioFile::initForReading(NSURL::fileURLWithPath(filePath), AVAudioPCMFormatInt16, false, &error);
    if (!file) {
      printLine("Error: Could not open file " + filePath + ": " + error->localizedDescription);
      return {};
    }
    const double rate = file->fileFormat()->sampleRate();
    if (!(rate >= kMinFileRate && rate <= kMaxFileRate)) {
      printLine("Error: Could not open file " + filePath + ": The sample rate of " +
                std::to_string(static_cast<int64_t>(rate)) + " Hz is outside " + std::to_string(kMinFileRate) + " to " +
                std::to_string(kMaxFileRate) + " Hz");
      return {};
    }
    // 16 kHz mono 16-bit is what the detector takes: such a file goes to it as it stands.
    if (isDetectorFormat(*file->fileFormat())) return detectWhole(*file, vad);
    return detectResampled(*file, vad);
  } catch (const std::exception& e) {
    // Memory for a file's samples can run out; the other files still get their lines.
    printLine("Error: Could not read audio file into buffer");
    return {};
  }
}

}  // namespace norva_vad
