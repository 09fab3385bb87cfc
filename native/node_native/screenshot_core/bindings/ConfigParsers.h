// Reads the JavaScript capture options into a CaptureConfig.
#pragma once

#include <napi.h>

#include <cstdint>
#include <optional>
#include <string>

#include "ScreenshotTypes.h"

namespace norva_screenshot {

// A missing key, or a value of another type, leaves the field as it is. A number beyond 32 bits is
// held at the nearest end of that range (the engine's range checks then refuse it or, for a maximum,
// it scales nothing), never wrapped into a small one. False after a TypeError (or another JavaScript
// error) has been left pending, or when a lookup failed because the environment is going away.
bool ParseCaptureConfig(Napi::Env env, Napi::Object options, CaptureConfig& config);

// Base 10 as strtoull reads it: leading white space, an optional sign (a minus negates modulo
// 2^64), digits up to the first other character. Empty, with `error` set, when there are no digits
// or the value does not fit 64 bits.
std::optional<uint64_t> ParseSourceId(const std::string& text, std::string& error);

}  // namespace norva_screenshot
