/*
 * Normalises one recording by its peak in two reads of the same file. The first pass runs
 * forEachBlock over every channel to find the largest absolute sample, and gainForPeak turns that
 * into one gain. A second, freshly opened reader then runs forEachBlock again, scaling each block
 * in place and writing it to a float WAV copy. Before each open, openInput refuses a WAV whose
 * data is shorter than its header declares. The checkpoint passed down runs before every block of
 * both passes, so a throw from it stops the work between blocks.
 */
#include "Normalizer.h"

#include <AVFAudio/AVAudioFile.h>
#include <AudioFile/AudioFile.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <string>

#include "OutputLines.h"

namespace norva_stereo {

namespace {

// A WAV file cut inside its data (an interrupted copy) would pass for a shorter recording. Files
// that are not WAV are checked by their decoder as they are read.
void refuseCutWav(const std::string& path) {
  // The length is passed, so the path's bytes need no terminating NUL. If no URL can be made, the
  // check is skipped rather than failed.
  CFURLRef url = CFURLCreateFromFileSystemRepresentation(
      kCFAllocatorDefault, reinterpret_cast<const UInt8*>(path.data()), static_cast<CFIndex>(path.size()), false);
  if (url == nullptr) return;
  AudioFileID file = nullptr;
  // When the file does not open this way the check is skipped, so only a file that opens here is
  // measured.
  const OSStatus opened = AudioFileOpenURL(url, kAudioFileReadPermission, kAudioFileWAVEType, &file);
  CFRelease(url);
  if (opened != noErr) return;
  // Both counts are in packets, and for linear PCM one packet is one frame, hence "frames" in the
  // message. The declared count is read only if the held count was.
  UInt64 held = 0;
  UInt64 declared = 0;
  UInt32 size = sizeof held;
  OSStatus status = AudioFileGetProperty(file, kAudioFilePropertyAudioDataPacketCount, &size, &held);
  size = sizeof declared;
  if (status == noErr) status = AudioFileGetProperty(file, kAudioFilePropertyDeclaredPacketCount, &size, &declared);
  // The file is closed before any throw, so the check leaves no open handle.
  AudioFileClose(file);
  // Example: a header declaring 48000 packets over data holding 30000 throws. A failed property
  // read, or declared not above held, lets the file through.
  if (status == noErr && declared > held) {
    throw std::runtime_error("Could not read " + path + ": the WAV file is cut short (its header declares " +
                             std::to_string(declared) + " frames, it holds " + std::to_string(held) + ")");
  }
}

AVAudioFilePtr openInput(const std::string& path) {
  refuseCutWav(path);
  NSErrorPtr error;
  AVAudioFilePtr file = AVAudioFile::initForReading(NSURL::fileURLWithPath(path), &error);
  if (!file) throw std::runtime_error("Could not open " + path + ": " + error->localizedDescription);
  return file;
}

// Calls `each` with every block of the file, in blocks of at most kBlockFrames frames, until its
// length is reached, the end-of-file status comes, or a read delivers nothing; `checkpoint` (when
// set) before each block.
void forEachBlock(AVAudioFile& file, const std::function<void()>& checkpoint,
                  const std::function<void(AVAudioPCMBuffer&)>& each) {
  // The length is in frames of the processing format, the same unit the reads and position use.
  const AVAudioFramePosition length = file.length();
  AVAudioFramePosition position = 0;
  while (position < length) {
    if (checkpoint) checkpoint();
    // Example: a 2,500,000-frame file is read as 1048576, 1048576 and 402848 frames.
    const auto frames = static_cast<AVAudioFrameCount>(std::min<AVAudioFramePosition>(length - position, kBlockFrames));
    const AVAudioPCMBufferPtr buffer = AVAudioPCMBuffer::initWithPCMFormat(file.processingFormat(), frames);
    if (!buffer) throw AudioProcessingError();
    NSErrorPtr error;
    if (!file.readIntoBuffer(*buffer, frames, &error)) {
      // The end-of-file status ends the loop quietly: the blocks already handed to `each` stand.
      if (error && error->domain == NSOSStatusErrorDomain && error->code == kAudioFileEndOfFileError) return;
      throw std::runtime_error("Could not read " + file.url().path() + ": " +
                               (error ? error->localizedDescription : std::string("unknown error")));
    }
    // A read that delivers nothing would leave position unchanged and loop forever, so it ends the
    // loop.
    if (buffer->frameLength() == 0) return;
    each(*buffer);
    // The position advances by the frames actually delivered, which may be fewer than asked for.
    position += buffer->frameLength();
  }
}

}  // namespace

// Example: a peak of 0.45 gives 2.0, while a peak of 0.05 would give 18 and is held to 10. A
// silent file, with peak 0, gets the maximum. The peak comes from fabs, so it is never negative.
float gainForPeak(float peak) { return peak > 0 ? std::min(kTargetPeak / peak, kMaxGain) : kMaxGain; }

void normalizeAudio(const std::string& inputPath, const std::string& outputPath,
                    const std::function<void()>& checkpoint) {
  const AVAudioFilePtr input = openInput(inputPath);
  // Both passes use this processing format's float channel data, and the output copies its rate
  // and channel count.
  const AVAudioFormat& format = *input->processingFormat();
  // A lossless copy: float samples at the input's rate and channel count.
  const AVAudioSettings settings = {{AVFormatIDKey, kAudioFormatLinearPCM},
                                    {AVSampleRateKey, format.sampleRate()},
                                    {AVNumberOfChannelsKey, format.channelCount()},
                                    {AVLinearPCMBitDepthKey, 32},
                                    {AVLinearPCMIsFloatKey, 1}};
  NSErrorPtr error;
  const AVAudioFilePtr output = AVAudioFile::initForWriting(NSURL::fileURLWithPath(outputPath), settings, &error);
  if (!output) throw std::runtime_error("Could not write " + outputPath + ": " + error->localizedDescription);

  // Every channel counts, so a stereo recording keeps its balance.
  float peak = 0;
  forEachBlock(*input, checkpoint, [&](AVAudioPCMBuffer& block) {
    for (AVAudioChannelCount c = 0; c < format.channelCount(); ++c) {
      const float* samples = block.floatChannelData()[c];
      for (AVAudioFrameCount i = 0; i < block.frameLength(); ++i) peak = std::max(peak, std::fabs(samples[i]));
    }
  });
  // A peak under kLowLevel only adds the warning: gainForPeak already holds such a gain to
  // kMaxGain, since for example 0.9 / 0.0001 would be 9000.
  const float gain = gainForPeak(peak);
  if (peak < kLowLevel) {
    norva_tools::printLine(
        "Warning: Very low audio levels detected. Limiting normalization to prevent audio artifacts.");
  }

  // A new reader starts again at frame 0, because the first reader's position has moved past
  // everything it read.
  const AVAudioFilePtr again = openInput(inputPath);
  forEachBlock(*again, checkpoint, [&](AVAudioPCMBuffer& block) {
    for (AVAudioChannelCount c = 0; c < format.channelCount(); ++c) {
      float* samples = block.floatChannelData()[c];
      // The gain is at most 0.9 / peak, so a sample of the same data never goes past 0.9 in
      // magnitude after scaling.
      for (AVAudioFrameCount i = 0; i < block.frameLength(); ++i) samples[i] *= gain;
    }
    NSErrorPtr writeError;
    if (!output->writeFromBuffer(block, &writeError))
      throw std::runtime_error("Could not write " + outputPath + ": " + writeError->localizedDescription);
  });
  // The file is closed before the success line, so the copy is finished before anything opens it
  // as an asset.
  output->close();
  norva_tools::printLine("Normalization complete.");
}

}  // namespace norva_stereo
