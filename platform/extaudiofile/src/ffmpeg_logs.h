// FFmpeg's own log lines below errors (encoder statistics, probing notes) stay off the process's
// standard error; called before each file is opened.
#pragma once

extern "C" {
#include <libavutil/log.h>
}

#include <mutex>

namespace ffaudio::detail {

inline void quietLibraryLogs() {
  static std::once_flag once;
  std::call_once(once, [] { av_log_set_level(AV_LOG_ERROR); });
}

}  // namespace ffaudio::detail
