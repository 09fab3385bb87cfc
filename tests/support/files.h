// Temporary folders and whole-file read and write helpers.
#pragma once

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "temp_dir.h"

using test_support::TempDir;

// A file that cannot be opened reads as an empty string; binary mode keeps every byte, with no
// newline translation.
inline std::string readFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Replaces any earlier content; a failure to open or write is not reported, and the file is simply
// not written.
inline void writeFile(const std::filesystem::path& p, const std::string& content) {
  std::ofstream(p, std::ios::binary | std::ios::trunc) << content;
}
