// norva-convertWAV2M4A: one WAV file to an AAC M4A file beside it, through an export session.
#include <AVFoundation/AVAssetExportSession.h>

#include <functional>
#include <future>
#include <memory>
#include <string>

#include "FileConversion.h"
#include "OutputLines.h"
#include "RunLoop.h"
#include "SignalCleanup.h"

namespace {

using Completion = std::function<void(bool success, const NSErrorPtr& error)>;

// The export keeps a hidden file until it completes: a signal cancels the export and waits for its
// end, by which the file is gone.
void convertWAVToM4A(const std::string& inputPath, const std::string& outputPath, norva_tools::SignalCleanup& cleanup,
                     const Completion& completion) {
  const AVAssetPtr asset = AVAsset::assetWithURL(NSURL::fileURLWithPath(inputPath));
  const AVAssetExportSessionPtr session =
      AVAssetExportSession::exportSessionWithAsset(asset, AVAssetExportPresetAppleM4A);
  if (!session) {
    return completion(false, std::make_shared<const NSError>(NSError{
                                 "AVAssetExportSessionInitializationError", -1,
                                 "The operation couldn't be completed. (AVAssetExportSessionInitializationError "
                                 "error -1.)"}));
  }
  session->setOutputFileType(AVFileTypeAppleM4A);
  session->setOutputURL(NSURL::fileURLWithPath(outputPath));
  session->setAudioTimePitchAlgorithm(AVAudioTimePitchAlgorithmTimeDomain);
  auto ended = std::make_shared<std::promise<void>>();
  cleanup.guard([&]() -> norva_tools::SignalCleanup::Step {
    session->exportAsynchronouslyWithCompletionHandler([session, completion, ended] {
      ended->set_value();
      switch (session->status()) {
        case AVAssetExportSessionStatusCompleted:
          completion(true, nullptr);
          break;
        case AVAssetExportSessionStatusFailed:
        case AVAssetExportSessionStatusCancelled:
          completion(false, session->error());
          break;
        default:
          break;
      }
    });
    return [session, finished = ended->get_future().share()] {
      session->cancelExport();
      finished.wait();
    };
  });
}

}  // namespace

int main(int argc, char** argv) {
  // Before any other thread starts, so that the signals reach only the clean-up.
  auto* cleanup = new norva_tools::SignalCleanup;
  if (argc != 2) {
    norva_tools::printLine("Usage: ./convertaudio in.wav");
    return 1;
  }
  const std::string inputPath = argv[1];
  if (!norva_tools::hasSuffixIgnoringCase(inputPath, ".wav")) {
    norva_tools::printLine("Error: Input file must be a WAV file.");
    return 1;
  }
  const std::string outputPath = norva_tools::replacingLastFour(inputPath, ".m4a");
  // Process-wide objects live until the exit, which the completion makes on the export's thread
  // (or a signal on the clean-up's).
  auto* gate = new norva_tools::ExitGate;
  auto* mainLoop = new norva_tools::RunLoop;
  cleanup->start(*gate);
  convertWAVToM4A(inputPath, outputPath, *cleanup, [gate, outputPath](bool success, const NSErrorPtr& error) {
    norva_tools::finishConversion(*gate, success, error, outputPath);
  });
  mainLoop->run();
  return 0;
}
