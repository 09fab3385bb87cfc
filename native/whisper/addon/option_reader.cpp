/*
 * Fills a whisper_params from a transcription's options through the table for its entry point,
 * where the table's check entry refuses the language "auto" when no allowed languages were given.
 */
#include "option_reader.h"

#include "NorvaErrorHelpers.h"

namespace norva_whisper {

bool readTranscribeOptions(const Napi::Object& options, TranscribeEntry entry, const std::string& context,
                           whisper_params& params) {
  const bool complete = readOptions<whisper_params>(options, transcribeOptionKeys(entry), params, [&] {
    if (params.language == "auto" && params.allowed_langs.empty()) {
      norva_meetings::ThrowAndReportTypeError(options.Env(), context,
                                              "Language set to 'auto' but no allowed languages were provided");
      return false;
    }
    return true;
  });
  // Set even when the check refused, so the count always matches the prompt tokens read up to that
  // point.
  params.prompt_token_count = static_cast<int32_t>(params.prompt_tokens.size());
  return complete;
}

}  // namespace norva_whisper
