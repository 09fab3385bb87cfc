#include "ConvertToWav.h"

#include <AVFoundation/AVAsset.h>
#include <AVFoundation/AVAssetReader.h>
#include <AVFoundation/AVAssetWriter.h>

#include <memory>
#include <string_view>

#include "FileConversion.h"
#include "OutputLines.h"
#include "RunLoop.h"

namespace norva_convert {

const Variant kM4AVariant{"Usage: ./convertaudio in.m4a", true, ".m4a", "Error: Input file must be an M4A file.", ""};
const Variant kMP3Variant{"Usage: ./convertaudio in.mp3", false, ".mp3", "Error: Input file must be an MP3 file.",
                          "convertMP3ToWAV"};

namespace {

void progress(const Variant& variant, std::string_view after) {
  if (*variant.routineName != '\0') norva_tools::printLine(std::string(variant.routineName) + std::string(after));
}

NSErrorPtr noAudioTrack() {
  return std::make_shared<const NSError>(
      NSError{AVFoundationErrorDomain, AVErrorOperationNotSupportedForAsset, "The file has no audio track"});
}

}  // namespace

AVAudioSettings wavOutputSettings() {
  return {{AVFormatIDKey, 1819304813},  // 'lpcm'
          {AVSampleRateKey, 16000},    {AVNumberOfChannelsKey, 1},     {AVLinearPCMBitDepthKey, 16},
          {AVLinearPCMIsFloatKey, 0},  {AVLinearPCMIsBigEndianKey, 0}, {AVLinearPCMIsNonInterleaved, 0}};
}

void convertToWAV(const Variant& variant, const std::string& inputPath, const std::string& outputPath,
                  norva_tools::SignalCleanup& cleanup, Completion completion) {
  progress(variant, "");
  const AVAssetPtr asset = AVAsset::assetWithURL(NSURL::fileURLWithPath(inputPath));
  const AVAudioSettings settings = wavOutputSettings();
  progress(variant, " do");

  NSErrorPtr error;
  const AVAssetReaderPtr reader = AVAssetReader::assetReaderWithAsset(asset, &error);
  if (!reader) return completion(false, error);
  // Audio tracks only: the mix output refuses any other.
  const auto tracks = asset->tracksWithMediaType(AVMediaTypeAudio);
  if (tracks.empty()) return completion(false, noAudioTrack());
  const auto output = AVAssetReaderAudioMixOutput::assetReaderAudioMixOutputWithAudioTracks(tracks, std::nullopt);
  reader->addOutput(output);

  // The writer keeps a hidden file until it finishes; cancelling removes it.
  AVAssetWriterPtr writer;
  const bool running = cleanup.guard([&]() -> norva_tools::SignalCleanup::Step {
    writer = AVAssetWriter::assetWriterWithURL(NSURL::fileURLWithPath(outputPath), AVFileTypeWAVE, &error);
    if (!writer) return {};
    return [writer] { writer->cancelWriting(); };
  });
  if (!running) return;  // a signal is ending the run
  if (!writer) return completion(false, error);
  const auto input = AVAssetWriterInput::assetWriterInputWithMediaType(AVMediaTypeAudio, settings);
  writer->addInput(input);
  progress(variant, " before startReading");

  // A reader or writer that cannot start would leave the pump waiting for ever. The completion ends
  // the process, so the writer's file goes first.
  if (!reader->startReading()) {
    writer->cancelWriting();
    return completion(false, reader->error());
  }
  if (!writer->startWriting()) return completion(false, writer->error());
  writer->startSessionAtSourceTime(kCMTimeZero);

  input->requestMediaDataWhenReadyOnQueue("audioQueue", [input, output, reader, writer, completion] {
    while (input->isReadyForMoreMediaData()) {
      if (const CMAudioSampleBufferRef sample = output->copyNextSampleBuffer()) {
        // A write that fails (a full disk) fails the run instead of stalling it.
        if (!input->appendSampleBuffer(sample)) {
          reader->cancelReading();
          return completion(false, writer->error());
        }
        continue;
      }
      input->markAsFinished();
      // The end of the samples is the end of the file only when the reader completed: a decode
      // error must not pass for a shorter file.
      if (reader->status() == AVAssetReaderStatusFailed) {
        writer->cancelWriting();
        return completion(false, reader->error());
      }
      writer->finishWritingWithCompletionHandler([writer, completion] {
        switch (writer->status()) {
          case AVAssetWriterStatusCompleted:
            completion(true, nullptr);
            break;
          case AVAssetWriterStatusFailed:
          case AVAssetWriterStatusCancelled:
            completion(false, writer->error());
            break;
          default:
            break;
        }
      });
      reader->cancelReading();
    }
  });
}

int runConverter(const Variant& variant, int argc, char** argv) {
  // Before any other thread starts, so that the signals reach only the clean-up.
  auto* cleanup = new norva_tools::SignalCleanup;
  if (variant.exactlyOneArgument ? argc != 2 : argc < 2) {
    norva_tools::printLine(variant.usageLine);
    return 1;
  }
  const std::string inputPath = argv[1];
  if (!norva_tools::hasSuffixIgnoringCase(inputPath, variant.suffix)) {
    norva_tools::printLine(variant.wrongSuffixLine);
    return 1;
  }
  const std::string outputPath = norva_tools::replacingLastFour(inputPath, ".wav");
  // Process-wide objects live until the exit, which the completion (or a signal) makes from
  // whatever thread it runs on.
  auto* gate = new norva_tools::ExitGate;
  auto* mainLoop = new norva_tools::RunLoop;
  cleanup->start(*gate);
  convertToWAV(variant, inputPath, outputPath, *cleanup, [gate, outputPath](bool success, const NSErrorPtr& error) {
    norva_tools::finishConversion(*gate, success, error, outputPath);
  });
  mainLoop->run();
  return 0;
}

}  // namespace norva_convert
