/*
 * Forwards library log text to easylogging++ with a "[whisper] " prefix, logging warn and error at
 * their own levels and every other level as Info.
 */
#include "log_redirect.h"

#include <string>

#include <easylogging++.h>

namespace norva_whisper {

void cb_log_redirect(ggml_log_level level, const char* text, void* /*user_data*/) {
  if (text == nullptr || text[0] == '\0') {
    return;
  }
  std::string line(text);
  // A text made only of line breaks ends up empty and is skipped, so no blank entry is logged.
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) {
    line.pop_back();
  }
  if (line.empty()) {
    return;
  }
  switch (level) {
    case GGML_LOG_LEVEL_WARN:
      LOG(WARNING) << "[whisper] " << line;
      break;
    case GGML_LOG_LEVEL_ERROR:
      LOG(ERROR) << "[whisper] " << line;
      break;
    default:
      LOG(INFO) << "[whisper] " << line;
      break;
  }
}

void cb_log_disable(ggml_log_level, const char*, void*) {}

}  // namespace norva_whisper
