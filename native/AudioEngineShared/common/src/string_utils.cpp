/*
 * Implements the byte-widening round trip between narrow and wide strings and the two routes to a
 * path. A strict UTF-8 encoder handles genuine Unicode wide strings, and a pass-through keeps byte
 * strings exactly as they are.
 */
#include "string_utils.h"

#include <stdexcept>

namespace norva_meetings {

std::string wstringToString(const std::wstring& w) {
  std::string out;
  out.reserve(w.size());
  // Keeping only the low byte undoes stringToWstring's sign extension. For example, a wide value
  // of -23 gives the byte 0xE9 back.
  for (wchar_t c : w) out.push_back(static_cast<char>(static_cast<uint32_t>(c) & 0xFF));
  return out;
}

std::wstring stringToWstring(const std::string& s) {
  std::wstring out;
  out.reserve(s.size());
  // Going through signed char turns a byte such as 0xE9 into -23, not 233. wstringToString masks
  // it back.
  for (char c : s) out.push_back(static_cast<wchar_t>(static_cast<signed char>(c)));
  return out;
}

std::filesystem::path pathFromWstring(const std::wstring& w) {
  // Our own strict encoder: the standard conversion's behaviour on bad code points differs by library.
  std::string out;
  out.reserve(w.size());
  for (wchar_t wc : w) {
    const int64_t cp = static_cast<int64_t>(wc);
    // A sign-extended byte from stringToWstring, such as -23, is negative and lands here. So
    // byte-widened non-ASCII text cannot take this route.
    if (cp < 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
      throw std::runtime_error("pathFromWstring: character " + std::to_string(cp) + " is not a Unicode scalar value");
    }
    const auto u = static_cast<uint32_t>(cp);
    if (u < 0x80) {
      out.push_back(static_cast<char>(u));
    } else if (u < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (u >> 6)));
      out.push_back(static_cast<char>(0x80 | (u & 0x3F)));
    } else if (u < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (u >> 12)));
      out.push_back(static_cast<char>(0x80 | ((u >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (u & 0x3F)));
    } else {
      // Code points from 0x10000 take four bytes. For example, 0x1F600 gives F0 9F 98 80.
      out.push_back(static_cast<char>(0xF0 | (u >> 18)));
      out.push_back(static_cast<char>(0x80 | ((u >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((u >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (u & 0x3F)));
    }
  }
  return std::filesystem::path(std::move(out));
}

std::filesystem::path pathFromUtf8(const std::string& s) { return std::filesystem::path(s); }

std::string stringFromPath(const std::filesystem::path& p) { return p.native(); }

}  // namespace norva_meetings
