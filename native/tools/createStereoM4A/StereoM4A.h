// Two recordings, each peak-normalised, as the two channels of one M4A file.
#pragma once

#include <AVFoundation/AVAssetExportSession.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace norva_stereo {

struct StereoArguments {
  std::string left;
  std::string right;
  std::string output;
};

// Exactly: left, right, "-o", output (after the program name).
std::optional<StereoArguments> readArguments(const std::vector<std::string>& args);

// What a run throws when it was asked to stop; no std::exception, so no failure line names it.
struct Stopped {};

// A stop asked for from another thread (on a signal): the run notices it between its steps and
// between the blocks it reads, and an export under way is cancelled at once.
class StopRequest {
 public:
  void request(int signal);
  // The signal of the first request; 0 while there is none.
  int signal() const;
  // Throws Stopped once a stop was asked for.
  void check() const;
  // The export to cancel on a request (at once, when one came before); nullptr when it has ended.
  void watchExport(std::shared_ptr<AVAssetExportSession> session);

 private:
  mutable std::mutex mu_;
  int signal_ = 0;
  std::shared_ptr<AVAssetExportSession> export_;
};

// Normalises both inputs into a private temporary folder (removed on every path), composes them as
// two audio tracks from time zero and exports them to a hidden file beside the output, which then
// replaces the output. Prints its progress and status lines; throws std::runtime_error on failure,
// leaving an existing output as it was, and Stopped (with nothing of the run left) when `stop` is
// asked.
void createStereoM4A(const StereoArguments& files, StopRequest* stop = nullptr);

}  // namespace norva_stereo
