// Finds the finished chunks of one recording in its output folder and reports each through
// onChunkReady once per run. The chunk sink gives a chunk its final name only when it is complete,
// so only final names of this recording's kind match: temporary files and the other recording's
// chunks in a shared folder never do.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>

#include "../core/CaptureCallbacks.h"
#include "media_pipeline/media_types.h"

namespace norva_capture {

class ChunkPoller {
 public:
  struct Stats {
    uint64_t entries = 0;  // folder entries seen by the last scan
    std::chrono::nanoseconds elapsed{0};
  };

  // scanned (may be empty) receives the figures of every scan that listed the folder, also when a
  // failure while listing throws out of it; it must not throw.
  ChunkPoller(std::string operationId, std::string outputDirectory, norva_meetings::app_defs::RecordingSource source,
              std::shared_ptr<CaptureCallbacks> callbacks, std::function<void(const Stats&)> scanned = {});

  // One scan of the folder. Posts onChunkReady(id, full path, start s, end s) for every chunk not
  // reported before; a folder that is missing or no folder gives nothing. Without onChunkReady the
  // folder is not listed.
  void poll();

 private:
  const std::string operationId;
  const std::string outputDirectory;
  const norva_meetings::app_defs::RecordingSource source;
  std::shared_ptr<CaptureCallbacks> callbacks;
  std::function<void(const Stats&)> scanned;
  // Looked up by the listed name as it is, without a copy.
  struct NameHash {
    using is_transparent = void;
    size_t operator()(std::string_view name) const { return std::hash<std::string_view>{}(name); }
  };
  using NameSet = std::unordered_set<std::string, NameHash, std::equal_to<>>;

  NameSet reported;
  // Names that are no chunk of this recording; a name never changes, so it is never matched again
  // (a folder shared with another recording holds as many of those as of ours).
  NameSet rejected;
};

}  // namespace norva_capture
