/*
 * Builds one M4A from two recordings. createStereoM4A checks the output path and normalises each
 * input into a uniquely named WAV inside a PrivateFolder. It then puts the first audio track of
 * each into its own composition track from time zero. The composition is exported to a hidden
 * sibling file held by Removed, which is renamed over the output only when the export completed.
 * StopRequest is shared with the signal thread under one mutex: request records the first signal
 * and cancels a watched export, check throws Stopped at each checkpoint, and watchExport brackets
 * exportAndWait. The guards' destructors clean up on every exit, Stopped included.
 */
#include "StereoM4A.h"

#include <AVFoundation/AVAsset.h>
#include <AVFoundation/AVAssetExportSession.h>
#include <Foundation/NSUUID.h>
#include <stdlib.h>

#include <filesystem>
#include <stdexcept>

#include "Normalizer.h"
#include "OutputLines.h"
#include "hidden_name.h"

namespace norva_stereo {

namespace {

namespace fs = std::filesystem;
using norva_tools::printLine;

// A folder of our own under the system's temporary folder, removed with what it holds.
class PrivateFolder {
 public:
  PrivateFolder() {
    // mkdtemp rewrites the trailing XXXXXX in the string's own buffer, which is why the buffer is
    // then taken as the path. The folder it creates is readable only by its owner.
    std::string pattern = (fs::temp_directory_path() / "norva-stereo-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("Could not create a temporary folder");
    path_ = pattern;
  }
  // Removal errors go to an error_code, so the destructor never throws while a run unwinds.
  ~PrivateFolder() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  PrivateFolder(const PrivateFolder&) = delete;
  PrivateFolder& operator=(const PrivateFolder&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// A file that is removed when we go, unless it was moved away.
class Removed {
 public:
  explicit Removed(fs::path path) : path_(std::move(path)) {}
  // After a successful rename the path names nothing, and this removal fails quietly.
  ~Removed() {
    std::error_code ignored;
    fs::remove(path_, ignored);
  }
  Removed(const Removed&) = delete;
  Removed& operator=(const Removed&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Anything but a regular file at the output path is left alone: a symbolic link too (dangling or
// not), which is not followed.
void checkOutputPath(const std::string& output) {
  std::error_code ec;
  // symlink_status inspects a link itself rather than its target. A missing path counts as not
  // existing and passes the check.
  const fs::file_status status = fs::symlink_status(output, ec);
  if (fs::exists(status) && !fs::is_regular_file(status))
    throw std::runtime_error(output + " exists and is not a regular file");
}

// The first audio track of `asset` on a new track of `composition`, from time zero.
void addTrack(const AVMutableCompositionPtr& composition, const AVAssetPtr& asset) {
  // Each call adds a separate composition track, so the two recordings stay two tracks. If no
  // track could be added, the function returns without inserting; only failed loads and a
  // recording with no audio throw.
  auto track = composition->addMutableTrackWithMediaType(AVMediaTypeAudio, kCMPersistentTrackID_Invalid);
  NSErrorPtr error;
  const std::optional<CMTime> duration = asset->loadDuration(&error);
  if (!duration) throw std::runtime_error(error->localizedDescription);
  if (!track) return;
  // Only the first audio track is used; any further audio tracks of the recording are ignored.
  const auto tracks = asset->loadTracksWithMediaType(AVMediaTypeAudio, &error);
  if (!tracks) throw std::runtime_error(error->localizedDescription);
  if (tracks->empty()) throw std::runtime_error("The recording has no audio track");
  // Both recordings are inserted at composition time zero, so they start together whatever their
  // lengths.
  if (!track->insertTimeRange(CMTimeRangeMake(kCMTimeZero, *duration), *tracks->front(), kCMTimeZero, &error))
    throw std::runtime_error(error->localizedDescription);
}

std::string statusLine(AVAssetExportSessionStatus status) {
  switch (status) {
    case AVAssetExportSessionStatusWaiting:
      return "Export waiting.";
    case AVAssetExportSessionStatusExporting:
      return "Export in progress.";
    case AVAssetExportSessionStatusCompleted:
      return "Stereo M4A file created successfully.";
    case AVAssetExportSessionStatusFailed:
      return "Failed to create stereo M4A file.";
    case AVAssetExportSessionStatusCancelled:
      return "Export cancelled.";
    default:
      return "Unknown export status.";
  }
}

}  // namespace

std::optional<StereoArguments> readArguments(const std::vector<std::string>& args) {
  // Example: {"prog", "a.m4a", "b.m4a", "-o", "out.m4a"} gives left a.m4a, right b.m4a and output
  // out.m4a. Any other count, or a fourth word other than "-o", gives nullopt.
  if (args.size() != 5 || args[3] != "-o") return std::nullopt;
  return StereoArguments{args[1], args[2], args[4]};
}

// The session is copied under the lock but cancelled outside it, so cancelExport never runs with
// the mutex held. Later signals do not replace the first.
void StopRequest::request(int signal) {
  std::shared_ptr<AVAssetExportSession> session;
  {
    std::lock_guard lock(mu_);
    if (signal_ == 0) signal_ = signal;
    session = export_;
  }
  if (session) session->cancelExport();
}

int StopRequest::signal() const {
  std::lock_guard lock(mu_);
  return signal_;
}

void StopRequest::check() const {
  if (signal() != 0) throw Stopped();
}

// A request that came before the export was registered has already set signal_, so the export is
// cancelled here instead.
void StopRequest::watchExport(std::shared_ptr<AVAssetExportSession> session) {
  std::lock_guard lock(mu_);
  export_ = std::move(session);
  if (export_ && signal_ != 0) export_->cancelExport();
}

void createStereoM4A(const StereoArguments& files, StopRequest* stop) {
  const auto checkpoint = [stop] {
    if (stop != nullptr) stop->check();
  };
  // A stop asked for before the run begins ends it before any folder or file exists.
  checkpoint();
  checkOutputPath(files.output);
  // The id keeps both WAV names and the hidden export name apart from those of other runs.
  const std::string id = NSUUID::UUID().UUIDString();
  PrivateFolder folder;
  const std::string left = (folder.path() / ("normalizedLeft" + id + ".wav")).string();
  const std::string right = (folder.path() / ("normalizedRight" + id + ".wav")).string();
  // Stopped is not a std::exception, so it passes through without the normalisation error line.
  try {
    normalizeAudio(files.left, left, checkpoint);
    normalizeAudio(files.right, right, checkpoint);
  } catch (const std::exception& e) {
    printLine(std::string("Error during normalization: ") + e.what());
    throw;
  }

  const AVAssetPtr leftAsset = AVAsset::assetWithURL(NSURL::fileURLWithPath(left));
  const AVAssetPtr rightAsset = AVAsset::assetWithURL(NSURL::fileURLWithPath(right));
  const AVMutableCompositionPtr composition = AVMutableComposition::composition();
  addTrack(composition, leftAsset);
  addTrack(composition, rightAsset);
  // A stop during track loading ends the run before any export file is made.
  checkpoint();
  printLine("Audio tracks loaded.");

  // The export goes to a hidden file beside the output; only a finished file replaces the output.
  // ".<output's name>.<first 8 digits of the id>.m4a": a short tail, so that the name can give way
  // wherever the output's path is near the longest a path may be.
  const fs::path output(files.output);
  Removed staged(output.parent_path() / norva_meetings::hiddenNameBeside(output.parent_path(),
                                                                         output.filename().string(),
                                                                         '.' + id.substr(0, 8) + ".m4a"));
  const AVAssetExportSessionPtr session =
      AVAssetExportSession::exportSessionWithAsset(composition, AVAssetExportPresetAppleM4A);
  // Without a session nothing is exported, yet the export lines still print and the run returns
  // before any status line.
  if (session) {
    session->setOutputURL(NSURL::fileURLWithPath(staged.path().string()));
    session->setOutputFileType(AVFileTypeAppleM4A);
    session->setShouldOptimizeForNetworkUse(true);
  }
  printLine("Exporting stereo M4A file...");
  if (session) {
    // The session is registered just for the wait, so a later request cannot cancel an export that
    // has ended.
    if (stop != nullptr) stop->watchExport(session);
    session->exportAndWait();
    if (stop != nullptr) stop->watchExport(nullptr);
  }
  // A signal that cancelled the export throws Stopped here, before the status is read, and Removed
  // deletes the hidden file.
  checkpoint();
  printLine("Export complete.");
  if (!session) return;

  const AVAssetExportSessionStatus status = session->status();
  if (status == AVAssetExportSessionStatusCompleted) {
    // The output path is checked again because something other than a regular file may have
    // appeared there during the export.
    checkOutputPath(files.output);
    std::error_code ec;
    // The hidden file is in the output's folder, so the rename replaces an existing regular output
    // in one step.
    fs::rename(staged.path(), output, ec);
    if (ec) throw std::runtime_error("Could not move the stereo file to " + files.output + ": " + ec.message());
  }
  printLine(statusLine(status));
  if (status == AVAssetExportSessionStatusFailed && session->error())
    printLine("Error: " + session->error()->localizedDescription);
}

}  // namespace norva_stereo
