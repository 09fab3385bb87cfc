#include "NumberText.h"

#include <charconv>

namespace norva_tools {

namespace {

template <class T>
std::string shortest(T value) {
  char buffer[64];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  std::string text(buffer, result.ptr);
  // Integral values get ".0"; exponents, infinities and NaN stay as they are.
  if (text.find_first_of(".ena") == std::string::npos) text += ".0";
  return text;
}

}  // namespace

std::string shortestText(float value) { return shortest(value); }
std::string shortestText(double value) { return shortest(value); }

}  // namespace norva_tools
