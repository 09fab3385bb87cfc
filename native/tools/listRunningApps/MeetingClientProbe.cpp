/*
 * Lower-cases each running application's name and searches it for two substrings, stopping at the
 * first name that completes the pair.
 */
#include "MeetingClientProbe.h"

#include <algorithm>

namespace norva_list_apps {

namespace {

// Only ASCII capitals are folded; every other byte, including parts of non-ASCII letters, stays as
// it is.
std::string lowerCase(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
  return text;
}

}  // namespace

std::vector<std::string> meetingClientLines(const std::vector<std::optional<std::string>>& names) {
  bool zoom = false;
  bool cptHost = false;
  for (const std::optional<std::string>& name : names) {
    if (name) {
      const std::string lower = lowerCase(*name);
      zoom = zoom || lower.find("zoom") != std::string::npos;
      cptHost = cptHost || lower.find("cpthost") != std::string::npos;
    }
    // Example: the names {"zoom.us", none, "CptHost"} return the single line as soon as the third
    // name is seen.
    if (zoom && cptHost) return {"Zoom and CptHost are running"};
  }
  std::vector<std::string> lines;
  if (!zoom) lines.emplace_back("Zoom is not running");
  if (!cptHost) lines.emplace_back("CptHost is not running");
  return lines;
}

}  // namespace norva_list_apps
