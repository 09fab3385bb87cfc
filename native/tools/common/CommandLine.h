// The recorders' command-line rules: an option is looked up anywhere in the arguments (the program
// name included), its first occurrence counts, and its value is the argument right after it,
// whatever that is.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace norva_tools {

bool hasOption(const std::vector<std::string>& args, std::string_view option);
// The value after the option's first occurrence; none when the option is absent or last.
std::optional<std::string> optionValue(const std::vector<std::string>& args, std::string_view option);
// An optional "+" or "-", then one or more decimal digits, nothing else, within 64 bits.
std::optional<int64_t> parseSignedInteger(std::string_view text);

}  // namespace norva_tools
