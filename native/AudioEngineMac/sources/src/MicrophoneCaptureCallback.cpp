// The microphone unit's input callback: render, meter, stamp, push; failures become finish statuses.
#include <easylogging++.h>

#include <cstdlib>
#include <cstring>
#include <iomanip>
#include <memory>
#include <sstream>

#include "AudioBufferListHolder.h"
#include "MicrophoneAudioSource.h"
#include "media_pipeline/checks.h"
#include "media_pipeline/file_write_errors.h"
#include "presentation_time.h"

namespace norva_meetings {

namespace {

// Frees the malloc'd render block on every way out of the callback, including the early returns.
struct FreeDeleter {
  void operator()(void* block) const { std::free(block); }
};

// Little-endian signed integer of `bytes` bytes as a float in [-1, 1).
float integerSample(const uint8_t* p, uint32_t bytes) {
  // Each width is scaled by its own full range, so the most negative value of every width maps to
  // exactly -1.
  switch (bytes) {
    case 1:
      return static_cast<float>(static_cast<int8_t>(p[0])) / 128.0f;
    case 2: {
      int16_t v;
      std::memcpy(&v, p, 2);
      return static_cast<float>(v) / 32768.0f;
    }
    case 3: {
      // The three bytes go to the top of a 32-bit word, and an arithmetic shift back down
      // sign-extends them. Bytes 00 00 80 give 0x80000000 >> 8 = -8388608, which divided by
      // 8388608 is -1.0.
      const int32_t v =
          static_cast<int32_t>((uint32_t(p[0]) << 8) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 24)) >> 8;
      return static_cast<float>(v) / 8388608.0f;
    }
    // Reads 4 bytes; meterBuffer never passes a wider integer sample.
    default: {
      int32_t v;
      std::memcpy(&v, p, 4);
      return static_cast<float>(static_cast<double>(v) / 2147483648.0);
    }
  }
}

}  // namespace

// Meters a buffer as interleaved samples across all channels. 32-bit float data goes straight to
// the meter, with byteSize / 4 samples; other formats are first converted into meterSamples.
void MicrophoneAudioSource::meterBuffer(const AudioBuffer& buffer) {
  const auto channels = static_cast<size_t>(audioDescription.channels);
  const bool isFloat = audioDescription.sampleFormat == 0;
  const uint32_t bytesPerSample = static_cast<uint32_t>(audioDescription.bitsPerSample) / 8;
  if (isFloat && bytesPerSample == 4) {
    powerMeter.processInternal(static_cast<const float*>(buffer.mData), buffer.mDataByteSize / 4, channels, 1.0f);
    return;
  }
  // Integer (or 64-bit float) buffers are converted first: read as floats they would give nonsense levels.
  if (bytesPerSample == 0 || bytesPerSample > 8 || (!isFloat && bytesPerSample > 4)) return;
  // For example, 512 bytes of 16-bit samples give 256 floats. meterSamples only ever grows, so it
  // is reused from one callback to the next.
  const size_t count = buffer.mDataByteSize / bytesPerSample;
  if (meterSamples.size() < count) meterSamples.resize(count);
  const auto* bytes = static_cast<const uint8_t*>(buffer.mData);
  for (size_t i = 0; i < count; ++i) {
    if (isFloat) {
      double v;
      std::memcpy(&v, bytes + i * 8, 8);
      meterSamples[i] = static_cast<float>(v);
    } else {
      meterSamples[i] = integerSample(bytes + i * bytesPerSample, bytesPerSample);
    }
  }
  powerMeter.processInternal(meterSamples.data(), count, channels, 1.0f);
}

