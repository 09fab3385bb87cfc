/*
 * Checks the input's name, builds the output's name and prints the single result line before the
 * ExitGate ends the process.
 */
#include "FileConversion.h"

#include <algorithm>
#include <cctype>

#include "OutputLines.h"

namespace norva_tools {

bool hasSuffixIgnoringCase(std::string_view path, std::string_view suffix) {
  if (path.size() < suffix.size()) return false;
  // Compares the path's last suffix.size() characters with the suffix after tolower; the unsigned
  // char cast keeps bytes above 127 valid for tolower.
  return std::equal(suffix.begin(), suffix.end(), path.end() - static_cast<std::ptrdiff_t>(suffix.size()),
                    [](char a, char b) {
                      return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
                    });
}

std::string replacingLastFour(const std::string& path, std::string_view extension) {
  // A path of fewer than four characters is dropped whole, so "a.b" with ".wav" gives ".wav".
  std::string out = path.substr(0, path.size() < 4 ? 0 : path.size() - 4);
  out += extension;
  return out;
}

std::string optionalErrorText(const NSErrorPtr& error) {
  return error ? "Optional(" + error->description() + ")" : "nil";
}

void finishConversion(ExitGate& gate, bool success, const NSErrorPtr& error, const std::string& outputPath) {
  gate.exit(success ? 0 : 1, [&] {
    printLine(success ? "File converted successfully to " + outputPath
                      : "Error converting file: " + optionalErrorText(error));
  });
}

}  // namespace norva_tools
