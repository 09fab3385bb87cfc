#include "ChunkPoller.h"

#include <filesystem>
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
  static const std::regex system(R"(^(\d+\.\d{7})-(\d+\.\d{7})-system\.wav$)", std::regex::ECMAScript);
  static const std::regex microphone(R"(^(\d+\.\d{7})-(\d+\.\d{7})-mic\.wav$)", std::regex::ECMAScript);
  return source == RecordingSource::SystemAudio ? system : microphone;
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
  const std::regex& pattern = chunkNamePattern(source);
  // A folder that cannot be opened lists nothing; a failure while listing throws.
  for (const fs::directory_entry& entry : fs::directory_iterator(folder, error)) {
    ++writer.entries;
    std::string name = norva_meetings::stringFromPath(entry.path().filename());
    if (reported.count(name) != 0 || rejected.count(name) != 0) continue;
    std::smatch match;
    double start = 0;
    double end = 0;
    bool matched = std::regex_match(name, match, pattern);
    if (matched) {
      try {
        start = std::stod(match[1].str());
        end = std::stod(match[2].str());
      } catch (const std::exception&) {
        matched = false;  // the right shape, but numbers no double holds
      }
    }
    if (!matched) {
      rejected.insert(std::move(name));
      continue;
    }
    // Remembered before the post: a chunk is reported at most once, even when its post fails.
    reported.insert(std::move(name));
    callbacks->post(CaptureCallback::onChunkReady,
                    {operationId, norva_meetings::stringFromPath(entry.path()), start, end});
  }
}

}  // namespace norva_capture
