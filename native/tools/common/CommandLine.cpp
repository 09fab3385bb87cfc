/*
 * Finds options in an argument list by exact match and parses signed decimal integers by hand,
 * checking every step for 64-bit overflow.
 */
#include "CommandLine.h"

#include <algorithm>

namespace norva_tools {

bool hasOption(const std::vector<std::string>& args, std::string_view option) {
  return std::find(args.begin(), args.end(), option) != args.end();
}

std::optional<std::string> optionValue(const std::vector<std::string>& args, std::string_view option) {
  const auto it = std::find(args.begin(), args.end(), option);
  if (it == args.end() || it + 1 == args.end()) return std::nullopt;
  return *(it + 1);
}

std::optional<int64_t> parseSignedInteger(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  // Accumulated as a negative number, whose range holds INT64_MIN too.
  int64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    // Each digit multiplies the value by ten and subtracts the digit, so "-42" goes 0, -4, -42.
    if (__builtin_mul_overflow(value, 10, &value) || __builtin_sub_overflow(value, c - '0', &value))
      return std::nullopt;
  }
  if (negative) return value;
  // INT64_MIN has no positive counterpart, so "9223372036854775808" fails here unless it has a
  // minus sign.
  if (value == INT64_MIN) return std::nullopt;
  return -value;
}

}  // namespace norva_tools
