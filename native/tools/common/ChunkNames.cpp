#include "ChunkNames.h"

#include <cstdio>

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

}  // namespace norva_tools
