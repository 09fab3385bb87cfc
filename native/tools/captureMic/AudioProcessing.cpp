/*
 * Signal work on tap buffers: applyGain scales float channels in place with vDSP, and
 * convertToMono averages the channels into a new 1-channel buffer at the same rate. MonoConverter
 * feeds such buffers one per call into a single AVAudioConverter targeting 16 kHz Int16, so the
 * filter's state carries from one buffer to the next until drain flushes it. convertMonoTo16Khz
 * and convertBufferTo16KhzMono make that converter lazily from the first mono buffer's format.
 * Failures print a line and return null rather than throw. LevelMeter limits how often the dB line
 * for a buffer's last sample is produced.
 */
#include "AudioProcessing.h"

#include <Accelerate/Accelerate.h>

#include <cmath>

#include "NumberText.h"
#include "OutputLines.h"

namespace norva_mic {

namespace {

using norva_tools::printLine;

constexpr double kTargetRate = 16000.0;

// A 1-channel buffer of `frames` frames in the input's sample kind, rate and layout.
AVAudioPCMBufferPtr monoBufferLike(const AVAudioPCMBuffer& input, AVAudioFrameCount frames) {
  const AVAudioFormat& f = *input.format();
  const AVAudioFormatPtr mono =
      AVAudioFormat::initWithCommonFormat(f.commonFormat(), f.sampleRate(), 1, f.isInterleaved());
  if (!mono) {
    printLine("Error creating mono format.");
    return nullptr;
  }
  AVAudioPCMBufferPtr output = AVAudioPCMBuffer::initWithPCMFormat(mono, frames);
  if (!output || !output->floatChannelData()) {
    printLine("Error creating mono buffer.");
    return nullptr;
  }
  return output;
}

}  // namespace

// For example, a 2-channel device gets 1 and a 4-channel device gets 20.
float gainFor(int64_t channels) { return channels >= 3 ? 20.0f : 1.0f; }

void applyGain(AVAudioPCMBuffer& buffer, float factor) {
  float* const* channels = buffer.floatChannelData();
  if (!channels) return;
  // The stride is counted in samples; source and destination are the same memory, so one stride
  // serves both.
  const auto stride = static_cast<vDSP_Stride>(buffer.stride());
  for (AVAudioChannelCount c = 0; c < buffer.format()->channelCount(); ++c)
    vDSP_vsmul(channels[c], stride, &factor, channels[c], stride, buffer.frameLength());
}

AVAudioPCMBufferPtr convertToMono(const AVAudioPCMBuffer& input) {
  // Capacity follows the input's capacity, while the frames actually filled are set from
  // frameLength below.
  AVAudioPCMBufferPtr output = monoBufferLike(input, input.frameCapacity());
  if (!output) return nullptr;
  float* const* from = input.floatChannelData();
  if (!from) {
    printLine("Error creating mono buffer.");
    return nullptr;
  }
  output->setFrameLength(input.frameLength());
  const AVAudioChannelCount channels = input.format()->channelCount();
  const size_t stride = input.stride();
  float* to = output->floatChannelData()[0];
  for (size_t i = 0; i < input.frameLength(); ++i) {
    float sum = 0;
    // Frame i of channel c sits at i × stride. For example, two channels holding 0.2 and 0.4 give
    // 0.3.
    for (AVAudioChannelCount c = 0; c < channels; ++c) sum += from[c][i * stride];
    to[i] = sum / static_cast<float>(channels);
  }
  return output;
}

std::unique_ptr<MonoConverter> MonoConverter::make(const AVAudioFormatPtr& monoFormat) {
  // Only the rate and sample kind change; the channel count and layout are copied from the mono
  // format.
  const AVAudioFormatPtr target = AVAudioFormat::initWithCommonFormat(
      AVAudioPCMFormatInt16, kTargetRate, monoFormat->channelCount(), monoFormat->isInterleaved());
  if (!target) {
    printLine("Failed to create output format.");
    return nullptr;
  }
  AVAudioConverterPtr converter = AVAudioConverter::initFromFormat(monoFormat, target);
  if (!converter) {
    printLine("Failed to create audio converter.");
    return nullptr;
  }
  return std::unique_ptr<MonoConverter>(new MonoConverter(monoFormat, target, std::move(converter)));
}

MonoConverter::MonoConverter(AVAudioFormatPtr monoFormat, AVAudioFormatPtr target, AVAudioConverterPtr converter)
    : monoFormat_(std::move(monoFormat)), target_(std::move(target)), converter_(std::move(converter)) {}

AVAudioPCMBufferPtr MonoConverter::convert(const AVAudioPCMBufferPtr& mono) {
  // The frames due for this buffer, plus room for the one that rounding carries over and for
  // what the filter let out late.
  const double due = std::ceil(kTargetRate * mono->frameLength() / monoFormat_->sampleRate());
  // For example, 4800 frames at 48 kHz give ceil(16000 × 4800 / 48000) = 1600, so the output
  // buffer holds 1664 frames.
  return run(mono, static_cast<AVAudioFrameCount>(due) + 64);
}

AVAudioPCMBufferPtr MonoConverter::drain() {
  // A null input makes the block report end of stream, so the converter lets out what its filter
  // still holds, with up to 4096 frames of room.
  AVAudioPCMBufferPtr tail = run(nullptr, 4096);
  return tail && tail->frameLength() > 0 ? tail : nullptr;
}

AVAudioPCMBufferPtr MonoConverter::run(const AVAudioPCMBufferPtr& mono, AVAudioFrameCount capacity) {
  AVAudioPCMBufferPtr output = AVAudioPCMBuffer::initWithPCMFormat(target_, capacity);
  if (!output) {
    printLine("Failed to create output buffer.");
    return nullptr;
  }
  // The converter may call the block more than once per run; this flag makes sure the buffer is
  // handed over only on the first call.
  bool handedOver = false;
  NSErrorPtr error;
  const AVAudioConverterOutputStatus status =
      converter_->convertToBuffer(*output, &error, [&](AVAudioPacketCount, AVAudioConverterInputStatus* inputStatus) {
        if (!mono) {
          *inputStatus = AVAudioConverterInputStatus_EndOfStream;
          return AVAudioPCMBufferPtr();
        }
        if (handedOver) {
          // Nothing more for now: the converter keeps its state for the next buffer.
          *inputStatus = AVAudioConverterInputStatus_NoDataNow;
          return AVAudioPCMBufferPtr();
        }
        handedOver = true;
        *inputStatus = AVAudioConverterInputStatus_HaveData;
        return mono;
      });
  // Only the error status fails. Any other status returns the output buffer, which may hold 0
  // frames.
  if (status == AVAudioConverterOutputStatus_Error) {
    printLine("Conversion failed with status: " + std::to_string(static_cast<long>(status)));
    return nullptr;
  }
  return output;
}

AVAudioPCMBufferPtr monoSilence(const AVAudioPCMBuffer& like, AVAudioFrameCount frames) {
  AVAudioPCMBufferPtr silence = monoBufferLike(like, frames);
  if (silence) silence->setFrameLength(frames);  // a new buffer's samples are zero
  return silence;
}

AVAudioPCMBufferPtr convertMonoTo16Khz(const AVAudioPCMBufferPtr& mono, std::unique_ptr<MonoConverter>& converter) {
  // The converter is made once from the first buffer's format, and later calls reuse it as it is.
  if (!converter) converter = MonoConverter::make(mono->format());
  if (!converter) return nullptr;
  return converter->convert(mono);
}

AVAudioPCMBufferPtr convertBufferTo16KhzMono(const AVAudioPCMBuffer& buffer,
                                             std::unique_ptr<MonoConverter>& converter) {
  const AVAudioPCMBufferPtr mono = convertToMono(buffer);
  if (!mono) return nullptr;
  return convertMonoTo16Khz(mono, converter);
}

std::optional<float> lastSample(const AVAudioPCMBuffer& buffer) {
  float* const* channels = buffer.floatChannelData();
  if (!channels || buffer.frameLength() == 0) return std::nullopt;
  // The last frame of channel 0 is at (frameLength − 1) × stride.
  return channels[0][(buffer.frameLength() - 1) * buffer.stride()];
}

// For example, 0.1 gives 20 × log10(0.1) = −20.
float levelOf(float sample) { return sample == 0.0f ? -100.0f : 20.0f * std::log10(std::fabs(sample)); }

std::optional<std::string> LevelMeter::line(float lastSample, double now) {
  // With lastMeterPrint_ starting at 0, the first call prints once now exceeds 0.1. Because fabs
  // is used, a clock that moves back by more than 0.1 also prints.
  if (std::fabs(now - lastMeterPrint_) <= 0.1) return std::nullopt;
  lastMeterPrint_ = now;
  return "POWER: " + norva_tools::shortestText(levelOf(lastSample));
}

}  // namespace norva_mic
