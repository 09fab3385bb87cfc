// Numbers as the recorders print them: the shortest decimal text that reads back as the same
// value, with at least one digit after the point (-160 is "-160.0"); very small or large
// magnitudes may take an exponent ("1e-05").
#pragma once

#include <string>

namespace norva_tools {

std::string shortestText(float value);
std::string shortestText(double value);

}  // namespace norva_tools
