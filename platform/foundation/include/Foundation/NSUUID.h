// Random UUIDs and their text form: upper-case hexadecimal in five groups joined by hyphens.
#pragma once

#include <array>
#include <cstdint>
#include <string>

class NSUUID {
 public:
  // A new random (version 4) UUID.
  static NSUUID UUID();

  std::string UUIDString() const;

 private:
  NSUUID() = default;
  std::array<uint8_t, 16> bytes_{};
};
