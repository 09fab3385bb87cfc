/*
 * Helpers that build shared NSError values in NSOSStatusErrorDomain and store them through
 * callers' optional out-parameters.
 */
#include "file_errors.h"

#include <ExtAudioFile/ExtAudioFile.h>

#include <cerrno>
#include <cstring>
#include <memory>

extern "C" {
#include <libavutil/error.h>
}

namespace avfaudio_detail {

NSErrorPtr statusError(OSStatus status, std::string text) {
  return std::make_shared<const NSError>(NSError{NSOSStatusErrorDomain, status, std::move(text)});
}

bool fail(NSErrorPtr* out, NSErrorPtr error) {
  if (out != nullptr) *out = std::move(error);
  return false;
}

std::string ffmpegText(int averror) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(averror, text, sizeof text);
  return text;
}

NSErrorPtr writeError(const std::string& what, int error) {
  // ENOSPC becomes dskFulErr and any other errno becomes ioErr, with the errno text after `what`
  // and ": ".
  return statusError(error == ENOSPC ? dskFulErr : ioErr, what + ": " + std::strerror(error));
}

}  // namespace avfaudio_detail
