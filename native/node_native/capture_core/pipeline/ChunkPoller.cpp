#include "ChunkPoller.h"

#include <dirent.h>

#include <cerrno>
#include <filesystem>
#include <memory>
#include <regex>
#include <stdexcept>
#include <system_error>

#include "string_utils.h"

namespace norva_capture {

namespace fs = std::filesystem;
using norva_meetings::app_defs::RecordingSource;

namespace {

// The final names the chunk sink gives: start and end in seconds with seven decimals.
const std::regex& chunkNamePattern(RecordingSource source) {
  // Never destroyed: made at the first poll, they would go at exit before the module clean-up that
  // stops the recordings still polling.
  static const auto* system = new std::regex(R"(^(\d+\.\d{7})-(\d+\.\d{7})-system\.wav$)", std::regex::ECMAScript);
  static const auto* microphone = new std::regex(R"(^(\d+\.\d{7})-(\d+\.\d{7})-mic\.wav$)", std::regex::ECMAScript);
  return source == RecordingSource::SystemAudio ? *system : *microphone;
}

// Hands on the scan's figures when it ends, however it ends.
struct StatsWriter {
  const std::function<void(const ChunkPoller::Stats&)>& scanned;
  std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
  uint64_t entries = 0;
  ~StatsWriter() {
    if (scanned) scanned({entries, std::chrono::steady_clock::now() - started});
  }
};

}  // namespace

ChunkPoller::ChunkPoller(std::string operationId, std::string outputDirectory, RecordingSource source,
                         std::shared_ptr<CaptureCallbacks> callbacks, std::function<void(const Stats&)> scanned)
    : operationId(std::move(operationId)),
      outputDirectory(std::move(outputDirectory)),
      source(source),
      callbacks(std::move(callbacks)),
      scanned(std::move(scanned)) {}

void ChunkPoller::poll() {
  if (!callbacks->has(CaptureCallback::onChunkReady)) return;
  const fs::path folder = norva_meetings::pathFromUtf8(outputDirectory);
  std::error_code error;
  if (!fs::is_directory(fs::status(folder, error))) return;

  StatsWriter writer{scanned};
  // The folder is listed every 100 ms and may hold thousands of files: names are read as they are
  // and only new ones are copied or matched.
  const std::unique_ptr<DIR, int (*)(DIR*)> listing(::opendir(folder.c_str()), &::closedir);
  if (!listing) return;  // cannot be opened: nothing listed
  const std::regex& pattern = chunkNamePattern(source);
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(listing.get());
    if (entry == nullptr) {
      if (errno != 0)
        throw fs::filesystem_error("cannot list the output folder", folder,
                                   std::error_code(errno, std::generic_category()));
      return;
    }
    const std::string_view name(entry->d_name);
    if (name == "." || name == "..") continue;
    ++writer.entries;
    if (reported.find(name) != reported.end() || rejected.find(name) != rejected.end()) continue;
    std::cmatch match;
    double start = 0;
    double end = 0;
    bool matched = std::regex_match(name.begin(), name.end(), match, pattern);
    if (matched) {
      try {
        start = std::stod(match[1].str());
        end = std::stod(match[2].str());
      } catch (const std::exception&) {
        matched = false;  // the right shape, but numbers no double holds
      }
    }
    if (!matched) {
      rejected.emplace(name);
      continue;
    }
    // Remembered before the post: a chunk is reported at most once, even when its post fails.
    reported.emplace(name);
    callbacks->post(CaptureCallback::onChunkReady,
                    {operationId, norva_meetings::stringFromPath(folder / std::string(name)), start, end});
  }
}

}  // namespace norva_capture
