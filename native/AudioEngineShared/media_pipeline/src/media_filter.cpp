/*
 * Names media types and guards the finish callback that filters use to report completion. Setting
 * and invoking the callback take one mutex, so a callback is never replaced while it runs.
 */
#include "media_pipeline/media_filter.h"

#include <easylogging++.h>

namespace norva_meetings {

const char* mediaTypeName(MediaType type) {
  switch (type) {
    case MediaType::mp3:
      return "mp3";
    case MediaType::wav:
      return "wav";
    case MediaType::pcm:
      return "pcm";
    case MediaType::mp4:
      return "mp4";
    case MediaType::undefined:
      return "undefined";
  }
  // Reached only for values outside the enumerators, such as an integer cast to MediaType.
  return "unknown";
}

void BaseMediaFilter::setFilterFinishStatusCallback(FilterFinishStatusCallback callback) {
  std::lock_guard<std::mutex> lock(finishCallbackMutex);
  finishCallback = std::move(callback);
}

// The lock is held during the call, so a callback must not set a new callback on the same filter.
void BaseMediaFilter::invokeFinishCallback(const MediaFilterError& error) {
  std::lock_guard<std::mutex> lock(finishCallbackMutex);
  if (finishCallback) finishCallback(this, error);
}

void LoggingHelper::logMediaTypeDescription(const MediaTypeDescription& description) {
  const int32_t kind = static_cast<int32_t>(description.mediaType);
  // Only the four real kinds are named here; "undefined" and unknown values print as nothing.
  const char* name = kind >= 0 && kind <= 3 ? mediaTypeName(description.mediaType) : "";
  const AudioDescription& a = description.audioDesc;
  LOG(INFO) << "MediaType: " << name << ". Audio Description: "
            << "SampleRate=" << a.sampleRate << ", Channels=" << a.channels << ", BitsPerSample=" << a.bitsPerSample
            << ", BlockAlign=" << a.blockAlign << ", AvgBytesPerSec=" << a.avgBytesPerSec;
}

}  // namespace norva_meetings
