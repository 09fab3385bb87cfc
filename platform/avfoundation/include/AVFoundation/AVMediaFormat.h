// Media types and file types, as AVFoundation names them; shared by its headers.
#pragma once

#include <string_view>

using AVMediaType = std::string_view;
inline constexpr AVMediaType AVMediaTypeAudio = "soun";
inline constexpr AVMediaType AVMediaTypeVideo = "vide";

using AVFileType = std::string_view;
inline constexpr AVFileType AVFileTypeWAVE = "com.microsoft.waveform-audio";
inline constexpr AVFileType AVFileTypeAppleM4A = "com.apple.m4a-audio";
