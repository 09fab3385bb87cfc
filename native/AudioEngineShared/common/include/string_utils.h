// Conversions between narrow strings, wide strings and paths.
//
// Wide strings in the audio code are byte-widened narrow strings (one wchar_t per byte, sign-extended),
// not decoded text. To get a path from such a string use pathFromUtf8(wstringToString(w)): it keeps the
// bytes exactly, so non-ASCII folders work. pathFromWstring is only for genuine Unicode wide strings.
#pragma once

#include <filesystem>
#include <string>

namespace norva_meetings {

// One byte per wide character: the low 8 bits of its value.
std::string wstringToString(const std::wstring& w);
// One wide character per byte, the byte read as signed char and sign-extended.
std::wstring stringToWstring(const std::string& s);
// Each wide character taken as a code point and encoded as UTF-8; throws std::runtime_error when one
// is not a Unicode scalar value (negative, above 0x10FFFF or a surrogate).
std::filesystem::path pathFromWstring(const std::wstring& w);
// The bytes unchanged as the path's native string.
std::filesystem::path pathFromUtf8(const std::string& s);
// The path's native byte string, unchanged.
std::string stringFromPath(const std::filesystem::path& p);

}  // namespace norva_meetings