// Renders one cycle into a fresh block, meters it, stamps it and pushes it to the sink. Any
// failure is turned into a finish status and a halt, and no exception leaves the callback.
OSStatus MicrophoneAudioSource::audioCaptureCallback(void* context, AudioUnitRenderActionFlags* flags,
                                                     const AudioTimeStamp* timeStamp, UInt32 busNumber,
                                                     UInt32 frameCount, AudioBufferList* /*ioData*/) {
  auto* self = static_cast<MicrophoneAudioSource*>(context);
  // captureHalted is set after a failure, so every later cycle returns at once without rendering,
  // until start resets it.
  if (self == nullptr || self->captureHalted) return noErr;
  // The finish callback may drop the owner's last reference: the source outlives this call. (A
  // source already being destroyed elsewhere is kept by its destructor, which waits for this cycle.)
  const std::shared_ptr<MicrophoneAudioSource> keepAlive = self->weak_from_this().lock();

  enum class Failure { None, DiskFull, FileIO, Other, Unknown };
  Failure failure = Failure::None;
  std::string what;
  std::exception_ptr error;
  {
    // The render and the push run under the source's mutex, the same lock that setSink and start's
    // reset take.
    std::lock_guard lock(self->mutex);
    try {
      const uint64_t stamp = presentation_time::getAlignedSystemTimeFromHostTime(timeStamp ? timeStamp->mHostTime : 0);
      // This applies only to the first buffer of a run. If that buffer is stamped earlier than
      // captureStartTime, the gap is taken off every later stamp as well: a start of 1,000,000 and
      // a first stamp of 999,500 give a correction of 500.
      if (!self->firstTimestampSeen) {
        self->firstTimestampSeen = true;
        if (self->captureStartTime > stamp) {
          self->firstTimestampCorrection = static_cast<double>(self->captureStartTime - stamp);
          // Formatted apart: manipulators would stay on the logger's stream for every later line.
          std::ostringstream correction;
          correction << std::fixed << std::setprecision(0) << self->firstTimestampCorrection;
          LOG(WARNING) << "Detected timestamp discrepancy! Adjusting latency."
                       << " Capture start time: " << self->captureStartTime << ", First timestamp: " << stamp
                       << ", First-timestamp correction (100ns units): " << correction.str();
          self->reportToReporter(std::string("Timestamp discrepancy detected in audio capture"));
        }
      }

      const auto channels = static_cast<UInt32>(self->audioDescription.channels);
      AudioBufferListHolder holder(8 + 16 * channels);
      // For example, blockAlign 4 and 512 frames ask for 2048 bytes. A size of zero still
      // allocates 1 byte, so a null result means only that the allocation failed.
      const UInt32 byteSize = static_cast<UInt32>(self->audioDescription.blockAlign) * frameCount;
      std::unique_ptr<void, FreeDeleter> block(std::malloc(byteSize == 0 ? 1 : byteSize));
      if (!block) {
        LOG(ERROR) << "Failed to allocate memory for audio buffer";
        return kAudioHardwareUnspecifiedError;
      }
      AudioBufferList* list = holder.get();
      list->mNumberBuffers = 1;
      list->mBuffers[0].mNumberChannels = channels;
      list->mBuffers[0].mDataByteSize = byteSize;
      list->mBuffers[0].mData = block.get();

      const OSStatus status = AudioUnitRender(self->audioUnit, flags, timeStamp, busNumber, frameCount, list);
      // These two statuses are taken to mean the device went away or changed format. The finish
      // status is PotentialDeviceContextSwitch and the status is returned without setting
      // captureHalted.
      if (status == kAudioUnitErr_CannotDoInCurrentContext || status == kAudioUnitErr_NoConnection) {
        LOG(ERROR) << "Failed to render audio data, status: " << status
                   << ". It is assumed that capture device is no longer available or its format changed";
        self->notifyFinish(PotentialDeviceContextSwitch);
        return status;
      }
      NORVA_STATUS_CHECK(status, "Failed to render audio data");
      // The unit may still call in after stop. The render has already happened, but nothing is
      // pushed.
      if (!self->started) return noErr;

      for (UInt32 i = 0; i < list->mNumberBuffers; ++i) {
        const AudioBuffer& buffer = list->mBuffers[i];
        if (buffer.mData == nullptr || buffer.mDataByteSize == 0) continue;
        self->meterBuffer(buffer);
        // For example, a stamp of 10,000,000 with 80,000 of latency and 500 of correction gives a
        // timestamp of 9,919,500.
        const double compensation = self->latencyCompensation.load() + self->firstTimestampCorrection;
        auto packet = std::make_shared<MediaPacketSample>();
        packet->timestamp = static_cast<int64_t>(stamp - static_cast<uint64_t>(compensation));
        packet->data = static_cast<uint8_t*>(buffer.mData);
        packet->size = buffer.mDataByteSize;
        if (self->sink) self->sink->push(0, packet);
      }
      return noErr;
    } catch (const FileWriteDiskFullError& e) {
      failure = Failure::DiskFull;
      what = e.what();
      error = std::current_exception();
    } catch (const FileWriteIOError& e) {
      failure = Failure::FileIO;
      what = e.what();
      error = std::current_exception();
    } catch (const std::exception& e) {
      failure = Failure::Other;
      what = e.what();
      error = std::current_exception();
    } catch (...) {
      failure = Failure::Unknown;
    }
  }

  // The buffer's failure, handled with the source's lock released. Nothing may leave the callback.
  auto report = [self, &error] {
    try {
      std::rethrow_exception(error);
    } catch (const std::exception& e) {
      self->reportToReporter(e);
    }
  };
  auto handle = [&] {
    // Each failure halts capture and sends one finish status: DiskFull, FileWriteIO, or
    // GenericFailure for anything else.
    switch (failure) {
      case Failure::DiskFull:
        report();
        LOG(ERROR) << "Disk full in audioCaptureCallback: " << what;
        self->captureHalted = true;
        self->notifyFinish(DiskFull);
        break;
      case Failure::FileIO:
        report();
        LOG(ERROR) << "File I/O error in audioCaptureCallback: " << what;
        self->captureHalted = true;
        self->notifyFinish(FileWriteIO);
        break;
      case Failure::Other:
        report();
        self->notifyFinish(GenericFailure);
        LOG(ERROR) << "Exception in audioCaptureCallback: " << what;
        self->captureHalted = true;
        break;
      case Failure::Unknown:
        self->reportToReporter(std::string("Unknown exception in audioCaptureCallback"));
        self->notifyFinish(GenericFailure);
        LOG(ERROR) << "Unknown error in audioCaptureCallback";
        self->captureHalted = true;
        break;
      case Failure::None:
        break;
    }
  };
  // Even if logging, reporting or the finish callback throws, capture is still halted and the
  // exception does not leave the callback.
  try {
    handle();
  } catch (...) {
    self->captureHalted = true;
  }
  // Reached only after a caught failure; every other path returns from inside the locked block.
  return kAudioHardwareUnspecifiedError;
}

}  // namespace norva_meetings
