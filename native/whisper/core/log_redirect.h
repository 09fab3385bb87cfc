#pragma once
// Routes whisper.cpp's and ggml's own messages into the addon's log.

#include "whisper.h"

namespace norva_whisper {

// Logs "[whisper] " + the text (trailing line breaks removed) at Warning, Error or Info level.
void cb_log_redirect(ggml_log_level level, const char* text, void* user_data);
// Drops every message.
void cb_log_disable(ggml_log_level level, const char* text, void* user_data);

}  // namespace norva_whisper
