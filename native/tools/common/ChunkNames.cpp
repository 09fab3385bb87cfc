#include "ChunkNames.h"

#include <cstdio>
#include <filesystem>

#include "UnixTime.h"
#include "hidden_name.h"

namespace norva_tools {

std::string chunkTimeText(double seconds) {
  // Unix times need about 17 characters; the largest doubles need a few hundred.
  char buffer[400];
  const int length = std::snprintf(buffer, sizeof buffer, "%.6f", seconds);
  return std::string(buffer, length > 0 ? static_cast<size_t>(length) : 0);
}

std::string chunkFilePath(std::string_view folder, double start, double end, std::string_view suffix) {
  std::string path(folder);
  path += '/';
  path += chunkTimeText(start);
  path += '-';
  path += chunkTimeText(end);
  path += suffix;
  return path;
}

bool chunkNamesFit(std::string_view folder, std::string_view suffix) {
  // Times keep their number of digits for centuries: the names of now are the names to come.
  const double now = unixNow();
  const std::string path = chunkFilePath(folder, now, now, suffix);
  return path.size() - folder.size() - 1 <= norva_meetings::longestNameIn(std::filesystem::path(folder));
}

}  // namespace norva_tools
