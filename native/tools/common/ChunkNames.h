// Names of the recorders' chunk files: the folder, "/", the start and end times in Unix seconds
// with six decimals joined by "-", then the recording's suffix (12.500000-47.500000-system.wav).
#pragma once

#include <string>
#include <string_view>

namespace norva_tools {

// "%.6f": six decimals, never an exponent.
std::string chunkTimeText(double seconds);
// The folder is joined with a single "/" whatever it ends with.
std::string chunkFilePath(std::string_view folder, double start, double end, std::string_view suffix);
// Whether the chunk files of a recording that starts now fit in `folder`: their paths no longer
// than the system takes, their names no longer than the folder does.
bool chunkNamesFit(std::string_view folder, std::string_view suffix);
// The recorders' reason for refusing such a folder.
inline constexpr const char* kChunkFolderTooLong =
    "--dir is too long: a chunk file's path in it would exceed the system's limit";

}  // namespace norva_tools
