/*
 * Generates a random UUID with libuuid and prints it in upper case through a copy of its sixteen
 * bytes.
 */
#include "Foundation/NSUUID.h"

#include <uuid/uuid.h>

#include <cstring>

NSUUID NSUUID::UUID() {
  NSUUID id;
  uuid_t raw;
  uuid_generate_random(raw);
  std::memcpy(id.bytes_.data(), raw, sizeof raw);
  return id;
}

std::string NSUUID::UUIDString() const {
  uuid_t raw;
  std::memcpy(raw, bytes_.data(), sizeof raw);
  // 36 characters plus the terminating null.
  char text[37];
  uuid_unparse_upper(raw, text);
  return text;
}
