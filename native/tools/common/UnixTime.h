// The wall clock as the recorders stamp their chunks: seconds since 1970.
#pragma once

#include <chrono>

namespace norva_tools {

inline double unixNow() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace norva_tools
