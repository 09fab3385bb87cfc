// What the file converters share: the suffix check, the output name beside the input, and the one
// result line that ends the run.
#pragma once

#include <Foundation/NSError.h>

#include <string>
#include <string_view>

#include "ExitGate.h"

namespace norva_tools {

// Whether the path ends in `suffix`, in any case.
bool hasSuffixIgnoringCase(std::string_view path, std::string_view suffix);
// The path without its last four characters, then `extension` (".m4a" alone gives ".wav").
std::string replacingLastFour(const std::string& path, std::string_view extension);
// An optional error as the platform prints one: "Optional(" + its description + ")", or "nil".
std::string optionalErrorText(const NSErrorPtr& error);
// Prints "File converted successfully to " + outputPath and ends with 0, or "Error converting
// file: " + the optional error and ends with 1.
[[noreturn]] void finishConversion(ExitGate& gate, bool success, const NSErrorPtr& error,
                                   const std::string& outputPath);

}  // namespace norva_tools
