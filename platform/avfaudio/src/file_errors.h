// The errors of audio files: NSOSStatusErrorDomain, a status, and a text saying what went wrong.
#pragma once

#include <CoreAudioTypes/CoreAudioTypes.h>
#include <Foundation/NSError.h>

#include <string>

namespace avfaudio_detail {

NSErrorPtr statusError(OSStatus status, std::string text);
// Sets *out when the caller asked for the error; returns false for the caller to pass on.
bool fail(NSErrorPtr* out, NSErrorPtr error);
// The text of an FFmpeg AVERROR.
std::string ffmpegText(int averror);
// The error of a failed write or close, from errno: dskFulErr for a full disk, ioErr otherwise.
NSErrorPtr writeError(const std::string& what, int error);

}  // namespace avfaudio_detail
