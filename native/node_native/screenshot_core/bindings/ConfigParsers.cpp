/*
 * Turns a JavaScript options object into a CaptureConfig, one key at a time, through Property,
 * which tells an absent key apart from a failed lookup. ParseCaptureConfig tests the shared
 * `failed` flag after each read and stops at the first failure, so no later getter runs. A present
 * value of another type is skipped. A sourceId string that does not parse, or an unknown
 * sourceType, throws a TypeError.
 */
#include "ConfigParsers.h"

#include <cerrno>
#include <cstdlib>

#include "NumberArgs.h"
#include "OptionProperty.h"
#include "PathArgs.h"

namespace norva_screenshot {

namespace {

// The property's value when the object has it; empty when it does not, or when the lookup failed
// (`failed` then set: a getter threw, or the environment is going away).
std::optional<Napi::Value> Property(Napi::Object options, const char* key, bool& failed) {
  const std::optional<norva_meetings::OptionProperty> property = norva_meetings::ReadOptionProperty(options, key);
  if (!property) {
    failed = true;
    return std::nullopt;
  }
  if (!property->present) return std::nullopt;
  return property->value;
}

}  // namespace

std::optional<uint64_t> ParseSourceId(const std::string& text, std::string& error) {
  const char* begin = text.c_str();
  char* end = nullptr;
  // errno is cleared first because strtoull sets ERANGE on overflow but never resets errno on
  // success. Without this, a stale value would reject a valid id.
  errno = 0;
  const unsigned long long value = std::strtoull(begin, &end, 10);
  // Nothing was consumed, as for "" or "abc". A string like "12abc" still passes and yields 12.
  if (end == begin) {
    error = "no digits in \"" + text + "\"";
    return std::nullopt;
  }
  // On overflow strtoull returns ULLONG_MAX with ERANGE, for example for "18446744073709551616",
  // which is one past the 64-bit maximum.
  if (errno == ERANGE) {
    error = "\"" + text + "\" does not fit in 64 bits";
    return std::nullopt;
  }
  return static_cast<uint64_t>(value);
}

bool ParseCaptureConfig(Napi::Env env, Napi::Object options, CaptureConfig& config) {
  bool failed = false;
  // A failed lookup returns empty, so this block is skipped and the failure is caught by the test
  // after it.
  if (auto value = Property(options, "sourceId", failed); value && value->IsString()) {
    std::string error;
    const std::optional<uint64_t> id = ParseSourceId(value->As<Napi::String>().Utf8Value(), error);
    if (!id) {
      Napi::TypeError::New(env, "config.sourceId is not a valid integer: " + error).ThrowAsJavaScriptException();
      return false;
    }
    config.sourceId = *id;
  }
  if (failed) return false;

  if (auto value = Property(options, "sourceType", failed); value && value->IsString()) {
    const std::string type = value->As<Napi::String>().Utf8Value();
    if (type == "window") {
      config.sourceType = SourceType::Window;
    } else if (type == "monitor") {
      config.sourceType = SourceType::Monitor;
    } else {
      Napi::TypeError::New(env, "config.sourceType must be 'window' or 'monitor'").ThrowAsJavaScriptException();
      return false;
    }
  }
  if (failed) return false;

  // A table of the three int32 fields so that one loop reads them. Each read is followed by its
  // own failure test, so a failed lookup stops before the next key's getter runs.
  const struct {
    const char* key;
    int32_t* field;
  } numbers[] = {
      {"maxWidth", &config.maxWidth}, {"maxHeight", &config.maxHeight}, {"jpegQuality", &config.jpegQuality}};
  for (const auto& number : numbers) {
    if (auto value = Property(options, number.key, failed); value && value->IsNumber())
      *number.field = norva_meetings::SaturatedInt32(value->As<Napi::Number>().DoubleValue());
    if (failed) return false;
  }

  if (auto value = Property(options, "outputFile", failed); value && value->IsString()) {
    config.outputFile = value->As<Napi::String>().Utf8Value();
    // The path is stored before it is checked, so on false, config already holds the rejected
    // value.
    if (!norva_meetings::CheckPathArgument(env, config.outputFile, "config.outputFile")) return false;
  }
  return !failed;
}

}  // namespace norva_screenshot
