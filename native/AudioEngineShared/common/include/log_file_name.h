// File names handed to easylogging++, which reads a date word in them.
#pragma once

#include <string>
#include <string_view>

namespace norva_meetings {

// The logging library replaces the word "%datetime" (or "%datetime{format}") in a file name with the
// date, once a first occurrence not preceded by '%' is found, and then does so for every occurrence.
// Giving that first one a format that prints the word itself keeps the name as it is.
inline std::string fileNameForLogLibrary(std::string path) {
  static constexpr std::string_view kDateWord = "%datetime";
  size_t at = path.find(kDateWord);
  while (at != std::string::npos && at > 0 && path[at - 1] == '%') at = path.find(kDateWord, at + 1);
  if (at != std::string::npos) path.insert(at + kDateWord.size(), "{%%datetime}");
  return path;
}

}  // namespace norva_meetings
